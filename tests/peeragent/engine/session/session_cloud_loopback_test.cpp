// Whole sessions on loopback against the stand-ins: the STUN server, the
// control service over TLS (its CA trusted through the settings file) and a
// remote device that registers with the control service and answers the punch.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "SessionHarness.h"
#include "common/Properties.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/stun/StunStandIn.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"

namespace {

using namespace std::chrono_literals;

std::string addrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

class EngineSessionCloud : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        timing.pollIntervalMs = 100;
        StunStandInConfig config;
        config.addrs = {"127.0.0.1"};
        config.script = R"({"*": {"omit_changed": true}})";  // one answer: the socket's own address
        ASSERT_TRUE(stun.start(config));
    }

    // Starts the control service with a throw-away CA; trusts that CA unless told otherwise.
    void startCloud(std::vector<std::string> args, bool trustIt = true) {
        // A folder per start: the TLS factory reads a CA file again only under a new name.
        std::string certs = (dir.path() / ("certs" + std::to_string(++starts))).string();
        args.insert(args.end(), {"--make-certs", certs, "--lifetime", "60"});
        cloud.start("cloud_control.py", args);
        ASSERT_GT(cloud.port("listen "), 0) << cloud.errors();
        auto ca = cloud.waitFor("ca ");
        ASSERT_TRUE(ca);
        if (trustIt) {
            trust(*ca);
        } else {
            TestCa stranger("Stranger CA");
            trust(stranger.writeCert(dir.path() / "stranger.pem").string());
        }
    }

    void trust(const std::string& caFile) {
        auto props = dir.path() / "QuonService.properties";
        std::ofstream(props) << "tls.extraCaFile=" << caFile << "\n";
        tlsSettings.useFile(props);
    }

    // A remote device that registers with the control service and answers the punch.
    void startDevice(StandIn& device) {
        device.start("remote_device.py", {"--register", "127.0.0.1:" + std::to_string(cloud.port("side ")), "--bind",
                                          "127.0.0.1:0", "--interval", "0.2", "--lifetime", "30"});
        ASSERT_GT(device.port("listen "), 0) << device.errors();
        ASSERT_TRUE(cloud.waitFor("device ")) << "the device never registered";
    }

    std::string stunUrl() const { return "127.0.0.1:" + std::to_string(stun.port()); }
    std::string cloudUrl() const { return "127.0.0.1:" + std::to_string(cloud.port("listen ")); }

    // The session punched to `device` with the context that cloud gave it.
    void expectPunchedTo(const SessionRun& s, const StandIn& device) {
        ASSERT_EQ(s.ctx->status.load(), P2P_STATUS_PUNCHED) << "failureCode " << s.obj->failureCode.load();
        EXPECT_EQ(s.obj->failureCode.load(), 0);
        EXPECT_EQ(s.obj->subCode.load(), 0);
        EXPECT_EQ(s.obj->p2p_ops.isDone(s.ctx), 1);
        std::string devicePeer = "127.0.0.1:" + std::to_string(device.port("listen "));
        EXPECT_EQ(addrText(s.ctx->punch.peerAddress), devicePeer);
        EXPECT_EQ(addrText(s.ctx->addr4), devicePeer);
        ASSERT_GE(s.ctx->punch.punchedSocket, 0);
        int ownPort = s.ctx->publicList.port[0];
        EXPECT_EQ(localPort(s.ctx->punch.punchedSocket), ownPort) << "the discovery socket is the punched one";
        EXPECT_EQ(s.ctx->stunSocket, -1) << "handed to the punch";
        EXPECT_TRUE(device.waitFor("endpoint 127.0.0.1:" + std::to_string(ownPort), 5s));
        auto sid = device.waitFor("registered ");
        ASSERT_TRUE(sid);
        ASSERT_NE(s.ctx->cloud.sessionId, nullptr);
        EXPECT_EQ(std::string(s.ctx->cloud.sessionId), *sid);
        ASSERT_NE(s.ctx->cloud.cloudResponseJson, nullptr);
        EXPECT_NE(std::string(s.ctx->cloud.cloudResponseJson).find("\"wgConfig\""), std::string::npos);
        EXPECT_EQ(s.ctx->controlConn, nullptr) << "closed once punching started";
        EXPECT_EQ(s.ctx->pollTimer, nullptr);
    }

    TempDir dir;
    int starts = 0;
    StunStandIn stun;
    StandIn cloud;
};

