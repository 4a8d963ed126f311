// Ending and changing tunnels: disconnect, delete, the reconnection of a stalled
// tunnel, the outbound mode, and the hub's "close" through the seams the service
// installs.
#include "VpnManagerFixture.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "service/app/ClientCloseHandler.h"
#include "service/core/identity/SessionToken.h"
#include "test_support/RawDb.h"

using namespace vpntest;

namespace {

const std::string kClose = R"({"method":"message","topic":"close"})";
const std::string kClosed =
    R"({"data":{"errcode":0,"message":"All VPN connections closed and cookie updated"},"topic":"close"})";
const std::string kCloseFailed = R"({"data":{"errcode":1,"message":"Failed to close VPN connections"},"topic":"close"})";

class VpnEnd : public VpnManager {
protected:
    void SetUp() override {
        VpnManager::SetUp();
        makeManager({0ms});
    }

    // The tunnel changes queued so far have run.
    bool changesDone() {
        return testsupport::changesDone(manager());
    }

    // The manager's own reconnection on the test monitor, as its constructor
    // installs it.
    void useManagersCallback() {
        testMonitor().setDisconnectionCallback([this](const std::string& id) { manager().handleAutoReconnect(id); });
    }

    // The disconnect requests the agent received, their encryptInfo in order.
    std::vector<std::string> disconnectRequests() {
        std::vector<std::string> out;
        for (const auto& text : journalLines("message ")) {
            json m = json::parse(text, nullptr, false);
            if (m.is_object() && m.value("topic", "") == kP2PDisconnectTopic) out.push_back(m["data"]["encryptInfo"]);
        }
        return out;
    }

    // The tunnel's uninstall exits with these codes in turn (0 once they run out).
    void uninstallExits(std::vector<int> codes) {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        auto next = std::make_shared<std::vector<int>>(std::move(codes));
        auto previous = fake.answer;
        fake.answer = [next, previous](const std::vector<std::string>& a) {
            if (a.size() > 1 && a[1] == "/uninstalltunnelservice" && !next->empty()) {
                int code = next->front();
                next->erase(next->begin());
                return FakeCommandRunner::out(code, code ? "access denied\n" : "");
            }
            return previous(a);
        };
    }

    // The tunnel cannot be stopped: the program's uninstall fails and an
    // interface of its name stays, one that is no WireGuard interface (so the
    // service's own removal leaves it alone too).
    void tunnelStays() {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        auto previous = fake.answer;
        fake.answer = [previous](const std::vector<std::string>& a) {
            if (a.size() > 1 && a[1] == "/uninstalltunnelservice") return FakeCommandRunner::out(1, "access denied\n");
            const std::string cmd = FakeCommandRunner::join(a);
            if (cmd.rfind(systemProgram("ip") + " link show dev", 0) == 0 ||
                cmd.rfind(systemProgram("ip") + " -d link show dev", 0) == 0)
                return FakeCommandRunner::out(0, "5: Corvalin: <POINTOPOINT,UP> mtu 1420\n");
            return previous(a);
        };
    }

    // The AllowedIPs line of the tunnel's configuration file.
    std::string allowedIpsInFile() {
        std::string text = readWholeFile(wireGuardConfigDir / "Corvalin.conf");
        const std::string key = "AllowedIPs = ";
        size_t at = text.find(key);
        if (at == std::string::npos) return "<none>";
        at += key.size();
        return text.substr(at, text.find('\r', at) - at);
    }

    std::string disconnectToast() {
        const LanguageConfig& texts = parts->language;
        return json({{"data", R"({"imagePath":"","message":")" + texts.getText("vpn_terminated") + R"(","title":")" +
                                  texts.getText("vpn_disconnected") + R"("})"},
                     {"topic", kWinToastTopic}})
            .dump();
    }

    // A connected entry and a watched VPN without any agent having answered.
    void markConnected(const std::string& vpnId, const std::string& deviceType) {
        ConnectedTunnel tunnel;
        tunnel.deviceType = deviceType;
        table().beginConnect(vpnId);
        table().markConnected(vpnId, tunnel);
        testMonitor().startMonitoring(vpnId, "10.66.0.53");
    }
};

