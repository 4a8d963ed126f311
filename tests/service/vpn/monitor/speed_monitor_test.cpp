#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/WireGuardControl.h"
#include "test_support/FakeCommandRunner.h"
#include "test_support/FakeLatencyProber.h"
#include "test_support/HubFixture.h"
#include "test_support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using hubtest::kConnect;
using hubtest::kSuccess;

const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
constexpr uint64_t kMiB = 1048576;

// A monitor without ticks of its own on the fake runner's clock; `wg` reports
// the counters rx and tx (none while `tunnelUp` is false); every tick is one
// call of monitorTick.
class SpeedMonitorTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        startOn(speedHub);
        fake.answer = [this](const std::vector<std::string>& a) {
            EXPECT_EQ(FakeCommandRunner::join(a), fakeWgProgram() + " show Corvalin transfer");
            if (!tunnelUp) return FakeCommandRunner::out(1, "Unable to access interface: No such device\n");
            return FakeCommandRunner::out(0, kPub + "\t" + std::to_string(rx) + "\t" + std::to_string(tx) + "\n");
        };
        speed = subscriber({kVpnSpeedTopic});
    }

    // The next push, as its data object.
    nlohmann::json nextPush() {
        auto m = readEvent(*speed);
        if (!m) {
            ADD_FAILURE() << "no push: " << speed->lastError();
            return {};
        }
        auto message = nlohmann::json::parse(*m);
        EXPECT_EQ(message.value("topic", ""), kVpnSpeedTopic) << *m;
        return nlohmann::json::parse(message.at("data").get<std::string>());
    }

    // No push came since the last read: a connect sent now is answered next.
    void expectNoPush() {
        ASSERT_TRUE(speed->sendText(kConnect));
        EXPECT_EQ(readEvent(*speed).value_or("<none>"), kSuccess);
    }

    void tickAfter(std::chrono::steady_clock::duration d) {
        fake.advance(d);
        monitor.monitorTick();
    }

    WebsocketContext speedHub{quietOptions()};  // outlives the monitor
    FakeCommandRunner fake;
    WireGuardControl control{WireGuardPaths::under(fakeProgramFolder()), fake.options()};
    std::shared_ptr<FakeLatencyProber> prober = std::make_shared<FakeLatencyProber>();
    VpnSpeedMonitorService monitor{control, speedHub, {[this] { return fake.now(); }, 45s, prober, false}};
    std::unique_ptr<WsTestClient> speed;
    bool tunnelUp = true;
    uint64_t rx = 1000, tx = 2000;
};

}  // namespace

TEST_F(SpeedMonitorTest, RatesFromCountersAndMeasuredTime) {
    monitor.startMonitoring("vpn1", "10.66.0.53");
    monitor.monitorTick();
    // The first push has no earlier sample: rates 0.
    EXPECT_EQ(nextPush(), nlohmann::json::parse(R"({"downloadMbps":0.0,"latencyMs":7,"uploadMbps":0.0,"vpnId":"vpn1"})"));
    EXPECT_EQ(prober->echoed, std::vector<std::string>{"10.66.0.1"});
    EXPECT_EQ(prober->lastTimeout, 1000ms);

    struct Step {
        std::chrono::seconds after;
        int64_t txDelta, rxDelta;
        double up, down;
    } steps[] = {
        {1s, kMiB, 2 * kMiB, 8.0, 16.0},
        {2s, kMiB, kMiB, 4.0, 4.0},  // a slow tick does not read high or low
        {1s, 0, 3 * kMiB, 0.0, 24.0},
        {1s, -int64_t(kMiB), 2 * kMiB, -8.0, 16.0},  // the counter falls (tunnel made anew): negative once
        {1s, kMiB / 2, kMiB / 4, 4.0, 2.0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.txDelta);
        tx += s.txDelta;
        rx += s.rxDelta;
        tickAfter(s.after);
        auto push = nextPush();
        EXPECT_DOUBLE_EQ(push["uploadMbps"].get<double>(), s.up);
        EXPECT_DOUBLE_EQ(push["downloadMbps"].get<double>(), s.down);
        EXPECT_EQ(push["latencyMs"], 7);
    }
    EXPECT_TRUE(log.contains("[VPN] Speed data pushed for VPN vpn1: up=8.00Mbps, down=16.00Mbps, latency=7ms"));
    EXPECT_TRUE(log.contains("[VPN] Starting speed monitoring for VPN: vpn1 with address: 10.66.0.53"));
}