TEST_F(EngineSessionCloud, FullSessionPunchesToTheRemoteDevice) {
    startCloud({});
    StandIn device;
    startDevice(device);

    SessionRun s(e, stunUrl(), cloudUrl());
    ASSERT_TRUE(s.runToEnd(30s));
    expectPunchedTo(s, device);

    const p2p_stats& st = s.obj->stats;
    EXPECT_EQ(st.stage, 4);
    EXPECT_GE(st.sendReadyTimes, 1);
    EXPECT_EQ(st.sendReadyTimes, cloud.count("request vpnConfig "));
    EXPECT_EQ(st.devImplVersion, 3);
    EXPECT_EQ(st.appNATType, 6);
    EXPECT_EQ(st.punchType, HolePunch_SelectType(6, 1));
    EXPECT_EQ(st.ipNum, 1);
    EXPECT_EQ(st.wanNum, 1);
    EXPECT_EQ(st.devNATType[0], 6);
    EXPECT_EQ(st.devIpNum[0], 1);
    EXPECT_EQ(st.devIpNum[1], 0);
    EXPECT_GT(st.prepareP2PReqTime, 0);
    EXPECT_LE(st.prepareP2PReqTime, st.prepareP2PRespTime);
    EXPECT_LE(st.prepareP2PRespTime, st.prepareReadyTime);
    EXPECT_EQ(st.prepareReadyTime, st.punchStartTime);
    EXPECT_LE(st.punchStartTime, st.punchStopTime);
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-0001"), 0);

    // Discovery's plain connection (never TLS), then one TLS connection that
    // carried the connect request with the discovered addresses.
    EXPECT_EQ(cloud.count("connection "), 2);
    EXPECT_EQ(cloud.count("tls-failed "), 1);
    EXPECT_EQ(cloud.count("request connect "), 1);
    auto body = cloud.waitFor("request connect ");
    ASSERT_TRUE(body);
    std::string port = std::to_string(s.ctx->publicList.port[0]);
    EXPECT_NE(body->find("\"p2pInfo\":{\"priIp\":\"127.0.0.1\",\"priPort\":" + port +
                         ",\"natType\":6,\"publicIpList\":[{\"pubIp\":\"127.0.0.1\",\"pubPort\":" + port + "}]}"),
              std::string::npos)
        << *body;
}

// A request whose STUN host cannot be looked up: discovery takes its control
// connection under TLS and uses the STUN host an earlier session learnt; with
// none known the session ends with -2033.
TEST_F(EngineSessionCloud, StunHostThatCannotBeLookedUpFallsBackToTheLearntOne) {
    const std::string unusable;  // no name to look up, and none the settings take
    // The first session learns the STUN host; the cloud then refuses its connect.
    startCloud({"--connect-code", "-501007"});
    {
        SessionRun s(e, stunUrl(), cloudUrl());
        ASSERT_TRUE(s.runToEnd(30s));
        ASSERT_EQ(s.obj->subCode.load(), -501007) << "failureCode " << s.obj->failureCode.load();
    }
    ASSERT_EQ(knownStunHost(e), stunUrl());
    cloud.stop();
    startCloud({});
    StandIn device;
    startDevice(device);

    SessionRun second(e, unusable, cloudUrl(), "enc-second");
    ASSERT_TRUE(second.runToEnd(30s));
    expectPunchedTo(second, device);
    EXPECT_EQ(cloud.count("tls-failed "), 0) << "discovery's connection went under TLS";
    EXPECT_EQ(cloud.count("request connect "), 1);
    EXPECT_EQ(knownStunHost(e), stunUrl()) << "the unusable host did not replace it";

    // Nothing learnt (or learnt too long ago): no other way to a STUN host.
    EnginePtr fresh = startEngine(timing);
    SessionRun third(fresh.get(), unusable, cloudUrl(), "enc-third");
    ASSERT_TRUE(third.runToEnd(30s));
    EXPECT_EQ(third.obj->failureCode.load(), P2P_ERR_UNKNOWN_REQUEST);
    EXPECT_EQ(third.obj->subCode.load(), 0);
    EXPECT_EQ(third.ctx->status.load(), P2P_STATUS_QUERY_STUN);
    EXPECT_EQ(third.ctx->phase.load(), P2P_PHASE_DISCOVERY);
    EXPECT_EQ(third.obj->stats.getStunIpTime, 0);
    EXPECT_EQ(cloud.count("request connect "), 1) << "no request from the third session";
}