class VpnDisconnect : public VpnEnd {};
class VpnDelete : public VpnEnd {};
class VpnReconnect : public VpnEnd {};
class OutboundMode : public VpnEnd {};
class HubClose : public VpnEnd {
protected:
    // "close" on the hub, as the service registers it, ending the VPNs this
    // test's monitor watches through this test's manager.
    void registerClose() {
        token = std::make_unique<SessionToken>(database());
        closeHandler = std::make_unique<ClientCloseHandler>(
            *hub, *token,
            VpnCloseOps{[this] { return testMonitor().getActiveVpnIds(); },
                        [this](const std::string& id) { return manager().disconnectVpn(id).code == 0; }});
        closeHandler->registerTopics();
    }
    void TearDown() override {
        // No close comes in once the server stopped; the handler goes before
        // the manager and database it uses.
        if (launcher) launcher->stopAll();
        stop();
        closeHandler.reset();
        token.reset();
        VpnEnd::TearDown();
    }
    std::unique_ptr<SessionToken> token;
    std::unique_ptr<ClientCloseHandler> closeHandler;
};

std::string statusPush(const std::string& vpnId, int32_t code) {
    return json({{"data", R"({"errorCode":")" + std::to_string(code) + R"(","status":"0","vpnId":")" + vpnId + R"("})"},
                 {"topic", kStatusChangeTopic}})
        .dump();
}

}  // namespace

TEST_F(VpnDisconnect, UnknownIdIsRefusedAndARowWithoutEntryStillAsksTheAgentAndStopsTheTunnel) {
    startAgent({{"vpn-x", "ENC-X"}}, json::array());
    auto toasts = subscriber({kWinToastTopic});

    auto r = manager().disconnectVpn("vpn-none");
    EXPECT_EQ(r.code, -1100002);
    EXPECT_EQ(r.message, "VPN connection not found");
    EXPECT_TRUE(disconnectRequests().empty());
    EXPECT_EQ(uninstalls(), 0);

    r = manager().disconnectVpn("vpn-x");
    EXPECT_EQ(r.code, 0) << r.message << log.all();
    EXPECT_EQ(r.message, "success.");
    EXPECT_EQ(disconnectRequests(), std::vector<std::string>{"ENC-X"});
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_EQ(toasts->read().value_or("<none>"), disconnectToast());
    EXPECT_FALSE(entry("vpn-x"));  // no entry is made
}

