// The task service against a scripted operation table: no network, sessions
// end when their script says so.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "FakeEngine.h"
#include "TaskAnswer.h"
#include "peeragent/task/PeerAgent.h"
#include "test_support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// The addresses are never contacted, because the fake table stands in for the engine.
P2PTaskRequest request(const std::string& encryptInfo) {
    return {"client-0001", "pc", encryptInfo, "127.0.0.1:3478", "127.0.0.1:443"};
}

// Counts the process's threads as the entries of /proc/self/task, skipping "." and "..". It
// returns 0 if the directory can't be opened.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// With the default 0 ms it checks without blocking.
bool isReady(std::future<P2PRequestResult>& f, std::chrono::milliseconds wait = 0ms) {
    return f.wait_for(wait) == std::future_status::ready;
}

class TaskService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(p2p_startup(e), 0);  // the engine's threads start before any is counted
    }

    FakeEngine& engine() { return fake; }

    // Starts a session under this script and hands back its future.
    std::future<P2PRequestResult> start(PeerAgent& agent, const std::string& key, FakeScript s = {}) {
        engine().script(key, s);
        SubmittedTask t = submitTask(agent, request(key));
        EXPECT_EQ(t.code, 0);
        return std::move(t.answer);
    }

    // Waits up to 10 s. On timeout it records a failure and returns a default result rather than
    // blocking forever in get.
    static P2PRequestResult answer(std::future<P2PRequestResult>& f) {
        if (!isReady(f, 10s)) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return f.get();
    }

    // A missing tracking object or errorCode gives 1, so its absence is never mistaken for success
    // (0).
    static int trackedCode(const P2PRequestResult& r) {
        return r.eventTracking ? r.eventTracking->value("errorCode", 1) : 1;
    }

    // Members initialize in declaration order: ops takes fake's address, and e reads owned, so
    // both must stay below what they use.
    FakeEngine fake;
    p2p_session_ops ops = fake.ops();
    std::unique_ptr<p2p_engine, P2PEngineFree> owned{p2p_engine_new(nullptr, nullptr, nullptr)};
    p2p_engine* e = owned.get();
};

// Two connects with one key: the first is answered REPLACED inside the second runP2PTask and its
// session destroyed, while the second session keeps running unanswered until stopped.
TEST_F(TaskService, SecondConnectReplacesTheFirstAndGetsItsOwnSession) {
    PeerAgent agent(e, 60s, &ops);
    auto first = start(agent, "enc-a");
    auto second = start(agent, "enc-a");

    // Checked without waiting, so the answer must already be there when the second call returns.
    ASSERT_TRUE(isReady(first)) << "answered before the second call returned";
    P2PRequestResult r1 = first.get();
    EXPECT_EQ(r1.errorCode, P2P_TASK_REPLACED);
    EXPECT_EQ(trackedCode(r1), P2P_TASK_REPLACED);
    EXPECT_FALSE(r1.punchResult);
    EXPECT_EQ(engine().created.load(), 2);
    EXPECT_EQ(engine().destroyed.load(), 1) << "the first session was released";

    // The second keeps running: its loop goes on ticking, and it has no answer.
    const int ticks = engine().ticks("enc-a");
    // Twenty more 1 ms ticks prove the loop still runs, without relying on a fixed sleep.
    EXPECT_TRUE(waitUntil([&] { return engine().ticks("enc-a") >= ticks + 20; }, 10s));
    EXPECT_FALSE(isReady(second));
    agent.stopP2PTask("enc-a");
    EXPECT_EQ(answer(second).errorCode, P2P_TASK_STOPPED);
}

