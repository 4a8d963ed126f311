// Sessions on loopback from the control host's look-up to TLS in the session phase:
// the own-address text, the order of the detection queries, how detection
// ends, which STUN datagrams count, the wait for the NAT type, and the
// failures before the session phase.
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "SessionHarness.h"
#include "peeragent/stun/StunStandIn.h"

namespace {

std::string localAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + "\n" + std::to_string(ntohs(a.sin_port));
}

class EngineSessionLoopback : public SessionTest {};

TEST_F(EngineSessionLoopback, StandInSessionReachesSessionPhaseAfterAskingABThenA) {
    StunStandIn stun;
    StunStandInConfig config;
    config.script = R"({"*": {"mapped": "203.0.113.7:40123"}})";
    ASSERT_TRUE(stun.start(config));
    timing.detectPort = stun.port();

    std::string stunUrl = "127.0.0.1:" + std::to_string(stun.port());
    SessionRun s(e, stunUrl, controlUrl());
    ASSERT_TRUE(s.runToEnd());

    ASSERT_TRUE(reachedSessionPhase(s)) << "failureCode " << s.obj->failureCode.load();
    EXPECT_EQ(std::string(s.ctx->addressText), "203.0.113.7\n40123\n" + localAddress(s.ctx->stunSocket) + "\n6\n");
    EXPECT_EQ(localAddress(s.ctx->stunSocket).rfind("127.0.0.1\n", 0), 0u);
    EXPECT_EQ(s.ctx->publicList.count, 1);
    EXPECT_STREQ(s.ctx->publicList.ip[0], "203.0.113.7");
    EXPECT_EQ(s.ctx->publicList.port[0], 40123);
    EXPECT_STREQ(s.ctx->stunServerIp, "127.0.0.1");
    EXPECT_EQ(knownStunHost(e), stunUrl);

    const p2p_stats& st = s.obj->stats;
    EXPECT_EQ(st.stage, 2);
    EXPECT_EQ(st.appNATType, 6);
    EXPECT_GT(st.startTime, 0);
    EXPECT_LE(st.startTime, st.getStunIpTime);
    EXPECT_LE(st.getStunIpTime, st.getAddressTime);
    EXPECT_LE(st.getAddressTime, st.getNatTypeTime);
    EXPECT_LE(st.getNatTypeTime, st.prepareP2PReqTime);

    // Discovery's connection and the session phase's one.
    EXPECT_EQ(control.acceptAll(), 2);

    // A answers naming B, B naming A: A, then B (entry 0), then A (entry 1), then done.
    std::vector<std::string> to;
    for (const auto& r : stun.events("request")) to.push_back(r.value("to", ""));
    std::string p = std::to_string(stun.port());
    EXPECT_EQ(to, (std::vector<std::string>{"127.0.0.1:" + p, "127.0.0.2:" + p, "127.0.0.1:" + p}));
}

