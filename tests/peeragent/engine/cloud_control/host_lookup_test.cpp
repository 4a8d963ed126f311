// Host look-ups on a thread handed back to the loop, and the host texts the
// session looks up.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peeragent/engine/HostLookup.h"
#include "platform/ardcommon/ArdHostInfo.h"

namespace {

// A resolver answering from a table; "hang.test" blocks until released,
// "slow.test" until the test lets it resolve to 127.0.0.2.
struct FakeDns {
    // One mutex guards every flag and the call count. The one condition variable serves the hang,
    // slow and finish waits alike.
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool slowDone = false;
    bool slowEntered = false;
    int calls = 0;

    // Builds a host cache whose first callable always returns 0 and whose resolver answers from a
    // table. Names not in the table give EAI_NONAME.
    ArdHostInfo cache() {
        return ArdHostInfo([] { return int64_t{0}; },
                           [this](const std::string& name, const std::string&, std::vector<std::string>& out) {
                               int rc = EAI_NONAME;
                               {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   // The call is counted before any blocking, so asked() also
                                   // counts a lookup that never returns.
                                   ++calls;
                               }
                               if (name == "hang.test") {
                                   std::unique_lock<std::mutex> lock(mutex);
                                   // The wait releases the mutex, so release() can lock it and end
                                   // the hang.
                                   cv.wait(lock, [this] { return released; });
                               } else if (name == "slow.test") {
                                   std::unique_lock<std::mutex> lock(mutex);
                                   // Set and notified before waiting, so finishSlowLookup lets the
                                   // answer through only once the lookup thread is inside it.
                                   slowEntered = true;
                                   cv.notify_all();
                                   cv.wait(lock, [this] { return slowDone; });
                                   out = {"127.0.0.2"};
                                   rc = 0;
                               } else if (name == "cloud.test") {
                                   out = {"127.0.0.1"};
                                   rc = 0;
                               }
                               return rc;
                           });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    // Lets slow.test resolve once its lookup has begun.
    void finishSlowLookup() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return slowEntered; });
        slowDone = true;
        cv.notify_all();
    }
    int asked() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Seen records what record() observed. The test fills in the loop thread id and the base before
// starting a request.
struct Seen {
    int calls = 0;
    bool onLoopThread = false;
    bool hadResult = false;
    std::string address;
    std::thread::id loop;
    event_base* base = nullptr;
    std::chrono::steady_clock::time_point at;
};

// Counts the call, stamps its time, and checks it runs on the loop's thread. Only an IPv4 result
// is formatted as "ip:port", so IPv6 and null answers leave address empty. The loopbreak lets
// runFor return as soon as an answer arrives.
void record(const struct addrinfo* result, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    ++seen->calls;
    seen->at = std::chrono::steady_clock::now();
    seen->onLoopThread = std::this_thread::get_id() == seen->loop;
    seen->hadResult = result != nullptr;
    if (result && result->ai_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        seen->address = std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
    }
    event_base_loopbreak(seen->base);
}

// Runs the loop on this thread until a callback ends it, at most for `span`.
void runFor(event_base* base, std::chrono::milliseconds span) {
    // Splits the span into seconds and microseconds: 5 s gives {5, 0}, and 200 ms gives {0,
    // 200000}.
    timeval tv{static_cast<time_t>(span.count() / 1000), static_cast<suseconds_t>((span.count() % 1000) * 1000)};
    event_base_loopexit(base, &tv);
    event_base_dispatch(base);
}

// Lookup threads may outlive a test (a name that hangs): the resolver and the
// cache they ask live as long as the process.
FakeDns& dns() {
    static FakeDns* d = new FakeDns;
    return *d;
}
ArdHostInfo* fakeCache() {
    static ArdHostInfo* c = new ArdHostInfo(dns().cache());
    return c;
}

class HostLookupTest : public ::testing::Test {
protected:
    // Each test gets a fresh base, and seen_ takes this thread as the loop thread.
    void SetUp() override {
        base_ = event_base_new();
        seen_.loop = std::this_thread::get_id();
        seen_.base = base_;
    }
    void TearDown() override {
        event_base_free(base_);
    }
    event_base* base_ = nullptr;
    Seen seen_;
};