TEST_F(TaskService, StopEndsOnlyARunningSession) {
    PeerAgent agent(e, 60s, &ops);
    auto f = start(agent, "enc-a");

    // Stopping a key with no entry still returns 0.
    P2PSumbitResult none = agent.stopP2PTask("enc-b");
    EXPECT_EQ(none.code, 0);
    // The other session was left alone: it goes on ticking, with no answer.
    const int ticks = engine().ticks("enc-a");
    EXPECT_TRUE(waitUntil([&] { return engine().ticks("enc-a") >= ticks + 20; }, 10s));
    EXPECT_FALSE(isReady(f));

    P2PSumbitResult stop = agent.stopP2PTask("enc-a");
    EXPECT_EQ(stop.code, 0);
    ASSERT_TRUE(isReady(f)) << "answered before the stop returned";
    P2PRequestResult r = answer(f);
    EXPECT_EQ(r.errorCode, P2P_TASK_STOPPED);
    EXPECT_EQ(trackedCode(r), P2P_TASK_STOPPED);
    EXPECT_EQ(r.msg, "");
    EXPECT_FALSE(r.cloudErrorResult);

    // A repeated stop also returns 0 and answers nothing more. The destroy came only after the
    // session had stopped running.
    P2PSumbitResult again = agent.stopP2PTask("enc-a");
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(engine().destroyedWhileRunning.load(), 0);
}

// The agent takes the injected clock as its fourth argument and a 20 ms monitor period as its
// fifth, so the test controls elapsed time exactly.
TEST_F(TaskService, TimesOutOnlyStrictlyAfterTheLimit) {
    // A clock the test moves; the monitor reads it on each look at a running
    // entry, here at least every 20 ms.
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> offset{0s};
    std::atomic<int> reads{0};
    PeerAgent agent(
        e, 60s, &ops,
        [&] {
            ++reads;
            return t0 + offset.load();
        },
        20ms);
    auto f = start(agent, "enc-a");

    // With exactly 60 s elapsed and three more clock reads, the future is still unanswered, which
    // shows the comparison is strictly greater than the limit.
    offset = 60s;
    int seen = reads.load();
    ASSERT_TRUE(waitUntil([&] { return reads.load() >= seen + 3; }, 10s));
    EXPECT_FALSE(isReady(f)) << "exactly the limit is not past it";

    // One nanosecond past the limit is answered with TIMEOUT at the next look.
    offset = 60s + 1ns;
    P2PRequestResult r = answer(f);
    EXPECT_EQ(r.errorCode, P2P_TASK_TIMEOUT);
    EXPECT_EQ(trackedCode(r), P2P_TASK_TIMEOUT);
}

// The monitor sleeps between events: with its periodic look an hour away,
// every way a session ends is still answered at once.
TEST_F(TaskService, EndsAreAnsweredWithoutWaitingForAPeriodicLook) {
    // Punch answers 0 while its loop still runs, Fail answers its failure code from a broken loop,
    // and Never with a 200 ms limit is answered by the timeout. Each must arrive within 20 s
    // although the periodic look is 1 h away.
    struct Case {
        const char* name;
        FakeScript::End end;
        std::chrono::milliseconds limit;
        int code;
    } cases[] = {
        {"punched, loop still running", FakeScript::End::Punch, 1h, 0},
        {"failed, loop ended", FakeScript::End::Fail, 1h, -2028},
        {"time limit", FakeScript::End::Never, 200ms, P2P_TASK_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh agent per case because the limit differs. The clock argument is nullptr here.
        PeerAgent agent(e, c.limit, &ops, nullptr, 1h);
        FakeScript s;
        s.end = c.end;
        s.failureCode = -2028;
        s.ticks = 3;
        auto f = start(agent, c.name, s);
        ASSERT_TRUE(isReady(f, 20s)) << "no answer";
        EXPECT_EQ(f.get().errorCode, c.code);
    }
}

// With no socket, listenPort is 0. A bound socket reports the port it bound. A pipe answers
// PORT_UNREADABLE with no punch result.
TEST_F(TaskService, PunchedSocketGivesTheListenPort) {
    struct Case {
        const char* name;
        FakeScript::Socket socket;
        int code;
    } cases[] = {
        {"no socket", FakeScript::Socket::None, 0},
        {"bound socket", FakeScript::Socket::Bound, 0},
        {"not a socket", FakeScript::Socket::Unreadable, P2P_TASK_PORT_UNREADABLE},
    };
    PeerAgent agent(e, 60s, &ops);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScript s;
        s.end = FakeScript::End::Punch;
        s.socket = c.socket;
        s.ticks = 3;
        auto f = start(agent, c.name, s);
        P2PRequestResult r = answer(f);
        EXPECT_EQ(r.errorCode, c.code);
        EXPECT_EQ(trackedCode(r), c.code);
        if (c.code != 0) {
            EXPECT_FALSE(r.punchResult);
            continue;
        }
        ASSERT_TRUE(r.punchResult);
        EXPECT_EQ(r.punchResult->endPointAddress, FakeEngine::kPeerIp);
        EXPECT_EQ(r.punchResult->endPointPort, FakeEngine::kPeerPort);
        EXPECT_EQ(r.punchResult->cloudResponseJson, FakeEngine::kConfig);
        EXPECT_EQ(r.eventTracking->value("stage", 0), 4);
        if (c.socket == FakeScript::Socket::None) {
            EXPECT_EQ(r.punchResult->listenPort, 0);
            continue;
        }
        // The port the fake recorded from getsockname when it bound the socket.
        int port = engine().boundPort(c.name);
        ASSERT_GT(port, 0);
        EXPECT_EQ(r.punchResult->listenPort, port);
        // The tunnel binds that port right after the answer: it must be free.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Rebinding the same loopback port succeeds only if the agent has closed the punched
        // socket.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        close(fd);
    }
    // All three sessions were released, and none while still marked running.
    EXPECT_EQ(engine().destroyed.load(), 3);
    EXPECT_EQ(engine().destroyedWhileRunning.load(), 0);
}