TEST_F(SpeedMonitorTest, StillRxIsLostAtTheLimitWithoutPush) {
    monitor.startMonitoring("vpn1", "10.66.0.53");
    monitor.monitorTick();  // rx moves from 0 to 1000: the watchdog starts now
    nextPush();
    tickAfter(44s);
    nextPush();  // 44 s still: not lost
    EXPECT_TRUE(log.contains("[VPN] VPN vpn1 Rx unchanged for 44 seconds"));
    EXPECT_FALSE(log.contains("connection lost"));

    tickAfter(1s);
    EXPECT_TRUE(log.contains("[VPN] VPN vpn1 Rx unchanged for 45 seconds"));
    EXPECT_TRUE(log.contains("[VPN] VPN vpn1 connection lost after 45 seconds of no Rx traffic"));
    EXPECT_EQ(log.count("[VPN] No disconnection callback registered for VPN: vpn1"), 1u);
    expectNoPush();
    // Without a callback the VPN stays watched and is found lost on every tick.
    tickAfter(1s);
    EXPECT_EQ(log.count("[VPN] No disconnection callback registered for VPN: vpn1"), 2u);
    EXPECT_EQ(monitor.getActiveVpnIds(), std::vector<std::string>{"vpn1"});

    // Traffic again: recovered, pushed.
    rx += 10;
    tickAfter(1s);
    EXPECT_TRUE(log.contains("[VPN] VPN vpn1 Rx traffic recovered"));
    nextPush();

    // A tunnel that cannot be read: no push, and its watchdog starts over from 0.
    tunnelUp = false;
    tickAfter(1s);
    EXPECT_TRUE(log.contains("[VPN] VPN vpn1 tunnel not available"));
    expectNoPush();
    tickAfter(44s);
    EXPECT_EQ(log.count("connection lost"), 2u);  // the two lost ticks above only
    tickAfter(1s);
    EXPECT_EQ(log.count("connection lost"), 3u);
}

TEST_F(SpeedMonitorTest, ReconnectingStopsLossDetectionButNotPushes) {
    std::vector<std::string> handed;
    monitor.setDisconnectionCallback([&](const std::string& id) { handed.push_back(id); });
    rx = 0;  // never any traffic
    monitor.startMonitoring("vpn1", "10.66.0.53");
    tickAfter(45s);  // rx never moved from the start: lost
    EXPECT_EQ(handed, std::vector<std::string>{"vpn1"});
    EXPECT_TRUE(log.contains("[VPN] Triggering disconnection callback for VPN: vpn1"));
    expectNoPush();

    // While the callback's reconnection runs, the VPN is measured but never lost.
    tickAfter(60s);
    tickAfter(60s);
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(nextPush()["vpnId"], "vpn1");
    EXPECT_EQ(nextPush()["vpnId"], "vpn1");

    monitor.resetReconnectStatus("vpn1");
    EXPECT_TRUE(log.contains("[VPN] Reset reconnect status for VPN: vpn1"));
    tickAfter(1s);
    EXPECT_EQ(handed.size(), 2u);

    // The callback calls back into the monitor on the same thread, as the
    // connection manager's reconnection does.
    monitor.setDisconnectionCallback([&](const std::string& id) {
        handed.push_back(id);
        monitor.stopMonitoring(id);
        monitor.startMonitoring(id, "10.66.0.53");
        monitor.resetReconnectStatus(id);
    });
    monitor.resetReconnectStatus("vpn1");
    tickAfter(1s);
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(monitor.getActiveVpnIds(), std::vector<std::string>{"vpn1"});
}

TEST_F(SpeedMonitorTest, PingAddressIsTheGatewayOfTheGivenAddress) {
    struct Case {
        std::string given, ping;
    } cases[] = {
        {"10.66.0.53", "10.66.0.1"},
        {"8.8.8.8", "8.8.8.1"},
        {"nodot", ""},
        {"10.0.0.5/24", "10.0.0.1"},
        {"dns.example", "dns.1"},
    };
    for (const auto& k : cases) {
        monitor.startMonitoring("v", k.given);
        EXPECT_EQ(monitor.getPingAddress("v"), k.ping) << k.given;
    }
    EXPECT_EQ(monitor.getPingAddress("never-started"), "");
    // An empty address keeps the one given before.
    monitor.startMonitoring("v", "");
    EXPECT_EQ(monitor.getPingAddress("v"), "dns.1");

    // No dot: latency -1 without asking the prober and without a line.
    monitor.stopMonitoring("v");
    monitor.startMonitoring("v", "nodot");
    prober->echoed.clear();
    monitor.monitorTick();
    EXPECT_EQ(nextPush()["latencyMs"], -1);
    EXPECT_TRUE(prober->echoed.empty());
    EXPECT_TRUE(prober->resolved.empty());
    EXPECT_FALSE(log.contains("Failed to resolve"));
    EXPECT_FALSE(log.contains("Icmp"));
}