TEST_F(HostLookupTest, ResolvedNameArrivesOnceOnTheLoopThread) {
    // The 7 is the lookup's time limit in seconds.
    evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, "cloud.test", "8443", 7, record, &seen_);
    ASSERT_NE(req, nullptr);
    runFor(base_, std::chrono::seconds(5));
    // A second run shows that no duplicate callback arrives on later ticks.
    runFor(base_, std::chrono::milliseconds(200));  // several ticks more: no second call
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_TRUE(seen_.onLoopThread);
    EXPECT_TRUE(seen_.hadResult);
    // The port comes from the service text "8443" and ends up in the returned address.
    EXPECT_EQ(seen_.address, "127.0.0.1:8443");
    evaddrinfo_free_internal(req);
}

TEST_F(HostLookupTest, FailedNameIsReportedAsSoonAsTheLookupEnds) {
    evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, "nowhere.test", "443", 7, record, &seen_);
    ASSERT_NE(req, nullptr);
    // The loop sleeps until the lookup thread wakes it: its first wake-up
    // brings the answer (not the 7 seconds of the limit, nor a poll tick).
    ASSERT_EQ(event_base_loop(base_, EVLOOP_ONCE), 0);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_TRUE(seen_.onLoopThread);
    EXPECT_FALSE(seen_.hadResult);
    runFor(base_, std::chrono::milliseconds(100));
    EXPECT_EQ(seen_.calls, 1);
    evaddrinfo_free_internal(req);
}

TEST_F(HostLookupTest, ResolvedNameWakesTheLoopWhenTheLookupEnds) {
    std::thread resolver([] { dns().finishSlowLookup(); });
    // With a 60 s limit, only the wake-up from the lookup thread can end EVLOOP_ONCE promptly.
    evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, "slow.test", "443", 60, record, &seen_);
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(event_base_loop(base_, EVLOOP_ONCE), 0);
    resolver.join();
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_TRUE(seen_.onLoopThread);
    EXPECT_EQ(seen_.address, "127.0.0.2:443");
    evaddrinfo_free_internal(req);
}

// Address literals need no lookup thread and no host cache: the answer is
// there on the loop's next turn, never inside evaddrinfo_new itself.
TEST_F(HostLookupTest, AddressLiteralsAreAnsweredOnTheLoopsNextTurn) {
    const struct {
        const char* host;
        const char* port;
        const char* address;  // IPv4 "ip:port"; empty for IPv6 or no answer
        bool answered;
    } cases[] = {
        {"127.0.0.1", "443", "127.0.0.1:443", true},
        {"203.0.113.100", "", "203.0.113.100:0", true},
        {"::1", "3478", "", true},
        {"127.0.0.1", "no-such-service", "", false},
    };
    // The resolver's call count is taken before the cases; it must be unchanged after them.
    const int asked = dns().asked();
    for (const auto& c : cases) {
        Seen seen;
        seen.loop = std::this_thread::get_id();
        seen.base = base_;
        evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, c.host, c.port, 7, record, &seen);
        ASSERT_NE(req, nullptr) << c.host;
        EXPECT_EQ(seen.calls, 0) << c.host << ": answered inside evaddrinfo_new";
        // EVLOOP_NONBLOCK runs exactly one turn without waiting, and the answer must arrive in
        // that turn.
        event_base_loop(base_, EVLOOP_NONBLOCK);
        EXPECT_EQ(seen.calls, 1) << c.host;
        EXPECT_EQ(seen.hadResult, c.answered) << c.host;
        EXPECT_EQ(seen.address, c.address) << c.host;
        evaddrinfo_free_internal(req);
    }
    EXPECT_EQ(dns().asked(), asked) << "the resolver was asked for a literal";

    // Released before the loop turned: no answer.
    evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, "127.0.0.1", "443", 7, record, &seen_);
    ASSERT_NE(req, nullptr);
    // Freeing the request before the loop turns cancels its pending answer.
    evaddrinfo_free_internal(req);
    runFor(base_, std::chrono::milliseconds(50));
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(HostLookupTest, NameThatNeverResolvesEndsAfterItsTimeWithNothing) {
    auto start = std::chrono::steady_clock::now();
    evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, "hang.test", "443", 1, record, &seen_);
    ASSERT_NE(req, nullptr);
    runFor(base_, std::chrono::seconds(5));
    runFor(base_, std::chrono::milliseconds(200));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_FALSE(seen_.hadResult);
    // With a 1 s limit, the empty answer comes no earlier than 0.9 s after the start.
    EXPECT_GE(seen_.at - start, std::chrono::milliseconds(900));  // 20 ticks of 50 ms
    evaddrinfo_free_internal(req);
    // The request is freed first; releasing the hang afterwards lets the blocked thread finish on
    // its own.
    dns().release();  // the thread ends later and frees the request by itself
}