TEST_F(VpnDisconnect, WithoutAnAgentTheTunnelIsStillStoppedAndTheAnswerIsSuccess) {
    ASSERT_TRUE(database().saveVpnConnection({"vpn-a", "ENC-A", "AA:00:00:00:00:01", 1700000000}));
    markConnected("vpn-a", "router");
    auto toasts = subscriber({kWinToastTopic});

    auto r = manager().disconnectVpn("vpn-a");
    EXPECT_EQ(r.code, 0) << r.message << log.all();
    EXPECT_TRUE(log.contains("No P2P process connected to handle VPN disconnect request"));
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_EQ(toasts->read().value_or("<none>"), disconnectToast());
    auto e = entry("vpn-a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, VpnStatus::Disconnected);
    EXPECT_EQ(e->deviceType, "");
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
}

// A tunnel that does not stop runs on: its VPN stays listed connected and
// watched, and the answer is the failure, without a notice.
TEST_F(VpnDisconnect, FailedTunnelStopAnswersFailureSendsNoToastAndKeepsTheVpnListedAndWatched) {
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    auto toasts = subscriber({kWinToastTopic});
    tunnelStays();

    auto r = manager().disconnectVpn("vpn-a");
    EXPECT_EQ(r.code, -1100007);
    EXPECT_EQ(r.message, "VPN disconnect failed");
    EXPECT_TRUE(log.contains("WireGuard stop failed: vpn-a"));
    EXPECT_TRUE(log.contains("Removing WireGuard tunnel Corvalin without the tunnel program"));
    EXPECT_EQ(disconnectRequests(), std::vector<std::string>{"ENC-A"});
    auto e = entry("vpn-a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, VpnStatus::Connected);
    EXPECT_EQ(e->deviceType, "router");
    EXPECT_EQ(e->wireGuardConfig.dnsServer1, "10.66.0.53");
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
    EXPECT_EQ(testMonitor().getPingAddress("vpn-a"), "10.66.0.1");
    expectNothingPending(*toasts);
}

// The tunnel program fails, but the service removes the tunnel itself: the
// disconnect succeeds.
TEST_F(VpnDisconnect, AFailingTunnelProgramLeavesTheRemovalToTheService) {
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    uninstallExits({1});
    auto r = manager().disconnectVpn("vpn-a");
    EXPECT_EQ(r.code, 0) << log.all();
    EXPECT_TRUE(log.contains("Removing WireGuard tunnel Corvalin without the tunnel program"));
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Disconnected);
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
}

// A delete removes the entry and the row once the tunnel is gone (through the
// program, or the service's own removal when the program fails); a tunnel
// that does not stop keeps both and answers the delete's failure.
TEST_F(VpnDelete, DeleteRemovesEntryAndRowOnlyOnceTheTunnelIsGone) {
    startAgent({{"vpn-ok", "ENC-OK"}, {"vpn-gone", "ENC-GONE"}, {"vpn-stuck", "ENC-STUCK"}},
               json::array({step("ENC-OK", {{"data", answer(0, vpnConfig())}}),
                            step("ENC-GONE", {{"data", answer(0, vpnConfig())}}),
                            step("ENC-STUCK", {{"data", answer(0, vpnConfig())}})}));
    auto toasts = subscriber({kWinToastTopic});
    RawDb raw(dbDir.path() / "vpn_client.db");

    struct Case {
        std::string vpnId;
        std::function<void()> fault;
        bool deleted;
    };
    const std::vector<Case> cases = {{"vpn-ok", [] {}, true},
                                     {"vpn-gone", [this] { uninstallExits({1}); }, true},
                                     {"vpn-stuck", [this] { tunnelStays(); }, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vpnId);
        ASSERT_EQ(connect(c.vpnId).code, 0) << log.all();
        ASSERT_TRUE(toasts->read());  // the connect's own toast
        c.fault();
        const size_t asked = disconnectRequests().size();

        auto r = testsupport::deleteAndWait(manager(), c.vpnId);
        EXPECT_EQ(disconnectRequests().size(), asked + 1);
        const std::string rows = raw.one("SELECT count(*) FROM vpn_connections WHERE vpn_id = '" + c.vpnId + "'");
        if (c.deleted) {
            EXPECT_EQ(r.code, 0) << r.message;
            EXPECT_EQ(r.message, "success.");
            EXPECT_EQ(toasts->read().value_or("<none>"), disconnectToast());
            EXPECT_FALSE(entry(c.vpnId));
            EXPECT_FALSE(database().findVpnConnectionByVpnId(c.vpnId));
            EXPECT_EQ(rows, "0");
            EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
        } else {
            EXPECT_EQ(r.code, -1100008);
            EXPECT_EQ(r.message, "VPN delete failed");
            ASSERT_TRUE(entry(c.vpnId));
            EXPECT_EQ(entry(c.vpnId)->status, VpnStatus::Connected);
            EXPECT_TRUE(database().findVpnConnectionByVpnId(c.vpnId));
            EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{c.vpnId});
        }
        expectNothingPending(*toasts);
    }
    EXPECT_EQ(testsupport::deleteAndWait(manager(), "vpn-ok").code, -1100002);
}