// The answer is subCode when nonzero, otherwise failureCode. For example -2026 with -503 answers
// -503, while -111 with 0 answers -111.
TEST_F(TaskService, EngineFailureReportsSubCodeBeforeFailureCode) {
    struct Case {
        const char* name;
        int failureCode;
        int subCode;
        const char* cloudError;
        int code;
    } cases[] = {
        {"cloud refused", -2024, -501007, R"({"errorCode":-501007,"msg":"scenario code"})", -501007},
        {"no cloud code", -2010, 0, nullptr, -2010},
        {"socket error", -111, 0, nullptr, -111},
        {"refused without answer text", -2026, -503, nullptr, -503},
    };
    PeerAgent agent(e, 60s, &ops);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScript s;
        s.end = FakeScript::End::Fail;
        s.ticks = 2;
        s.failureCode = c.failureCode;
        s.subCode = c.subCode;
        s.cloudErrorResult = c.cloudError;
        auto f = start(agent, c.name, s);
        P2PRequestResult r = answer(f);
        EXPECT_EQ(r.errorCode, c.code);
        EXPECT_EQ(trackedCode(r), c.code);
        EXPECT_FALSE(r.punchResult);
        // When the fake set the cloud error text, the agent passes it through verbatim.
        if (c.cloudError)
            EXPECT_EQ(r.cloudErrorResult, std::optional<std::string>(c.cloudError));
        else
            EXPECT_FALSE(r.cloudErrorResult);
    }
}

// wanNum caps the device arrays at 12: 20 gives 12 elements and 3 gives 3. A wanNum of 0 or below
// drops both keys, while wanNum itself is reported as given.
TEST_F(TaskService, EventTrackingCarriesAtMostTwelvePeers) {
    struct Case {
        int wanNum;
        int elements;  // -1: keys absent
    } cases[] = {{20, 12}, {12, 12}, {3, 3}, {0, -1}, {-1, -1}};
    PeerAgent agent(e, 60s, &ops);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanNum);
        FakeScript s;
        s.end = FakeScript::End::Fail;
        s.failureCode = -2028;
        s.ticks = 4;
        s.wanNum = c.wanNum;
        auto f = start(agent, "enc-" + std::to_string(c.wanNum), s);
        P2PRequestResult r = answer(f);
        ASSERT_TRUE(r.eventTracking);
        const nlohmann::json& t = *r.eventTracking;
        EXPECT_EQ(t.value("wanNum", 99), c.wanNum);
        EXPECT_EQ(t.value("sendReadyTimes", 0), 4);
        EXPECT_EQ(t.value("stage", 0), 2);
        EXPECT_GT(t.value("endTime", 0ull), 0ull);
        if (c.elements < 0) {
            EXPECT_FALSE(t.contains("devNATType"));
            EXPECT_FALSE(t.contains("devIpNum"));
            continue;
        }
        ASSERT_EQ(t.at("devNATType").size(), static_cast<size_t>(c.elements));
        ASSERT_EQ(t.at("devIpNum").size(), static_cast<size_t>(c.elements));
        // The fake fills slot k with 100 + k, so the last of 12 copied slots is 111 and of 3 is
        // 102. Together with the front value 200, this shows the slots are copied from the start,
        // in order.
        EXPECT_EQ(t["devNATType"].back().get<int>(), 100 + c.elements - 1);
        EXPECT_EQ(t["devIpNum"].front().get<int>(), 200);
    }
}