TEST_F(SpeedMonitorTest, LatencyFailuresGiveMinusOneWithTheirLine) {
    using Kind = platform::EchoOutcome::Kind;
    prober->hosts["gw.lab"] = "10.66.0.9";
    struct Case {
        std::string address;
        platform::EchoOutcome outcome;
        int32_t result;
        std::string line;  // "" for none
    } cases[] = {
        {"10.66.0.1", {Kind::Reply, 12, 0}, 12, ""},
        {"gw.lab", {Kind::Reply, 3, 0}, 3, ""},
        {"nowhere.lab", {Kind::Reply, 3, 0}, -1, "[VPN] Failed to resolve hostname: nowhere.lab"},
        {"10.66.0.1", {Kind::OpenFailed, -1, EPERM}, -1, "[VPN] IcmpCreateFile failed: 1"},
        {"10.66.0.1", {Kind::NoReply, -1, ETIMEDOUT}, -1, "[VPN] IcmpSendEcho failed for IP 10.66.0.1 (hex: 100420a): 110"},
        {"", {Kind::Reply, 3, 0}, -1, ""},
    };
    for (const auto& k : cases) {
        prober->outcome = k.outcome;
        EXPECT_EQ(monitor.measureLatency(k.address), k.result) << k.address;
        if (!k.line.empty()) {
            EXPECT_TRUE(log.contains(k.line)) << k.line << "\n" << log.all();
        }
    }
    EXPECT_EQ(prober->echoed, (std::vector<std::string>{"10.66.0.1", "10.66.0.9", "10.66.0.1", "10.66.0.1"}));
}

TEST_F(SpeedMonitorTest, StartStopAndActiveIds) {
    monitor.stopMonitoring("never-started");  // changes nothing
    EXPECT_TRUE(monitor.getActiveVpnIds().empty());
    monitor.monitorTick();  // nothing watched: no command at all
    EXPECT_TRUE(fake.commands.empty());

    monitor.startMonitoring("a", "10.0.0.1");
    monitor.startMonitoring("b", "10.0.0.2");
    auto ids = monitor.getActiveVpnIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    monitor.stopMonitoring("a");
    EXPECT_EQ(monitor.getActiveVpnIds(), std::vector<std::string>{"b"});
    EXPECT_EQ(monitor.getPingAddress("a"), "");
    monitor.stopAllMonitoring();
    EXPECT_TRUE(monitor.getActiveVpnIds().empty());
    EXPECT_TRUE(log.contains("[VPN] Stopping all speed monitoring"));
}

// The monitor ticks on its own only once started, and its destructor joins
// the ticking thread.
TEST(SpeedMonitorSchedule, TicksOnlyOnceStartedAndStopsWithTheMonitor) {
    FakeCommandRunner fake;
    fake.answer = [](const std::vector<std::string>&) { return FakeCommandRunner::out(0, kPub + "\t1\t2\n"); };
    WireGuardControl control(WireGuardPaths::under(fakeProgramFolder()), fake.options());
    WebsocketContext speedHub;
    auto commands = [&] {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        return fake.commands.size();
    };
    {
        VpnSpeedMonitorService monitor(control, speedHub,
                                       {{}, 45s, std::make_shared<FakeLatencyProber>(), true});
        monitor.startMonitoring("vpn1", "");
        EXPECT_EQ(commands(), 0u);  // made, not started
        monitor.start();
        monitor.start();  // a second start changes nothing
        EXPECT_TRUE(waitUntil([&] { return commands() >= 2; }, 20s));
    }
    // Joined: the count stands still from here on.
    const size_t atEnd = commands();
    fake.answer = nullptr;
    EXPECT_EQ(commands(), atEnd);
}