// Only the VPN that owns the tunnel takes it down: ending another site leaves
// the connected one up, listed, watched and without a disconnect notice; the
// agent is still told to end the other site's session.
TEST_F(VpnDelete, DisconnectOrDeleteOfAnotherSiteLeavesTheConnectedTunnelUp) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}, {"vpn-c", "ENC-C"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    auto toasts = subscriber({kWinToastTopic});

    struct Case {
        std::string vpnId;
        std::string encryptInfo;
        std::function<OperationResponse<void>(const std::string&)> end;
    };
    const std::vector<Case> cases = {
        {"vpn-b", "ENC-B", [this](const std::string& id) { return manager().disconnectVpn(id); }},
        {"vpn-c", "ENC-C", [this](const std::string& id) { return testsupport::deleteAndWait(manager(), id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vpnId);
        auto r = c.end(c.vpnId);
        EXPECT_EQ(r.code, 0) << r.message << log.all();
        EXPECT_EQ(disconnectRequests().back(), c.encryptInfo);
        EXPECT_TRUE(log.contains("The tunnel belongs to another VPN and stays up: " + c.vpnId));
        EXPECT_EQ(uninstalls(), 0);
        expectNothingPending(*toasts);
        EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);
        EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
    }
    EXPECT_FALSE(database().findVpnConnectionByVpnId("vpn-c"));
    EXPECT_TRUE(database().findVpnConnectionByVpnId("vpn-b"));

    // Its own disconnect still stops it.
    ASSERT_EQ(manager().disconnectVpn("vpn-a").code, 0);
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_EQ(toasts->read().value_or("<none>"), disconnectToast());
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
}

// A disconnect or delete that the full queue refuses has changed nothing: the
// entry still says connected, the tunnel runs, the monitor watches it, the
// agent was not told and the row is kept. Once there is room, the same
// disconnect ends the tunnel.
TEST_F(VpnDelete, ADisconnectOrDeleteRefusedByAFullQueueChangesNothing) {
    // vpn-b's disconnects wait 5 s for the agent's answer: they hold the queue.
    for (const auto& [id, enc] : {std::pair{"vpn-a", "ENC-A"}, std::pair{"vpn-b", "ENC-B"}})
        ASSERT_TRUE(database().saveVpnConnection({id, enc, "AA:00:00:00:00:01", 1700000000}));
    agent->writeScenario(json({{"connect", json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})})},
                               {"disconnect", json::array({step("ENC-B", {{"data", answer(0)}, {"delayMs", 5000}})})}})
                             .dump());
    launcher->start(app->port());
    ASSERT_TRUE(eventually([&] { return journalLines("message " + kSuccess).size() == 2; })) << agent->journalText();
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();

    std::atomic<int> held{0};
    const int holding = static_cast<int>(VpnOptions{}.queueLimit) + 1;  // one runs, the others wait: the limit
    const size_t before = disconnectRequests().size();
    manager().disconnectVpnAsync("vpn-b", [&](OperationResponse<void>) { ++held; });
    // The first runs (the agent has its request) before the rest fill the waiting places.
    ASSERT_TRUE(eventually([&] { return disconnectRequests().size() > before; })) << log.all();
    for (int i = 1; i < holding; ++i) manager().disconnectVpnAsync("vpn-b", [&](OperationResponse<void>) { ++held; });
    const size_t asked = disconnectRequests().size();

    struct Case {
        const char* name;
        std::function<void(VpnWebService::Done)> end;
    };
    const Case cases[] = {
        {"disconnect", [this](VpnWebService::Done d) { manager().disconnectVpnAsync("vpn-a", std::move(d)); }},
        {"delete", [this](VpnWebService::Done d) { manager().deleteVpnAsync("vpn-a", std::move(d)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OperationResponse<void>> answered;
        c.end([&](OperationResponse<void> r) { answered = r; });
        ASSERT_TRUE(answered);  // at once, on this thread
        EXPECT_EQ(answered->code, ErrorCode::RESOURCE_BUSY.code);
        EXPECT_TRUE(log.contains(std::string("Tunnel change refused, too many wait or the service is stopping: ") +
                                 c.name + " vpn-a"));
        EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);
        EXPECT_EQ(entry("vpn-a")->deviceType, "router");
        EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
        EXPECT_TRUE(database().findVpnConnectionByVpnId("vpn-a"));
        EXPECT_EQ(uninstalls(), 0);
    }
    EXPECT_FALSE(log.contains("Disconnecting VPN: vpn-a"));
    EXPECT_FALSE(log.contains("Deleting VPN: vpn-a"));
    ASSERT_TRUE(changesDone());
    EXPECT_EQ(held.load(), holding);
    const auto requests = disconnectRequests();
    EXPECT_EQ(std::count(requests.begin() + static_cast<long>(asked), requests.end(), "ENC-A"), 0);
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);  // vpn-b's disconnects left it alone
    EXPECT_EQ(uninstalls(), 0);

    ASSERT_EQ(manager().disconnectVpn("vpn-a").code, 0) << log.all();
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Disconnected);
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_EQ(disconnectRequests().back(), "ENC-A");
}