// A failing create leaves nothing to destroy (0), while a failing start destroys the created
// session (1). Either way the call returns -1 and the callback is dropped, which breaks its
// promise.
TEST_F(TaskService, StartFailuresAnswerMinusOneAndReleaseTheSession) {
    struct Case {
        const char* name;
        bool createFails;
        bool startFails;
        int destroyed;
    } cases[] = {{"create fails", true, false, 0}, {"start fails", false, true, 1}};
    PeerAgent agent(e, 60s, &ops);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets so created and destroyed count only this case's session.
        engine().reset();
        FakeScript s;
        s.createFails = c.createFails;
        s.startFails = c.startFails;
        engine().script(c.name, s);
        SubmittedTask r = submitTask(agent, request(c.name));
        EXPECT_EQ(r.code, -1);
        ASSERT_TRUE(isReady(r.answer)) << "the answer was dropped uncalled";
        EXPECT_THROW(r.answer.get(), std::future_error);
        EXPECT_EQ(engine().destroyed.load(), c.destroyed);
        EXPECT_EQ(agent.stopP2PTask(c.name).code, 0) << "no entry was kept";
    }
}

// End comes from i % 3, and each session ends after 1 + i ticks: 0 runs for ever, 1 punches and
// answers 0, 2 fails with -2028. enc-0 is stopped, and enc-3, enc-6 and enc-9 are still running
// when the agent goes out of scope.
TEST_F(TaskService, EveryEntryAnsweredOnceAndNoThreadLeft) {
    const int before = threadCount();
    std::vector<std::future<P2PRequestResult>> futures;
    {
        PeerAgent agent(e, 60s, &ops);
        for (int i = 0; i < 12; ++i) {
            FakeScript s;
            s.end = static_cast<FakeScript::End>(i % 3);
            s.failureCode = -2028;
            s.ticks = 1 + i;
            futures.push_back(start(agent, "enc-" + std::to_string(i), s));
        }
        agent.stopP2PTask("enc-0");
        for (int i = 1; i < 12; ++i)
            if (i % 3 != 0) {
                P2PRequestResult r = answer(futures[i]);
                EXPECT_EQ(r.errorCode, i % 3 == 1 ? 0 : -2028) << i;
            }
        EXPECT_EQ(answer(futures[0]).errorCode, P2P_TASK_STOPPED);
    }
    // Still running at the end: those go unanswered, their loops joined.
    for (int i = 3; i < 12; i += 3) {
        ASSERT_TRUE(isReady(futures[i])) << i;
        EXPECT_THROW(futures[i].get(), std::future_error) << i;
    }
    // Every created session was destroyed, including those still running at the agent's
    // destruction.
    EXPECT_EQ(engine().created.load(), 12);
    EXPECT_EQ(engine().destroyed.load(), 12);
    EXPECT_EQ(engine().destroyedWhileRunning.load(), 0);
    // Destroying the agent joined every loop thread it had started.
    EXPECT_EQ(threadCount(), before);
}