// A names B, B names C; C shows B's new IP with the same or another port.
TEST_F(EngineSessionLoopback, TwoExtraServersWithANewIp) {
    struct Case {
        int cPort;
        int count;
        std::vector<int> asked;
    } cases[] = {
        {3000, 1, {0, 1, 2}},     // the mapping changes per server: one address, detection ends
        {2000, 2, {0, 1, 2, 0}},  // a second internet link: both kept, C's CHANGED-ADDRESS asked too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cPort);
        FakeStun stun;
        ASSERT_TRUE(stun.start({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, [&](FakeStun& f, const FakeStun::Request& r) {
            static const char* mapped[] = {"198.51.100.1:1000", "198.51.100.2:2000", nullptr};
            static const char* next[] = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
            std::string m = mapped[r.server] ? mapped[r.server] : "198.51.100.2:" + std::to_string(c.cPort);
            f.send(r.server, r.from, FakeStun::answer(r.msg, m, next[r.server]));
        }));
        timing.detectPort = stun.port();
        timing.detectDeadlineMs = 30000;  // only the answers may end detection
        timing.stunTimeoutMs = 5000;      // no resends

        SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
        ASSERT_TRUE(s.runToEnd());
        ASSERT_TRUE(reachedSessionPhase(s)) << "failureCode " << s.obj->failureCode.load();
        EXPECT_EQ(s.ctx->publicList.count, c.count);
        EXPECT_STREQ(s.ctx->publicList.ip[0], "198.51.100.1");
        EXPECT_EQ(s.ctx->publicList.port[0], 1000);
        if (c.count == 2) {
            EXPECT_STREQ(s.ctx->publicList.ip[1], "198.51.100.2");
            EXPECT_EQ(s.ctx->publicList.port[1], 2000);
        } else {
            EXPECT_STREQ(s.ctx->publicList.ip[1], "");
        }
        EXPECT_EQ(std::string(s.ctx->addressText).rfind("198.51.100.1\n1000\n127.0.0.1\n", 0), 0u);
        EXPECT_EQ(stun.asked(), c.asked);
        control.acceptAll();
    }
}

TEST_F(EngineSessionLoopback, NoDetectionAnswerBeforeTheDeadlineFinishesWithWhatWasGathered) {
    FakeStun stun;
    ASSERT_TRUE(stun.start({"127.0.0.1", "127.0.0.2"}, [](FakeStun& f, const FakeStun::Request& r) {
        if (r.server == 0) f.send(0, r.from, FakeStun::answer(r.msg, "198.51.100.1:1000", "127.0.0.2"));
    }));
    timing.detectPort = stun.port();
    timing.detectDeadlineMs = 600;
    timing.stunTimeoutMs = 100;

    SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
    ASSERT_TRUE(s.runToEnd());
    ASSERT_TRUE(reachedSessionPhase(s)) << "failureCode " << s.obj->failureCode.load();
    EXPECT_EQ(s.ctx->publicList.count, 1);
    EXPECT_EQ(std::string(s.ctx->addressText), "198.51.100.1\n1000\n" + localAddress(s.ctx->stunSocket) + "\n6\n");
    EXPECT_EQ(s.obj->stats.stage, 2);
    // B was asked again on each time-out (100, 200 ms, ...) until the deadline.
    auto asked = stun.asked();
    EXPECT_EQ(asked.front(), 0);
    EXPECT_GE(std::count(asked.begin(), asked.end(), 1), 2);
}

TEST_F(EngineSessionLoopback, UnusableDatagramFromTheServerEndsTheSession) {
    const std::pair<const char*, std::string> cases[] = {
        {"zero-led", std::string("\0\1\0\0abcd", 8)},
        {"empty", std::string()},
        {"no binding answer", std::string("\1\1\0\4\0\1", 6)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        FakeStun stun;
        ASSERT_TRUE(stun.start({"127.0.0.1"}, [&](FakeStun& f, const FakeStun::Request& r) { f.send(0, r.from, bytes); }));
        SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
        ASSERT_TRUE(s.runToEnd());
        EXPECT_EQ(s.obj->failureCode.load(), P2P_ERR_STUN_ANSWER);
        EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_STUN);
        EXPECT_EQ(s.ctx->phase.load(), P2P_PHASE_DISCOVERY);
        EXPECT_EQ(s.obj->stats.getAddressTime, 0);
        control.acceptAll();
    }
}

TEST_F(EngineSessionLoopback, OnlyAnswersFromAskedServersWithSentIdsCount) {
    // Server 1 (127.0.0.9) is never asked: what it sends is forged.
    FakeStun stun;
    ASSERT_TRUE(stun.start({"127.0.0.1", "127.0.0.9"}, [](FakeStun& f, const FakeStun::Request& r) {
        f.send(1, r.from, std::string("\0\1\0\0abcd", 8));
        f.send(1, r.from, FakeStun::answer(r.msg, "6.6.6.6:666", "127.0.0.9"));
        uint8_t otherId[STUN_TID_SIZE];
        memcpy(otherId, r.msg.header.id, sizeof otherId);
        otherId[15] ^= 0xFF;
        f.send(0, r.from, FakeStun::answer(r.msg, "6.6.6.7:667", "127.0.0.9", otherId));
        // The real answer, without CHANGED-ADDRESS (0.0.0.0): no detection follows.
        f.send(0, r.from, FakeStun::answer(r.msg, "198.51.100.1:1000", ""));
    }));
    SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
    ASSERT_TRUE(s.runToEnd());
    ASSERT_TRUE(reachedSessionPhase(s)) << "failureCode " << s.obj->failureCode.load();
    EXPECT_EQ(std::string(s.ctx->addressText).rfind("198.51.100.1\n1000\n", 0), 0u);
    EXPECT_EQ(s.ctx->publicList.count, 1);
    EXPECT_EQ(s.ctx->detectServers[0].sin_port, 0) << "0.0.0.0 is no detection server";
    EXPECT_EQ(stun.asked(), std::vector<int>{0});
}

TEST_F(EngineSessionLoopback, RefusedControlConnection) {
    SessionRun s(e, "127.0.0.1:3478", "127.0.0.1:" + std::to_string(closedTcpPort()));
    ASSERT_TRUE(s.runToEnd());
    EXPECT_EQ(s.obj->failureCode.load(), P2P_ERR_CONTROL_TCP);
    EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_CONNECT_CONTROL);
    EXPECT_EQ(s.ctx->phase.load(), P2P_PHASE_DISCOVERY);
}