TEST_F(VpnReconnect, StalledTunnelWithoutAnAgentPushesTheFailureOnceAndStaysDisconnected) {
    ASSERT_TRUE(database().saveVpnConnection({"vpn-a", "ENC-A", "AA:00:00:00:00:01", 1700000000}));
    markConnected("vpn-a", "router");
    auto pushes = subscriber({kStatusChangeTopic});
    useManagersCallback();

    testMonitor().monitorTick();  // the stall limit is 0: lost at once
    ASSERT_TRUE(changesDone());
    EXPECT_TRUE(log.contains("Handling auto reconnect for VPN: vpn-a")) << log.all();
    EXPECT_TRUE(log.contains("Auto reconnect failed for VPN: vpn-a, error: Failed to establish the P2P connection."));
    EXPECT_EQ(uninstalls(), 1);  // the tunnel is stopped first
    EXPECT_EQ(pushes->read().value_or("<none>"), statusPush("vpn-a", -1100016));
    expectNothingPending(*pushes);
    auto e = entry("vpn-a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, VpnStatus::Disconnected);
    EXPECT_EQ(e->lastErrorCode, -1100016);
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
    EXPECT_TRUE(log.contains("Reset reconnect status for VPN: vpn-a"));
}

TEST_F(VpnReconnect, StalledTunnelIsConnectedAgainWithItsDeviceTypeAndWatchedAgain) {
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a", "camera").code, 0) << log.all();
    auto pushes = subscriber({kStatusChangeTopic});
    useManagersCallback();

    testMonitor().monitorTick();
    ASSERT_TRUE(changesDone());
    EXPECT_TRUE(log.contains("Auto reconnect successful for VPN: vpn-a")) << log.all();
    auto requests = connectRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["deviceType"], "camera");
    EXPECT_TRUE(disconnectRequests().empty());  // the agent is not told
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_EQ(installs(), 2);
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
    expectNothingPending(*pushes);

    // No longer marked as reconnecting: the next tick finds it lost again.
    testMonitor().monitorTick();
    ASSERT_TRUE(changesDone());
    EXPECT_EQ(connectRequests().size(), 3u);
}

TEST_F(OutboundMode, OnlyTheTwoExactModesAreAcceptedAndAModeIsStoredWhileNothingIsConnected) {
    auto r = manager().getOutboundMode();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, "pac");  // a new client row holds "pac"

    for (const std::string mode : {"PAC", "Global", "", "global "}) {
        SCOPED_TRACE(mode);
        auto set = testsupport::setModeAndWait(manager(), mode);
        EXPECT_EQ(set.code, -1100009);
        EXPECT_EQ(set.message, "Invalid outbound mode");
        EXPECT_EQ(manager().getOutboundMode().data, "pac");
    }

    // Nothing connected: stored only, no tunnel command; the next connect reads it.
    auto set = testsupport::setModeAndWait(manager(), "global");
    EXPECT_EQ(set.code, 0);
    EXPECT_EQ(set.message, "success.");
    EXPECT_EQ(manager().getOutboundMode().data, "global");
    {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        EXPECT_TRUE(fake.commands.empty());
    }
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    EXPECT_EQ(entry("vpn-a")->wireGuardConfig.outboundMode, "global");
    EXPECT_EQ(allowedIpsInFile(), kFullTunnelAllowedIps);

    // The mode is held in memory: a change behind the service's back is seen
    // at its next start only.
    RawDb(dbDir.path() / "vpn_client.db").exec("UPDATE client_info SET outbound_mode = 'pac'");
    EXPECT_EQ(manager().getOutboundMode().data, "global");
}

// Changes asked from many threads at once are stored together: each is
// answered, and the file holds the mode memory shows, after each round.
TEST_F(OutboundMode, ChangesAskedAtOnceAreAllAnsweredAndTheFileHoldsWhatMemoryShows) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                if (testsupport::setModeAndWait(manager(), (t + round) % 2 ? "global" : "pac").code != 0) ++failed;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0);
        const std::string shown = manager().getOutboundMode().data;
        EXPECT_EQ(RawDb(database().file()).one("SELECT outbound_mode FROM client_info ORDER BY id LIMIT 1"),
                  shown);
    }
    // One change alone is stored as asked.
    for (const std::string mode : {"global", "pac"}) {
        ASSERT_EQ(testsupport::setModeAndWait(manager(), mode).code, 0);
        EXPECT_EQ(manager().getOutboundMode().data, mode);
        EXPECT_EQ(RawDb(database().file()).one("SELECT outbound_mode FROM client_info ORDER BY id LIMIT 1"),
                  mode);
    }
}