// An open connect costs its session's loop thread and nothing else, and its
// answer runs without the table's lock held: it may start or stop another.
TEST_F(TaskService, OpenConnectsHoldOnlyTheirLoopsAndAnswersMayCallBack) {
    PeerAgent agent(e, 60s, &ops);
    const int before = threadCount();
    std::vector<std::future<P2PRequestResult>> open;
    for (int i = 0; i < 4; ++i) open.push_back(start(agent, "open-" + std::to_string(i)));
    // Each open connect adds exactly one thread.
    EXPECT_EQ(threadCount(), before + 4);

    // The first punch's answer stops "open-0" from the monitor's thread.
    engine().script("punch", [] {
        FakeScript s;
        s.end = FakeScript::End::Punch;
        s.ticks = 2;
        return s;
    }());
    std::promise<int> punched;
    // The callback calls back into the agent. If answers ran under the table's lock, this stop
    // would block, the promise would never be set, and the 10 s wait below would fail.
    ASSERT_EQ(agent.runP2PTask(request("punch"),
                               [&](P2PRequestResult r) {
                                   agent.stopP2PTask("open-0");
                                   punched.set_value(r.errorCode);
                               })
                  .code,
              0);
    auto punchedCode = punched.get_future();
    ASSERT_EQ(punchedCode.wait_for(10s), std::future_status::ready) << "the answer never returned";
    EXPECT_EQ(punchedCode.get(), 0);
    EXPECT_EQ(answer(open[0]).errorCode, P2P_TASK_STOPPED);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(isReady(open[i])) << i;
    // Four open sessions plus the punch make five loops. Stopped open-0 and the answered punch
    // both give theirs up, leaving before + 3.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == before + 3; }, 10s)) << threadCount() << " threads";
}

// Four workers run 40 rounds each over five keys, stopping on about one pick in four and
// connecting otherwise. This makes same-key connects replace each other while stops race the
// sessions' own ends.
TEST_F(TaskService, ConcurrentConnectsStopsAndCompletions) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 40;
    const char* keys[] = {"enc-a", "enc-b", "enc-c", "enc-d", "enc-e"};
    for (int i = 0; i < 5; ++i) {
        FakeScript s;
        // The keys cycle through Never, Punch and Fail with 2 to 6 ticks, and every punch hands
        // out a bound socket.
        s.end = static_cast<FakeScript::End>(i % 3);
        s.socket = FakeScript::Socket::Bound;
        s.failureCode = -2028;
        s.ticks = 2 + i;
        s.wanNum = i;
        engine().script(keys[i], s);
    }
    const int before = threadCount();
    std::mutex mutex;
    std::vector<std::future<P2PRequestResult>> futures;
    {
        PeerAgent agent(e, 60s, &ops);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&, w] {
                // Seeded by the worker's index, so each worker repeats the same sequence on every
                // run.
                std::mt19937 rng(w);
                for (int round = 0; round < kRounds; ++round) {
                    const char* key = keys[rng() % 5];
                    if (rng() % 4 == 0) {
                        agent.stopP2PTask(key);
                        continue;
                    }
                    SubmittedTask t = submitTask(agent, request(key));
                    ASSERT_EQ(t.code, 0);
                    std::lock_guard<std::mutex> lock(mutex);
                    futures.push_back(std::move(t.answer));
                }
            });
        for (auto& t : workers) t.join();
        // Let the ones that end by themselves end, then destroy with the rest running.
        for (auto& f : futures) f.wait_for(20ms);
    }
    int answered = 0;
    for (auto& f : futures) {
        // After the agent is destroyed every future is ready, either answered or broken, and none
        // is left pending.
        ASSERT_TRUE(isReady(f));
        try {
            f.get();
            ++answered;
        } catch (const std::future_error&) {
        }
    }
    // Futures that throw belong to sessions still running when the agent was destroyed; at least
    // one session must have been answered.
    EXPECT_GT(answered, 0);
    // Every created session was released.
    EXPECT_EQ(engine().created.load(), engine().destroyed.load());
    EXPECT_EQ(engine().destroyedWhileRunning.load(), 0);
    EXPECT_EQ(threadCount(), before);
}

}  // namespace