TEST_F(HostLookupTest, ReleasedRequestNeverCallsBack) {
    evaddrinfo_req* req = evaddrinfo_new(fakeCache(), base_, "cloud.test", "443", 7, record, &seen_);
    ASSERT_NE(req, nullptr);
    evaddrinfo_free_internal(req);
    runFor(base_, std::chrono::milliseconds(300));
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(HostLookupTest, RefusedRequests) {
    // Refused: a null cache, base, host or callback, a limit of 0, and a 128-character host.
    EXPECT_EQ(evaddrinfo_new(nullptr, base_, "cloud.test", "443", 7, record, &seen_), nullptr);
    EXPECT_EQ(evaddrinfo_new(fakeCache(), nullptr, "cloud.test", "443", 7, record, &seen_), nullptr);
    EXPECT_EQ(evaddrinfo_new(fakeCache(), base_, nullptr, "443", 7, record, &seen_), nullptr);
    EXPECT_EQ(evaddrinfo_new(fakeCache(), base_, "cloud.test", "443", 7, nullptr, &seen_), nullptr);
    EXPECT_EQ(evaddrinfo_new(fakeCache(), base_, "cloud.test", "443", 0, record, &seen_), nullptr);
    EXPECT_EQ(evaddrinfo_new(fakeCache(), base_, std::string(128, 'a').c_str(), "443", 7, record, &seen_), nullptr);
    // Freeing null is accepted.
    evaddrinfo_free_internal(nullptr);
}

TEST_F(HostLookupTest, SessionRequestReplacesThePendingOneOfItsKind) {
    evaddrinfo_req* slot = nullptr;
    // The slot holds the session's pending request. The hang.test request would never answer by
    // itself.
    ASSERT_EQ(p2p_dns_request_start(fakeCache(), this, base_, "hang.test", "443", record, &seen_, &slot), 0);
    evaddrinfo_req* first = slot;
    ASSERT_EQ(p2p_dns_request_start(fakeCache(), this, base_, "cloud.test:9443", "443", record, &seen_, &slot), 0);
    EXPECT_NE(slot, first);
    // A host text with nothing before the colon is refused, and the slot keeps its request.
    EXPECT_EQ(p2p_dns_request_start(fakeCache(), this, base_, ":443", "443", record, &seen_, &slot), -1);
    EXPECT_NE(slot, nullptr);  // a failed start keeps the pending one
    runFor(base_, std::chrono::seconds(5));
    runFor(base_, std::chrono::milliseconds(200));
    EXPECT_EQ(seen_.calls, 1);  // only the second: the first was released unanswered
    EXPECT_EQ(seen_.address, "127.0.0.1:9443");
    // Frees the request the slot still holds.
    evaddrinfo_free_internal(slot);
}

TEST(HostPort, Split) {
    struct Case {
        const char* text;
        const char* defaultPort;
        int rc;
        const char* host;
        const char* port;
    } cases[] = {
        {"p2p.example.net", "443", 0, "p2p.example.net", "443"},
        {"p2p.example.net:8443", "443", 0, "p2p.example.net", "8443"},
        {"127.0.0.1:3478", "443", 0, "127.0.0.1", "3478"},
        {"stun.example.net:", "3478", 0, "stun.example.net", "3478"},
        {"stun.example.net", nullptr, 0, "stun.example.net", ""},
        {":443", "443", -1, "", ""},
        {"", "443", -1, "", ""},
    };
    // A port after the colon wins over the default, an empty one falls back to it, and a null
    // default gives an empty port. An empty host fails.
    for (const auto& c : cases) {
        char host[128] = "";
        char port[64] = "";
        EXPECT_EQ(p2p_split_host_port(c.text, host, sizeof host, port, sizeof port, c.defaultPort), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_STREQ(port, c.port) << c.text;
        }
    }
    char host[128];
    char port[64];
    // 128 host characters plus a terminator overflow the 128-byte host buffer, and 64 digits
    // overflow the 64-byte port buffer; both calls fail.
    EXPECT_EQ(p2p_split_host_port((std::string(128, 'h') + ":1").c_str(), host, sizeof host, port, sizeof port, "1"),
              -1);
    EXPECT_EQ(p2p_split_host_port(("h:" + std::string(64, '1')).c_str(), host, sizeof host, port, sizeof port, "1"),
              -1);
}

}  // namespace
