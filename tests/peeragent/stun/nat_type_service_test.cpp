// The asynchronous NAT-type service with a stand-in detection: ring limit,
// order, deadline, host limits and a new worker after the wake-up socket fails.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/NatTypeService.h"
#include "platform/ardcommon/ArdTime.h"
#include "test_support/WaitUntil.h"

namespace {

// Shared by fakeDetect, onResult and the tests, all read and written under g_mu; g_cv wakes
// whoever waits for g_blocked, g_release or a new delivery.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_blocked = false;   // the detection of "block" has begun
bool g_release = false;   // let it finish
std::vector<std::string> g_delivered;  // "<host>=<result>" in delivery order
// Fake wall and monotonic clocks, handed to the engine through e->clock; atomic because the worker
// thread reads them while the "jump" detection moves them.
std::atomic<long long> g_wall{1'700'000'000'000LL};
std::atomic<long long> g_tick{5'000'000LL};
// How far the "jump" detection moves each clock; each deadline case sets these before sending its
// requests.
std::atomic<long long> g_wallJumpMs{0};
std::atomic<long long> g_tickJumpMs{0};

long long fakeWall() { return g_wall.load(); }
long long fakeTick() { return g_tick.load(); }

// "h<n>" gives n; "block" waits for the test; "jump" moves both clocks on.
int fakeDetect(const char* host, int) {
    std::string h = host;
    if (h == "block") {
        std::unique_lock<std::mutex> lock(g_mu);
        g_blocked = true;
        g_cv.notify_all();
        // Waits at most 20 s for g_release, so a test that never releases still ends; 6 is
        // returned either way.
        g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_release; });
        return 6;
    }
    if (h == "jump") {
        g_wall += g_wallJumpMs.load();
        g_tick += g_tickJumpMs.load();
        return 8;
    }
    // "h19" gives 19.
    if (h[0] == 'h') return atoi(h.c_str() + 1);
    return static_cast<int>(h.size());
}

// arg is the C-string tag sent with the request; each delivery appends "tag=type", so both the
// order and the results can be compared.
void onResult(p2p_settings*, int type, void* arg) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_delivered.push_back(std::string(static_cast<const char*>(arg)) + "=" + std::to_string(type));
    g_cv.notify_all();
}

// True once at least n deliveries arrived, false after 10 s.
bool waitDelivered(size_t n) {
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_delivered.size() >= n; });
}

template <class Pred>
bool eventually(Pred pred) {
    return waitUntil(std::move(pred), std::chrono::seconds(10), std::chrono::milliseconds(5));
}

class NatTypeServiceTest : public ::testing::Test {
protected:
    // The globals outlive each test, so they are reset here, and the fake detector is set before
    // any request reaches the engine.
    void SetUp() override {
        STUN_gnt_set_detector(e->natType.get(), &fakeDetect);
        std::lock_guard<std::mutex> lock(g_mu);
        g_delivered.clear();
        g_blocked = g_release = false;
    }
    // Release a detection still waiting in "block" before the engine is destroyed, so its worker
    // is not left waiting for up to 20 s.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_release = true;
            g_cv.notify_all();
        }
        owned.reset();
    }

    std::unique_ptr<p2p_engine, P2PEngineFree> owned{p2p_engine_new(nullptr, nullptr, nullptr)};
    p2p_engine* e = owned.get();
};

TEST_F(NatTypeServiceTest, NineteenWaitAndTheNextIsRefused) {
    static const char* kBlock = "block";
    ASSERT_EQ(STUN_get_nat_type_async(e->natType.get(), kBlock, 0, 60, &onResult, const_cast<char*>(kBlock)), 0);
    {
        std::unique_lock<std::mutex> lock(g_mu);
        // Wait until the worker is inside "block": the first request has then left the ring, so
        // the counts that follow are exact.
        ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_blocked; }));
    }
    // The worker holds the first request; 19 more fill the ring.
    static std::vector<std::string> hosts;
    // Static, so the tag pointers passed as arg stay valid for deliveries that come after the body
    // ends.
    hosts.clear();
    for (int i = 1; i <= 20; ++i) hosts.push_back("h" + std::to_string(i));
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(STUN_get_nat_type_async(e->natType.get(), hosts[i].c_str(), 0, 60, &onResult, hosts[i].data()), 0) << hosts[i];
    // The twentieth waiting request finds the ring full; it gets -1 and is never delivered.
    EXPECT_EQ(STUN_get_nat_type_async(e->natType.get(), hosts[19].c_str(), 0, 60, &onResult, hosts[19].data()), -1);

    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_release = true;
        g_cv.notify_all();
    }
    ASSERT_TRUE(waitDelivered(20));
    // Delivery follows submission order: block first, then h1 to h19.
    std::vector<std::string> expect = {"block=6"};
    for (int i = 1; i <= 19; ++i) expect.push_back("h" + std::to_string(i) + "=" + std::to_string(i));
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_delivered, expect);
}