TEST_F(OutboundMode, ChangeRestartsOnlyTheConnectedTunnelWithTheModesAllowedIps) {
    json noAllowed = vpnConfig();
    noAllowed["wgConfig"]["wgPeer"][0]["allowedIpList"] = json::array();
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-n", "ENC-N"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}}),
                            step("ENC-N", {{"data", answer(0, noAllowed)}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    auto toasts = subscriber({kWinToastTopic});

    struct Case {
        std::string mode;
        std::string allowedIps;
    };
    // The list as the file writes it, ", " between items.
    const std::vector<Case> cases = {{"global", kFullTunnelAllowedIps}, {"pac", "10.8.0.0/24, 192.168.5.0/24"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const int uninstalled = uninstalls(), installed = installs();
        EXPECT_EQ(testsupport::setModeAndWait(manager(), c.mode).code, 0);
        EXPECT_EQ(uninstalls(), uninstalled + 1);
        EXPECT_EQ(installs(), installed + 1);
        EXPECT_EQ(allowedIpsInFile(), c.allowedIps);
        EXPECT_TRUE(log.contains("Reconnecting VPN for mode change: vpn-a"));
        EXPECT_EQ(entry("vpn-a")->wireGuardConfig.outboundMode, "pac");  // the record of its own connect
    }
    // Only the tunnel: the agent is not asked, the monitor keeps watching, no
    // toast.
    EXPECT_EQ(connectRequests().size(), 1u);
    EXPECT_TRUE(disconnectRequests().empty());
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
    expectNothingPending(*toasts);
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);

    // A first peer without allowed addresses: "pac" keeps the full tunnel.
    ASSERT_EQ(connect("vpn-n").code, 0) << log.all();
    ASSERT_EQ(testsupport::setModeAndWait(manager(), "global").code, 0);
    ASSERT_EQ(testsupport::setModeAndWait(manager(), "pac").code, 0);
    EXPECT_TRUE(log.contains("Reconnecting VPN for mode change: vpn-n"));
    EXPECT_EQ(allowedIpsInFile(), kFullTunnelAllowedIps);
    // The restarted record itself holds the full-tunnel text, not an empty one
    // that the file writer would widen.
    const std::string all = log.all();
    const std::string prefix = "Connecting WireGuard VPN: Corvalin, config: ";
    const size_t line = all.rfind(prefix);
    ASSERT_NE(line, std::string::npos) << all;
    const size_t from = line + prefix.size();
    json shown = json::parse(all.substr(from, all.find('\n', from) - from));
    EXPECT_EQ(shown["allowedIPs"], kFullTunnelAllowedIps);
    EXPECT_EQ(shown["outboundMode"], "pac");
}

TEST_F(OutboundMode, FailedRestartAnswersStartFailureKeepsTheModeAndLeavesNothingOfTheVpn) {
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        auto previous = fake.answer;
        fake.answer = [previous](const std::vector<std::string>& a) {
            if (a.size() > 1 && a[1] == "/installtunnelservice") return FakeCommandRunner::out(1, "failed\n");
            return previous(a);
        };
    }

    auto r = testsupport::setModeAndWait(manager(), "global");
    EXPECT_EQ(r.code, -1100004);
    EXPECT_EQ(r.message, "WireGuard start failed");
    EXPECT_TRUE(log.contains("Failed to reconnect VPN: vpn-a"));
    EXPECT_EQ(manager().getOutboundMode().data, "global");
    auto e = entry("vpn-a");
    EXPECT_EQ(e->status, VpnStatus::Disconnected);
    EXPECT_EQ(e->lastErrorCode, -1100004);
    EXPECT_EQ(e->wireGuardConfig.privateKey, "");
    // Nothing of it stays: no watch, and what the failed start left is removed.
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
    EXPECT_EQ(uninstalls(), 2);
}

// A mode change asked while a connect switches from A to B (A's tunnel being
// stopped, slowly) waits for the switch: B then fails, and no tunnel is left up
// that the list does not show.
TEST_F(OutboundMode, AChangeDuringAFailingSwitchLeavesNoTunnelTheListDoesNotShow) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}}),
                            step("ENC-B", {{"data", answer(-1000001)}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    std::promise<void> stopping;
    auto stoppingNow = stopping.get_future().share();
    {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        auto previous = fake.answer;
        auto once = std::make_shared<std::once_flag>();
        auto signal = std::make_shared<std::promise<void>>(std::move(stopping));
        fake.answer = [previous, once, signal](const std::vector<std::string>& a) {
            if (a.size() > 1 && a[1] == "/uninstalltunnelservice") {
                std::call_once(*once, [&] { signal->set_value(); });
                std::this_thread::sleep_for(300ms);  // a slow tunnel stop
            }
            return previous(a);
        };
    }
    auto switching = std::async(std::launch::async, [this] { return connect("vpn-b"); });
    ASSERT_EQ(stoppingNow.wait_for(10s), std::future_status::ready);
    auto mode = testsupport::setModeAndWait(manager(), "pac");
    EXPECT_EQ(mode.code, 0);
    EXPECT_EQ(switching.get().code, -1100016);

    for (const auto& e : table().entries()) EXPECT_NE(e.status, VpnStatus::Connected) << e.vpnId;
    // The last tunnel command is a removal: nothing was started after it.
    std::string last;
    {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        for (const auto& c : fake.commands)
            if (c.find("/installtunnelservice") != std::string::npos || c.find("/uninstalltunnelservice") != std::string::npos)
                last = c;
    }
    EXPECT_NE(last.find("/uninstalltunnelservice"), std::string::npos) << last;
    EXPECT_FALSE(log.contains("Reconnecting VPN for mode change: vpn-a")) << log.all();
    EXPECT_EQ(manager().getOutboundMode().data, "pac");
}

// One I/O thread serves both the asking connection and the agent's: "close"
// must not hold that thread while it waits for the agent's answer.
TEST_F(HubClose, AnAgentOnTheAskingConnectionsThreadIsStillAnswered) {
    stop();
    concurrency = 2;
    serve();
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    registerClose();

    auto c = open();
    c->sendText(kClose);
    // The client gives up after 5 s, well before the agent wait of 20 s.
    EXPECT_EQ(c->read().value_or("<none>"), kClosed) << log.all();
    EXPECT_EQ(disconnectRequests(), std::vector<std::string>{"ENC-A"});
    EXPECT_TRUE(log.contains("Received P2P disconnect response")) << log.all();
    EXPECT_EQ(uninstalls(), 1);
}

TEST_F(HubClose, CloseDisconnectsEveryWatchedVpnInTheMonitorsOrderAndRenewsTheToken) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    testMonitor().startMonitoring("vpn-b", "");  // watched, never connected here
    const auto ids = testMonitor().getActiveVpnIds();
    ASSERT_EQ(ids.size(), 2u);
    registerClose();
    const std::string old = token->renew();

    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kClosed) << log.all();
    std::vector<std::string> expected;
    for (const auto& id : ids) expected.push_back(id == "vpn-a" ? "ENC-A" : "ENC-B");
    EXPECT_EQ(disconnectRequests(), expected);
    // vpn-b first: vpn-a still owns the tunnel, so only vpn-a's turn stops it.
    EXPECT_EQ(uninstalls(), ids[0] == "vpn-a" ? 2 : 1);
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Disconnected);

    const std::string renewed = token->current();
    EXPECT_NE(renewed, old);
    EXPECT_EQ(renewed.size(), kSessionTokenLength);
    auto stored = database().getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, renewed);
}

TEST_F(HubClose, AFailedTunnelStopStillTriesTheOthersRenewsTheTokenAndIsReported) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    testMonitor().startMonitoring("vpn-b", "");
    registerClose();
    const std::string old = token->renew();
    tunnelStays();  // vpn-a's stop fails: its tunnel runs on

    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kCloseFailed) << log.all();
    // vpn-a's own stop fails and keeps it listed; vpn-b's turn, before or
    // after, leaves vpn-a's tunnel alone.
    EXPECT_TRUE(log.contains("WireGuard stop failed: vpn-a"));
    EXPECT_EQ(disconnectRequests().size(), 2u);
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_TRUE(log.contains("The tunnel belongs to another VPN and stays up: vpn-b"));
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});

    const std::string renewed = token->current();
    EXPECT_NE(renewed, old);
    auto stored = database().getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, renewed);
    // The hub writes this line once the answer is on its way.
    EXPECT_TRUE(eventually([&] { return log.contains("Close response sent: " + kCloseFailed); })) << log.all();
}