TEST_F(EngineSessionLoopback, HostLookupFailures) {
    const std::string longHost(200, 'h');
    struct Case {
        const char* name;
        std::string stunUrl;
        std::string controlUrl;  // empty: the test's listener
        int code;
        int status;
    } cases[] = {
        {"control look-up cannot start", "127.0.0.1", longHost, P2P_ERR_CONTROL_LOOKUP_START, P2P_STATUS_QUERY_CONTROL},
        {"control host unknown", "127.0.0.1", "nohost.test", P2P_STAGE_CONTROL_LOOKUP, P2P_STATUS_QUERY_CONTROL},
        // The STUN host of an earlier session is asked for over TLS, which this control host hangs up on.
        {"STUN look-up cannot start", "127.0.0.1:" + std::string(100, '9'), "", P2P_ERR_CONTROL_TLS,
         P2P_STATUS_QUERY_STUN},
        {"STUN host unknown", "nostun.test", "", P2P_STAGE_STUN_LOOKUP, P2P_STATUS_QUERY_STUN},
        {"IPv6 STUN host", "stun6.test", "", P2P_STAGE_STUN, P2P_STATUS_STUN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun s(e, c.stunUrl, c.controlUrl.empty() ? controlUrl() : c.controlUrl);
        if (c.code == P2P_ERR_CONTROL_LOOKUP_START) {
            EXPECT_EQ(s.start(), -1);
        } else {
            ASSERT_TRUE(s.runToEnd());
        }
        EXPECT_EQ(s.obj->failureCode.load(), c.code);
        EXPECT_EQ(s.ctx->status.load(), c.status);
        EXPECT_EQ(s.ctx->phase.load(), P2P_PHASE_DISCOVERY);
        control.acceptAll();
    }
}

std::atomic<bool> g_releaseDetector{false};

int slowDetector(const char*, int) {
    waitFor([] { return g_releaseDetector.load(); });
    return 0x13;  // independent filter (3) with the hairpin bit
}

TEST_F(EngineSessionLoopback, NatTypeArrivingAfterTheSessionEndedTouchesNothing) {
    STUN_gnt_set_detector(e->natType.get(), slowDetector);
    timing.natTypeWaitMs = 20;
    FakeStun stun;
    ASSERT_TRUE(stun.start({"127.0.0.1"}, [](FakeStun& f, const FakeStun::Request& r) {
        f.send(0, r.from, FakeStun::answer(r.msg, "198.51.100.1:1000", ""));
    }));
    {
        SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
        ASSERT_TRUE(s.runToEnd());
        ASSERT_TRUE(reachedSessionPhase(s)) << "failureCode " << s.obj->failureCode.load();
        // Not known yet: the default type goes out.
        EXPECT_EQ(s.obj->stats.appNATType, P2P_NAT_TYPE_DEFAULT);
        EXPECT_EQ(std::string(s.ctx->addressText).substr(std::string(s.ctx->addressText).size() - 4), "\n14\n");
    }  // destroyed
    g_releaseDetector = true;
    ASSERT_TRUE(waitFor([this] { return p2p_config_nat_type_known(e->settings.get()) == 1; }));
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 3);
}

// A NAT-type detection that finishes when the test opens the gate. The
// engine's end waits for the detection under way, so a test opens its gate on
// every way out (OpenAtEnd).
struct DetectionGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    struct OpenAtEnd {
        DetectionGate& gate;
        ~OpenAtEnd() { gate.release(); }
    };
    static DetectionGate*& current() {
        static DetectionGate* gate = nullptr;
        return gate;
    }
    static int detect(const char*, int) {
        DetectionGate* g = current();
        std::unique_lock<std::mutex> lock(g->mutex);
        g->cv.wait(lock, [g] { return g->open; });
        return 0x14;  // address-dependent filter (4) with the hairpin bit
    }
};