// The deadline runs on the monotonic clock: a detection that takes the whole
// time allowed is dropped, a wall-clock step (in either direction) changes nothing.
struct DeadlineCase {
    const char* name;
    long long tickJumpMs;
    long long wallJumpMs;
    bool delivered;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

// Derives from the fixture, so SetUp and TearDown run for each clock case.
class NatTypeDeadline : public NatTypeServiceTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(NatTypeDeadline, FirstResultKeptOrDropped) {
    const DeadlineCase& c = GetParam();
    // The service reads time through these two; they move only while "jump" is being detected.
    e->clock = {&fakeWall, &fakeTick};
    g_tickJumpMs = c.tickJumpMs;
    g_wallJumpMs = c.wallJumpMs;
    static const char* kJump = "jump";
    static const char* kLater = "h5";
    ASSERT_EQ(STUN_get_nat_type_async(e->natType.get(), kJump, 0, 10, &onResult, const_cast<char*>(kJump)), 0);
    // h5 is allowed 11, one more than jump, so even the 10'000 ms tick advance made during jump's
    // detection leaves it in time.
    ASSERT_EQ(STUN_get_nat_type_async(e->natType.get(), kLater, 0, 11, &onResult, const_cast<char*>(kLater)), 0);
    // Served in order: once h5 is in, the first result was delivered or dropped.
    ASSERT_TRUE(waitDelivered(c.delivered ? 2 : 1));
    std::vector<std::string> expect = {"h5=5"};
    if (c.delivered) expect.insert(expect.begin(), "jump=8");
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_delivered, expect);
}

// With an allowance of 10, a tick advance of 10'000 ms drops the result and 9'999 keeps it; wall
// steps of an hour either way change nothing.
INSTANTIATE_TEST_SUITE_P(
    Clocks, NatTypeDeadline,
    ::testing::Values(DeadlineCase{"takes_the_whole_time", 10'000, 0, false},
                      DeadlineCase{"wall_clock_steps_forward", 0, 3'600'000, true},
                      DeadlineCase{"wall_clock_steps_back", 9'999, -3'600'000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NatTypeServiceTest, HostTextLimits) {
    // fakeDetect returns the host's length, so the accepted text of STUN_GNT_HOST_MAX - 1
    // characters comes back as "longest=127".
    static std::string longest(STUN_GNT_HOST_MAX - 1, 'x');
    static std::string tooLong(STUN_GNT_HOST_MAX, 'x');
    static char tag[] = "longest";
    // A host of STUN_GNT_HOST_MAX characters, an empty host and null are each refused with -1, and
    // none of them is delivered.
    EXPECT_EQ(STUN_get_nat_type_async(e->natType.get(), tooLong.c_str(), 0, 60, &onResult, tag), -1);
    EXPECT_EQ(STUN_get_nat_type_async(e->natType.get(), "", 0, 60, &onResult, tag), -1);
    EXPECT_EQ(STUN_get_nat_type_async(e->natType.get(), nullptr, 0, 60, &onResult, tag), -1);
    ASSERT_EQ(STUN_get_nat_type_async(e->natType.get(), longest.c_str(), 0, 60, &onResult, tag), 0);
    ASSERT_TRUE(waitDelivered(1));
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_delivered, std::vector<std::string>{"longest=127"});
}

TEST_F(NatTypeServiceTest, NewWorkerAfterTheWakeupSocketCloses) {
    // A second init while the worker runs still returns 0 and leaves one worker running.
    ASSERT_EQ(STUN_init_async(e->natType.get()), 0);
    ASSERT_EQ(STUN_init_async(e->natType.get()), 0);
    EXPECT_EQ(STUN_gnt_running(e->natType.get()), 1);
    // Closing the wake-up socket makes the worker stop; the next request starts a new worker and
    // is served by it.
    STUN_gnt_close_wakeup(e->natType.get());
    ASSERT_TRUE(eventually([this] { return STUN_gnt_running(e->natType.get()) == 0; }));

    static char tag[] = "again";
    ASSERT_EQ(STUN_get_nat_type_async(e->natType.get(), "h3", 0, 60, &onResult, tag), 0);
    EXPECT_EQ(STUN_gnt_running(e->natType.get()), 1);
    ASSERT_TRUE(waitDelivered(1));
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_delivered, std::vector<std::string>{"again=3"});
}

}  // namespace