TEST_F(EngineSessionCloud, RefusedAnswersStopWithTheCloudsCode) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int failure;
        int subCode;
        int status;
        const char* errorResult;  // the whole answer kept
    } cases[] = {
        {"connect refused", {"--connect-code", "-501007"}, P2P_ERR_CONNECT_ANSWER, -501007, P2P_STATUS_CONNECT_SENT,
         R"({"errorCode":-501007,"msg":"scenario code"})"},
        {"vpnConfig refused", {"--vpnconfig-code", "-501009"}, P2P_ERR_VPNCONFIG_ANSWER, -501009, P2P_STATUS_POLLING,
         R"({"errorCode":-501009,"msg":"scenario code"})"},
        {"HTTP status", {"--status", "503"}, P2P_ERR_CONNECT_ANSWER, -503, P2P_STATUS_CONNECT_SENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.stop();
        startCloud(c.args);
        SessionRun s(e, stunUrl(), cloudUrl());
        ASSERT_TRUE(s.runToEnd(30s));
        EXPECT_EQ(s.obj->failureCode.load(), c.failure);
        EXPECT_EQ(s.obj->subCode.load(), c.subCode);
        EXPECT_EQ(s.ctx->status.load(), c.status);
        EXPECT_EQ(s.obj->stats.stage, 2);
        EXPECT_GT(s.obj->stats.prepareP2PRespTime, 0);
        if (c.errorResult) {
            ASSERT_NE(s.ctx->cloud.cloudErrorResult, nullptr);
            EXPECT_STREQ(s.ctx->cloud.cloudErrorResult, c.errorResult);
        }
        EXPECT_EQ(s.ctx->cloud.sessionId, nullptr);
        EXPECT_EQ(s.obj->stats.sendReadyTimes, c.status == P2P_STATUS_POLLING ? 1 : 0);
    }
}

TEST_F(EngineSessionCloud, PollsVpnConfigOncePerIntervalUntilReady) {
    constexpr int kWaits = 3;
    startCloud({"--ready-after", std::to_string(kWaits)});
    StandIn device;
    startDevice(device);

    SessionRun s(e, stunUrl(), cloudUrl());
    ASSERT_TRUE(s.runToEnd(30s));
    expectPunchedTo(s, device);
    const p2p_stats& st = s.obj->stats;
    EXPECT_EQ(st.sendReadyTimes, kWaits + 1);
    EXPECT_EQ(cloud.count("request vpnConfig "), kWaits + 1);
    EXPECT_EQ(cloud.count("answer vpnConfig 200 -501004"), kWaits);
    // The first request goes out at once, each further one a poll interval later.
    EXPECT_GE(st.prepareReadyTime - st.prepareP2PRespTime, kWaits * timing.pollIntervalMs - 10);
}

TEST_F(EngineSessionCloud, ReadyWithoutDevicesPunchesToNobodyUntilTheTimeOut) {
    for (const char* list : {"missing", "empty"}) {
        SCOPED_TRACE(list);
        cloud.stop();
        startCloud({"--ip-list", list});
        SessionRun s(e, stunUrl(), cloudUrl());
        s.ctx->punch.timing.timeoutMs = 300;
        ASSERT_TRUE(s.runToEnd(30s));
        EXPECT_EQ(s.obj->failureCode.load(), P2P_ERR_PUNCH);
        EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_POLLING);
        EXPECT_EQ(s.ctx->punch.punchedSocket, -1);
        EXPECT_NE(s.ctx->cloud.sessionId, nullptr);
        const p2p_stats& st = s.obj->stats;
        EXPECT_EQ(st.stage, 3);
        EXPECT_EQ(st.wanNum, 0);
        EXPECT_EQ(st.ipNum, 1);
        EXPECT_EQ(st.devImplVersion, 3);
        EXPECT_GE(st.punchStopTime - st.punchStartTime, 300 - 10);
    }
}

TEST_F(EngineSessionCloud, ControlServiceOfAnUnknownCaGetsNoRequest) {
    startCloud({}, /*trustIt=*/false);
    SessionRun s(e, stunUrl(), cloudUrl());
    ASSERT_TRUE(s.runToEnd(30s));
    EXPECT_EQ(s.obj->failureCode.load(), P2P_ERR_CONTROL_TLS);
    EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_CONNECT_CONTROL);
    EXPECT_EQ(s.ctx->phase.load(), P2P_PHASE_SESSION);
    EXPECT_TRUE(cloud.waitFor("tls-failed "));
    EXPECT_EQ(cloud.count("http "), 0);
    EXPECT_EQ(s.obj->stats.prepareP2PRespTime, 0);
}

TEST_F(EngineSessionCloud, ConnectionClosedWhilePolling) {
    startCloud({"--close-polling", "2"});  // no device: "wait", then the service hangs up
    SessionRun s(e, stunUrl(), cloudUrl());
    ASSERT_TRUE(s.runToEnd(30s));
    EXPECT_EQ(s.obj->failureCode.load(), P2P_ERR_CONTROL_TLS);
    EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_POLLING);
    EXPECT_TRUE(cloud.waitFor("hang-up "));
    EXPECT_EQ(cloud.count("answer vpnConfig 200 -501004"), 1);
    EXPECT_EQ(s.obj->stats.sendReadyTimes, 2);
}

