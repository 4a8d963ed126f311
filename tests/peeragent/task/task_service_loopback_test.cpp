// The task service with the real engine on loopback: the STUN server, the
// control service over TLS and a remote device from testbed/.
#include <gtest/gtest.h>

#include <fstream>

#include "common/Properties.h"
#include "peeragent/engine/session/SessionHarness.h"
#include "peeragent/stun/StunStandIn.h"
#include "TaskAnswer.h"
#include "peeragent/task/PeerAgent.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"

namespace {

using namespace std::chrono_literals;

class TaskServiceLoopback : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // A 100 ms poll interval, which StopWakesASessionWaitingOnTheCloud raises to 60 s.
        timing.pollIntervalMs = 100;
        StunStandInConfig config;
        config.addrs = {"127.0.0.1"};
        config.script = R"({"*": {"omit_changed": true}})";
        ASSERT_TRUE(stun.start(config));

        std::string certs = (dir.path() / "certs").string();
        // The service creates certificates under the temp dir and prints the CA file on its "ca "
        // line. That path goes into a properties file as tls.extraCaFile, so the agent's TLS
        // client accepts the service's certificate.
        cloud.start("cloud_control.py", {"--make-certs", certs, "--lifetime", "60"});
        ASSERT_GT(cloud.port("listen "), 0) << cloud.errors();
        auto ca = cloud.waitFor("ca ");
        ASSERT_TRUE(ca);
        auto props = dir.path() / "QuonService.properties";
        std::ofstream(props) << "tls.extraCaFile=" << *ca << "\n";
        tlsSettings.useFile(props);
    }

    void startDevice() {
        // The device registers at the service's "side " port and binds an ephemeral loopback port.
        // The test goes on only after the service prints a "device " line.
        device.start("remote_device.py", {"--register", "127.0.0.1:" + std::to_string(cloud.port("side ")), "--bind",
                                          "127.0.0.1:0", "--interval", "0.2", "--lifetime", "30"});
        ASSERT_GT(device.port("listen "), 0) << device.errors();
        ASSERT_TRUE(cloud.waitFor("device ")) << "the device never registered";
    }

    P2PTaskRequest request() const {
        return {"client-0001", "pc", "enc-0001", "127.0.0.1:" + std::to_string(stun.port()),
                "127.0.0.1:" + std::to_string(cloud.port("listen "))};
    }

    TempDir dir;
    StunStandIn stun;
    StandIn cloud;
    StandIn device;
};

// After a real punch, the listen port must be free to bind at once, the device must see traffic
// from that port, and tracking must report stage 4 with one WAN and one device slot.
TEST_F(TaskServiceLoopback, AnswerArrivesWithItsListenPortFree) {
    startDevice();
    PeerAgent agent(e);
    SubmittedTask submitted = submitTask(agent, request());
    ASSERT_EQ(submitted.code, 0);
    ASSERT_EQ(submitted.answer.wait_for(30s), std::future_status::ready);
    P2PRequestResult r = submitted.answer.get();

    // The tunnel binds the punched port as soon as the answer is in.
    ASSERT_EQ(r.errorCode, 0) << toLogText(r);
    ASSERT_TRUE(r.punchResult);
    int port = r.punchResult->listenPort;
    ASSERT_GT(port, 0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // a is zeroed, so this binds any address on the reported port; success shows the agent no
    // longer holds it.
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    close(fd);

    EXPECT_TRUE(device.waitFor("endpoint 127.0.0.1:" + std::to_string(port), 5s)) << "punched from that port";
    EXPECT_EQ(r.punchResult->endPointAddress, "127.0.0.1");
    EXPECT_EQ(r.punchResult->endPointPort, device.port("listen "));
    EXPECT_NE(r.punchResult->cloudResponseJson.find("\"wgConfig\""), std::string::npos);
    ASSERT_TRUE(r.eventTracking);
    // Default 1, so a missing errorCode fails the check.
    EXPECT_EQ(r.eventTracking->value("errorCode", 1), 0);
    EXPECT_EQ(r.eventTracking->value("stage", 0), 4);
    EXPECT_EQ(r.eventTracking->value("wanNum", 0), 1);
    EXPECT_EQ(r.eventTracking->at("devNATType").size(), 1u);
}

TEST_F(TaskServiceLoopback, StopWakesASessionWaitingOnTheCloud) {
    // No device registers: after the first vpnConfig the loop sleeps until the
    // next poll, far beyond the wait below, unless the stop wakes it.
    timing.pollIntervalMs = 60000;
    PeerAgent agent(e);
    SubmittedTask submitted = submitTask(agent, request());
    ASSERT_EQ(submitted.code, 0);
    // Waits for the service to log the first vpnConfig request, so the stop lands while the
    // session sleeps toward its next poll.
    ASSERT_TRUE(cloud.waitFor("request vpnConfig ", 20s));
    agent.stopP2PTask("enc-0001");
    ASSERT_EQ(submitted.answer.wait_for(10s), std::future_status::ready);
    P2PRequestResult r = submitted.answer.get();
    EXPECT_EQ(r.errorCode, P2P_TASK_STOPPED);
    EXPECT_EQ(r.eventTracking->value("errorCode", 1), P2P_TASK_STOPPED);
    // Exactly one send was counted before the stop.
    EXPECT_EQ(r.eventTracking->value("sendReadyTimes", 0), 1);
}

}  // namespace