// Counts the turns of a session's loop taken while Finish waits for the NAT type.
struct LoopProbe {
    event* timer = nullptr;
    stun_ctx* ctx = nullptr;
    std::atomic<int> turnsWhileWaiting{0};
    LoopProbe(event_base* base, stun_ctx* c) : ctx(c) {
        timer = event_new(base, -1, EV_PERSIST, &LoopProbe::tick, this);
        timeval tv{0, 5000};
        event_add(timer, &tv);
    }
    ~LoopProbe() { event_free(timer); }
    static void tick(evutil_socket_t, short, void* arg) {
        auto* p = static_cast<LoopProbe*>(arg);
        if (p->ctx->natTypeWait) ++p->turnsWhileWaiting;
    }
};

// The first session waits for the NAT type with its loop free: other events
// of the loop run meanwhile, and the session goes on when the type arrives.
TEST_F(EngineSessionLoopback, FirstSessionWaitsForTheNatTypeWithoutBlockingItsLoop) {
    static DetectionGate gate;
    DetectionGate::current() = &gate;
    DetectionGate::OpenAtEnd openAtEnd{gate};
    STUN_gnt_set_detector(e->natType.get(), &DetectionGate::detect);
    timing.natTypeWaitMs = 60000;  // only the type may end this wait
    FakeStun stun;
    ASSERT_TRUE(stun.start({"127.0.0.1"}, [](FakeStun& f, const FakeStun::Request& r) {
        f.send(0, r.from, FakeStun::answer(r.msg, "198.51.100.1:1000", ""));
    }));
    SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
    LoopProbe probe(s.base, s.ctx);
    ASSERT_EQ(s.start(), 0);
    s.run();
    ASSERT_TRUE(waitFor([&] { return probe.turnsWhileWaiting.load() >= 3; }))
        << "the loop did not turn while the session waited for the NAT type";
    EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_STUN);
    EXPECT_EQ(s.ctx->phase.load(), P2P_PHASE_DISCOVERY);

    gate.release();
    ASSERT_TRUE(s.waitEnd());
    ASSERT_TRUE(reachedSessionPhase(s)) << "failureCode " << s.obj->failureCode.load();
    EXPECT_EQ(s.obj->stats.appNATType, 4);
    EXPECT_EQ(std::string(s.ctx->addressText).substr(std::string(s.ctx->addressText).size() - 3), "\n4\n");
    EXPECT_EQ(s.ctx->natTypeWait, nullptr);
}

// A session stopped while it waits (the task service's time limit) ends at
// once; the type that arrives after it was destroyed touches nothing of it.
TEST_F(EngineSessionLoopback, SessionStoppedWhileWaitingForTheNatTypeEndsAtOnce) {
    static DetectionGate gate;
    DetectionGate::current() = &gate;
    DetectionGate::OpenAtEnd openAtEnd{gate};
    STUN_gnt_set_detector(e->natType.get(), &DetectionGate::detect);
    timing.natTypeWaitMs = 60000;
    FakeStun stun;
    ASSERT_TRUE(stun.start({"127.0.0.1"}, [](FakeStun& f, const FakeStun::Request& r) {
        f.send(0, r.from, FakeStun::answer(r.msg, "198.51.100.1:1000", ""));
    }));
    {
        SessionRun s(e, "127.0.0.1:" + std::to_string(stun.port()), controlUrl());
        LoopProbe probe(s.base, s.ctx);
        ASSERT_EQ(s.start(), 0);
        s.run();
        ASSERT_TRUE(waitFor([&] { return probe.turnsWhileWaiting.load() >= 1; }));
        p2p_session_stop(s.ctx);
        ASSERT_TRUE(s.waitEnd(std::chrono::seconds(10))) << "the stop was not heard while waiting";
        EXPECT_EQ(s.obj->failureCode.load(), P2P_STAGE_STUN);
        EXPECT_EQ(s.obj->stats.getNatTypeTime, 0);
    }  // destroyed while registered as a waiter
    gate.release();
    ASSERT_TRUE(waitFor([this] { return p2p_config_nat_type_known(e->settings.get()) == 1; }));
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 4);
}

}  // namespace