TEST_F(EngineSessionCloud, TwoSessionsAtOnceEachWithItsOwnContext) {
    // The service gives a registering device to the session that connected last:
    // each device registers once its session's connect request has arrived.
    startCloud({"--ready-after", "5"});
    SessionRun first(e, stunUrl(), cloudUrl(), "enc-first");
    SessionRun second(e, stunUrl(), cloudUrl(), "enc-second");
    StandIn firstDevice, secondDevice;

    ASSERT_EQ(first.start(), 0);
    first.run();
    ASSERT_TRUE(cloud.waitFor("request connect ", 20s));
    startDevice(firstDevice);
    ASSERT_TRUE(firstDevice.waitFor("registered "));
    ASSERT_EQ(second.start(), 0);
    second.run();
    ASSERT_TRUE(waitFor([&] { return cloud.count("request connect ") == 2; }));
    ASSERT_TRUE(waitFor([&] { return cloud.count("device ") == 1; }));
    secondDevice.start("remote_device.py", {"--register", "127.0.0.1:" + std::to_string(cloud.port("side ")),
                                            "--bind", "127.0.0.1:0", "--interval", "0.2", "--lifetime", "30"});
    ASSERT_GT(secondDevice.port("listen "), 0);

    ASSERT_TRUE(first.waitEnd(30s));
    ASSERT_TRUE(second.waitEnd(30s));
    expectPunchedTo(first, firstDevice);
    expectPunchedTo(second, secondDevice);
    ASSERT_NE(first.ctx->cloud.sessionId, nullptr);
    ASSERT_NE(second.ctx->cloud.sessionId, nullptr);
    EXPECT_STRNE(first.ctx->cloud.sessionId, second.ctx->cloud.sessionId);
    EXPECT_NE(first.ctx->punch.punchedSocket, second.ctx->punch.punchedSocket);
    EXPECT_NE(first.ctx->publicList.port[0], second.ctx->publicList.port[0]);
}

// vpnConfig requests the control service received from the session of encryptInfo.
int vpnConfigsOf(const StandIn& cloud, const std::string& encryptInfo) {
    int n = 0;
    for (const std::string& body : cloud.all("request vpnConfig "))
        if (body.find("\"encryptInfo\":\"" + encryptInfo + "\"") != std::string::npos) ++n;
    return n;
}

// Two engines in one process, each with its own session options, settings
// and NAT-type worker: the session of the engine that polls every 100 ms asks
// the cloud again and again while the other's, polling every minute, has
// asked once; each engine keeps the NAT type its own worker detected.
TEST_F(EngineSessionCloud, TwoEnginesInOneProcessKeepTheirOwnTimings) {
    startCloud({});  // no device registers: every vpnConfig is answered "wait"
    p2p_session_options slowTiming = timing;
    slowTiming.pollIntervalMs = 60000;
    EnginePtr slowEngine = startEngine(slowTiming);
    STUN_gnt_set_detector(slowEngine->natType.get(), [](const char*, int) { return 8; });

    SessionRun fast(e, stunUrl(), cloudUrl(), "enc-fast");
    SessionRun slow(slowEngine.get(), stunUrl(), cloudUrl(), "enc-slow");
    // Both at once: their discoveries and TLS handshakes overlap.
    ASSERT_EQ(fast.start(), 0);
    ASSERT_EQ(slow.start(), 0);
    fast.run();
    slow.run();
    ASSERT_TRUE(waitFor([&] { return vpnConfigsOf(cloud, "enc-fast") >= 4 && vpnConfigsOf(cloud, "enc-slow") >= 1; },
                        30s))
        << vpnConfigsOf(cloud, "enc-fast") << " and " << vpnConfigsOf(cloud, "enc-slow") << " requests";
    EXPECT_EQ(vpnConfigsOf(cloud, "enc-slow"), 1) << "the slow engine's session polled on the other's interval";

    p2p_session_stop(fast.ctx);
    p2p_session_stop(slow.ctx);
    ASSERT_TRUE(fast.waitEnd());
    ASSERT_TRUE(slow.waitEnd());
    EXPECT_EQ(fast.ctx->options.pollIntervalMs, 100);
    EXPECT_EQ(slow.ctx->options.pollIntervalMs, 60000);
    EXPECT_GE(fast.obj->stats.sendReadyTimes, 4);
    EXPECT_EQ(slow.obj->stats.sendReadyTimes, 1);
    EXPECT_EQ(fast.obj->stats.appNATType, 6);
    EXPECT_EQ(slow.obj->stats.appNATType, 8);
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 6);
    EXPECT_EQ(p2p_config_get_nat_type(slowEngine->settings.get()), 8);
}

}  // namespace
