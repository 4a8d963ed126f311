// Connect: the tunnel start, the entry, the answers' mapping and the STUN host.
#include "VpnManagerFixture.h"

using namespace vpntest;

TEST_F(VpnManager, ConnectStartsTheTunnelRecordsTheEntryAndConnectsTheConnectedOneAgain) {
    startAgent({{"vpn-a", "ENC-A"}},
               json::array({step("ENC-A", {{"data", answer(0, withModels(vpnConfig()))}, {"delayMs", 300}})}));
    auto toasts = subscriber({kWinToastTopic});

    VpnConnectTiming timing;
    auto r = testsupport::connectAndWait(manager(), "vpn-a", "router", timing);
    ASSERT_EQ(r.code, 0) << r.message << log.all();
    EXPECT_EQ(r.data.serverIp, "192.168.5.1");
    EXPECT_EQ(r.data.deviceName, "Office");
    EXPECT_EQ(r.data.version, "2.1");
    ASSERT_TRUE(r.data.accessResource);
    EXPECT_EQ(timing.p2pInfos, (json{{"stage", 9}}));
    EXPECT_GT(timing.wireguardConfigTime, 0);
    EXPECT_GE(timing.wireguardConnectTime, timing.wireguardConfigTime);

    // The request: the stored credentials, the default STUN host of the settings.
    auto requests = connectRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["clientId"], "CLIENT-1");
    EXPECT_EQ(requests[0]["encryptInfo"], "ENC-A");
    EXPECT_EQ(requests[0]["stunUrl"], "stun.ardenta.example");
    EXPECT_EQ(requests[0]["deviceType"], "router");

    // A new client row holds "pac": the first peer's two ranges, one comma, no blank.
    auto e = entry("vpn-a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, VpnStatus::Connected);
    EXPECT_EQ(e->allowedIpText, "10.8.0.0/24,192.168.5.0/24");
    EXPECT_EQ(e->wireGuardConfig.allowedIPs, "10.8.0.0/24,192.168.5.0/24");
    EXPECT_EQ(e->wireGuardConfig.outboundMode, "pac");
    EXPECT_EQ(e->wireGuardConfig.listenPort, 51820);
    EXPECT_EQ(e->wireGuardConfig.endPointAddress, "198.51.100.7");
    EXPECT_EQ(e->wireGuardConfig.dnsServer1, "10.66.0.53");
    EXPECT_EQ(e->wireGuardConfig.dnsServer2, "");
    EXPECT_EQ(e->deviceType, "router");
    EXPECT_EQ(e->lastErrorCode, 0);
    EXPECT_GT(e->connectedAt, 0);
    EXPECT_TRUE(fs::exists(wireGuardConfigDir / "Corvalin.conf"));
    EXPECT_EQ(installs(), 1);
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
    EXPECT_EQ(testMonitor().getPingAddress("vpn-a"), "10.66.0.1");
    EXPECT_EQ(toasts->read().value_or("<none>"),
              json({{"data", R"({"imagePath":"","message":")" + parts->language.getText("vpn_established") +
                                 R"(","title":")" + parts->language.getText("vpn_connected") + R"("})"},
                    {"topic", kWinToastTopic}})
                  .dump());
    // Both devices have a model; the preload runs on the icon service's pool.
    EXPECT_TRUE(eventually([&] { return log.contains("[RESOURCE ICON] ensureIcons done, requested=2"); })) << log.all();

    // Connected again: its own tunnel and watch stopped first, 2 while asking,
    // then 1 with a new time and watched again.
    {
        ConnectedTunnel earlier;
        earlier.accessResource = e->accessResource;
        earlier.config = e->wireGuardConfig;
        earlier.allowedIpText = e->allowedIpText;
        earlier.deviceType = e->deviceType;
        earlier.connectedAt = 1;
        table().markConnected("vpn-a", earlier);
    }
    auto again = std::async(std::launch::async, [&] { return connect("vpn-a"); });
    EXPECT_TRUE(eventually([&] { return entry("vpn-a")->status == VpnStatus::Connecting; }));
    ASSERT_EQ(again.get().code, 0);
    e = entry("vpn-a");
    EXPECT_EQ(e->status, VpnStatus::Connected);
    EXPECT_GT(e->connectedAt, 1);
    EXPECT_EQ(uninstalls(), 1);
    EXPECT_TRUE(log.contains("Disconnecting existing VPN: vpn-a"));
    EXPECT_TRUE(log.contains("Stopping speed monitoring for VPN: vpn-a"));
    EXPECT_EQ(installs(), 2);
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-a"});
    // Its preload ends before the test does, not while the program exits.
    EXPECT_TRUE(eventually([&] { return log.count("[RESOURCE ICON] ensureIcons done, requested=2") == 2; }));

    // A failed connect clears what the tunnel had, but keeps the device's name and type.
    ASSERT_TRUE(database().deleteVpnConnection("vpn-a"));
    EXPECT_EQ(connect("vpn-a", "nas").code, -1100002);
    e = entry("vpn-a");
    EXPECT_EQ(e->status, VpnStatus::Disconnected);
    EXPECT_EQ(e->lastErrorCode, -1100002);
    EXPECT_EQ(e->deviceName, "Office");
    EXPECT_EQ(e->deviceType, "router");
    EXPECT_FALSE(e->accessResource);
    EXPECT_EQ(e->version, "");
    EXPECT_EQ(e->serverIp, "");
    EXPECT_EQ(e->allowedIpText, "");
    EXPECT_EQ(e->wireGuardConfig.privateKey, "");
    EXPECT_EQ(e->connectedAt, 0);
}

TEST_F(VpnManager, ConnectWhileAnotherIsConnectedTearsThatOneDownBeforeReadingCredentials) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}}),
                            step("ENC-B", {{"data", answer(-1000001)}})}));
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    const size_t credentialReadsBefore = log.count("Client info found");

    auto r = connect("vpn-b");
    EXPECT_EQ(r.code, -1100016);
    EXPECT_EQ(r.message, "Failed to establish the P2P connection.");
    EXPECT_EQ(uninstalls(), 1);
    // The teardown comes before the second connect reads the credentials.
    const std::string all = log.all();
    size_t teardown = all.find("Disconnecting existing VPN: vpn-a");
    ASSERT_NE(teardown, std::string::npos) << all;
    size_t reads = 0, pos = 0;
    while (reads <= credentialReadsBefore && (pos = all.find("Client info found", pos)) != std::string::npos) {
        ++reads;
        if (reads <= credentialReadsBefore) ++pos;
    }
    EXPECT_LT(teardown, pos);

    // Nothing is connected: the old entry was reset, the new one failed.
    auto a = entry("vpn-a");
    EXPECT_EQ(a->status, VpnStatus::Disconnected);
    EXPECT_EQ(a->deviceType, "");
    EXPECT_EQ(a->deviceName, "Office");  // kept by the reset
    EXPECT_EQ(entry("vpn-b")->status, VpnStatus::Disconnected);
    EXPECT_EQ(entry("vpn-b")->lastErrorCode, -1100016);
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
}

TEST_F(VpnManager, FailedAnswersAreMappedAndRecorded) {
    const json offline = {{"errorCode", -52207}, {"msg", "Device is offline"}};
    startAgent({{"vpn-pass", "ENC-PASS"},
                {"vpn-timeout", "ENC-TIMEOUT"},
                {"vpn-other", "ENC-OTHER"},
                {"vpn-2028", "ENC-2028"},
                {"vpn-noconf", "ENC-NOCONF"},
                {"vpn-501007", "ENC-501007"}},
               json::array({step("ENC-PASS", {{"data", answer(-1, std::nullopt, offline)}}),
                            step("ENC-TIMEOUT", {{"data", answer(-1000002)}}),
                            step("ENC-OTHER", {{"data", answer(-1000003)}}),
                            step("ENC-2028", {{"data", answer(-2028)}}),
                            step("ENC-NOCONF", {{"data", answer(0)}}),
                            // -501007 without a new encryptInfo passes as it stands.
                            step("ENC-501007", {{"data", answer(-501007)}})}));
    auto pushes = subscriber({kStatusChangeTopic});

    struct Case {
        std::string vpnId;
        int32_t code;
        std::string message;
        size_t requests;
        bool pushed;
    };
    const std::vector<Case> cases = {
        {"vpn-pass", -52207, "Device is offline", 1, false},
        {"vpn-timeout", -1100017, "The P2P connection has timed out.", 1, false},
        {"vpn-other", -1100016, "Failed to establish the P2P connection.", 1, false},
        {"vpn-2028", -1100016, "Failed to establish the P2P connection.", 2, true},
        {"vpn-noconf", -1100005, "No WireGuard config received", 1, false},
        {"vpn-501007", -501007, "", 1, false},
        {"vpn-unknown", -1100002, "VPN connection not found", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vpnId);
        const size_t before = connectRequests().size();
        auto r = connect(c.vpnId);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.data.accessResource);
        EXPECT_EQ(connectRequests().size() - before, c.requests);
        auto e = entry(c.vpnId);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, VpnStatus::Disconnected);
        EXPECT_EQ(e->lastErrorCode, c.code);
        if (c.pushed) {
            EXPECT_EQ(pushes->read().value_or("<none>"),
                      json({{"data", R"({"errorCode":"-1100016","status":"0","vpnId":"vpn-2028"})"},
                            {"topic", kStatusChangeTopic}})
                          .dump());
        }
        // No (further) push: the next message is the answer to a connect.
        expectNothingPending(*pushes);
    }
    EXPECT_EQ(installs(), 0);
}

TEST_F(VpnManager, NewEncryptInfoIsStoredBeforeTheRetryAndKeptWhenTheRetryGetsNoAnswer) {
    const json rotate = {{"errorCode", -501007}, {"msg", "key changed"}, {"result", {{"encryptInfo", "ENC-NEW"}}}};
    startAgent({{"vpn-r", "ENC-OLD"}}, json::array({step("ENC-OLD", {{"data", answer(-1, std::nullopt, rotate)}}),
                                                    step("ENC-NEW", {{"silent", true}})}));
    usePeerWait(3s);
    auto pushes = subscriber({kStatusChangeTopic});

    auto pending = std::async(std::launch::async, [&] { return connect("vpn-r"); });
    ASSERT_TRUE(eventually([&] { return connectRequests().size() == 2; }));
    // The retry is still waiting, and the new value is already stored.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(database().findVpnConnectionByVpnId("vpn-r")->encryptInfo, "ENC-NEW");
    EXPECT_EQ(connectRequests()[1]["encryptInfo"], "ENC-NEW");

    auto r = pending.get();
    EXPECT_EQ(r.code, -1100016);
    EXPECT_EQ(r.message, "Retry connection failed");
    EXPECT_EQ(database().findVpnConnectionByVpnId("vpn-r")->encryptInfo, "ENC-NEW");
    EXPECT_EQ(entry("vpn-r")->lastErrorCode, -1100016);
    EXPECT_EQ(pushes->read().value_or("<none>"),
              json({{"data", R"({"errorCode":"-1100016","status":"0","vpnId":"vpn-r"})"}, {"topic", kStatusChangeTopic}})
                  .dump());
    expectNothingPending(*pushes);
}

TEST_F(VpnManager, OnlyTheSecondDnsServerAndNoPeerKeepTheDefaults) {
    json dns2 = vpnConfig();  // its devices have no model: nothing to preload
    dns2["wgConfig"]["wgInterface"] = {{"address", "10.8.0.2/32"}, {"privateKey", kPriv}, {"dnsServer2", "10.66.0.54"}};
    json noPeer = vpnConfig();
    noPeer["wgConfig"]["wgPeer"] = json::array();
    startAgent({{"vpn-d", "ENC-D"}, {"vpn-n", "ENC-N"}},
               json::array({step("ENC-D", {{"data", answer(0, dns2)}}), step("ENC-N", {{"data", answer(0, noPeer)}})}));

    // One server given: the other stays empty, no fallback; the monitor pings nothing.
    ASSERT_EQ(connect("vpn-d").code, 0) << log.all();
    auto e = entry("vpn-d");
    EXPECT_EQ(e->wireGuardConfig.dnsServer1, "");
    EXPECT_EQ(e->wireGuardConfig.dnsServer2, "10.66.0.54");
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{"vpn-d"});
    EXPECT_EQ(testMonitor().getPingAddress("vpn-d"), "");

    // No peer: the record's defaults, and the stored mode ("pac") is not read.
    // Without a peer key the record cannot make a tunnel: refused, not connected.
    const size_t modeReads = log.count("Outbound mode retrieved");
    auto r = connect("vpn-n");
    EXPECT_EQ(r.code, -1100004);
    EXPECT_EQ(log.count("Outbound mode retrieved"), modeReads);
    const std::string all = log.all();
    const size_t line = all.rfind("Connecting WireGuard VPN: Corvalin, config: ");
    ASSERT_NE(line, std::string::npos) << all;
    json shown = json::parse(all.substr(line + 44, all.find('\n', line) - line - 44));
    EXPECT_EQ(shown["allowedIPs"], "0.0.0.0/0");
    EXPECT_EQ(shown["outboundMode"], "global");
    EXPECT_EQ(shown["publicKey"], "");
    EXPECT_EQ(shown["keepAlive"], 0);
    EXPECT_EQ(shown["dnsServer1"], "10.66.0.53");
    EXPECT_EQ(entry("vpn-n")->status, VpnStatus::Disconnected);
    EXPECT_EQ(entry("vpn-d")->status, VpnStatus::Disconnected);

    // No preload for devices without a model: connects queue theirs before they return.
    EXPECT_EQ(preloads, 0);
}

TEST_F(VpnManager, InjectionInAnyConfigurationFieldIsRefusedAndNothingIsWritten) {
    const std::string evil = "\nPostUp = touch /tmp/quon-injected";
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"privateKey", [&](json& c) { c["wgConfig"]["wgInterface"]["privateKey"] = kPriv + evil; }},
        {"address", [&](json& c) { c["wgConfig"]["wgInterface"]["address"] = "10.8.0.2/32" + evil; }},
        {"dnsServer1", [&](json& c) { c["wgConfig"]["wgInterface"]["dnsServer1"] = "10.66.0.53" + evil; }},
        {"dnsServer2", [&](json& c) { c["wgConfig"]["wgInterface"]["dnsServer2"] = "10.66.0.54" + evil; }},
        {"publicKey", [&](json& c) { c["wgConfig"]["wgPeer"][0]["publicKey"] = kPub + evil; }},
        {"allowedIpList", [&](json& c) { c["wgConfig"]["wgPeer"][0]["allowedIpList"][1] = "192.168.5.0/24" + evil; }},
    };
    std::vector<std::pair<std::string, std::string>> vpns;
    json steps = json::array();
    for (const auto& [field, change] : cases) {
        json config = vpnConfig();
        change(config);
        vpns.emplace_back("vpn-" + field, "ENC-" + field);
        steps.push_back(step("ENC-" + field, {{"data", answer(0, config)}}));
    }
    // The punched endpoint comes from the agent's own fields.
    json punched = answer(0, vpnConfig());
    punched["punchResult"]["endPointAddress"] = "198.51.100.7" + evil;
    vpns.emplace_back("vpn-endPointAddress", "ENC-endPointAddress");
    steps.push_back(step("ENC-endPointAddress", {{"data", punched}}));
    startAgent(vpns, steps);

    for (const auto& [id, enc] : vpns) {
        SCOPED_TRACE(id);
        auto r = connect(id);
        EXPECT_EQ(r.code, -1100004);
        EXPECT_EQ(r.message, "WireGuard start failed");
        EXPECT_EQ(entry(id)->status, VpnStatus::Disconnected);
        EXPECT_EQ(entry(id)->lastErrorCode, -1100004);
    }
    EXPECT_FALSE(fs::exists(wireGuardConfigDir / "Corvalin.conf"));
    EXPECT_EQ(installs(), 0);
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
}

TEST_F(VpnManager, StunHostIsTheDefaultUntilTheDelayedFetchHasAnswered) {
    startAgent({{"vpn-s", "ENC-S"}}, json::array());
    EXPECT_EQ(connect("vpn-s").code, -1100005);
    EXPECT_EQ(connectRequests().back()["stunUrl"], "stun.ardenta.example");
    EXPECT_EQ(cloud.count("http stun"), 0);

    // A manager whose source has no delay: the fetch queued when it was made
    // asks the cloud at once.
    parts->rebuild([](VpnTestOptions& o) { o.stunFetchDelay = 0ms; });
    parts->vpn().ensureStarted();
    ASSERT_TRUE(cloud.waitFor("http stun", 20s)) << cloud.errors();
    ASSERT_TRUE(eventually([&] { return log.contains("[CLOUD RES OK] : "); })) << log.all();
    // The host is stored right after that line.
    for (int i = 0; i < 50 && connectRequests().back()["stunUrl"] != kStunHost; ++i) static_cast<void>(connect("vpn-s"));
    EXPECT_EQ(connectRequests().back()["stunUrl"], kStunHost);
    EXPECT_FALSE(cloud.waitFor("refused ", 0ms));
}

// Connects change the one tunnel one after the other: the second waits for the
// first and then takes the tunnel over. Only the VPN that ends connected is
// watched, a stale watch included, so nothing comes back after its Disconnect.
TEST_F(VpnManager, TwoConnectsAtOnceEndWithOneConnectedOnlyItWatchedAndNoReconnectAfterDisconnect) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}, {"delayMs", 300}}),
                            step("ENC-B", {{"data", answer(0, vpnConfig())}, {"delayMs", 300}})}));
    testMonitor().startMonitoring("vpn-stale", "");  // watched, never connected

    auto a = std::async(std::launch::async, [&] { return connect("vpn-a"); });
    auto b = std::async(std::launch::async, [&] { return connect("vpn-b"); });
    EXPECT_EQ(a.get().code, 0) << log.all();
    EXPECT_EQ(b.get().code, 0) << log.all();

    const std::string all = log.all();
    const bool aFirst = all.find("Connecting VPN: vpn-a") < all.find("Connecting VPN: vpn-b");
    const std::string first = aFirst ? "vpn-a" : "vpn-b", second = aFirst ? "vpn-b" : "vpn-a";
    // The second began only once the first had ended, and then took the tunnel over.
    EXPECT_LT(all.find("VPN connected successfully: " + first), all.find("Connecting VPN: " + second)) << all;
    EXPECT_TRUE(log.contains("Disconnecting existing VPN: " + first));
    EXPECT_EQ(entry(first)->status, VpnStatus::Disconnected);
    EXPECT_EQ(entry(second)->status, VpnStatus::Connected);
    EXPECT_EQ(testMonitor().getActiveVpnIds(), std::vector<std::string>{second});

    ASSERT_EQ(manager().disconnectVpn(second).code, 0) << log.all();
    EXPECT_TRUE(testMonitor().getActiveVpnIds().empty());
    testMonitor().setDisconnectionCallback(
        [this](const std::string& id) { manager().handleAutoReconnect(id); });
    testMonitor().monitorTick();  // every watched tunnel would count as lost
    EXPECT_FALSE(log.contains("Handling auto reconnect")) << log.all();
    EXPECT_EQ(connectRequests().size(), 2u);
    EXPECT_EQ(entry(first)->status, VpnStatus::Disconnected);
    EXPECT_EQ(entry(second)->status, VpnStatus::Disconnected);
}

// Route connects and disconnects on two threads race the monitor's own
// reconnections, which run with its lock held: nothing waits on anything for
// good, and at the end at most one VPN is connected and only it is watched.
TEST_F(VpnManager, ConnectsDisconnectsAndReconnectionsAtOnceLeaveOneOwnerOfTheTunnel) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}}),
                            step("ENC-B", {{"data", answer(0, vpnConfig())}})}));
    makeManager({0ms});
    ASSERT_EQ(connect("vpn-a").code, 0);
    std::atomic<int> reconnects{0};
    testMonitor().setDisconnectionCallback([&](const std::string& id) {
        manager().handleAutoReconnect(id);
        ++reconnects;
    });

    std::atomic<bool> done{false};
    std::thread monitorThread([&] {
        while (!done) testMonitor().monitorTick();
    });
    std::thread connects([&] {
        for (int i = 0; i < 6; ++i) static_cast<void>(connect(i % 2 ? "vpn-a" : "vpn-b"));
    });
    std::thread disconnects([&] {
        for (int i = 0; i < 3; ++i) static_cast<void>(manager().disconnectVpn(i % 2 ? "vpn-a" : "vpn-b"));
    });
    connects.join();
    disconnects.join();
    EXPECT_TRUE(eventually([&] { return reconnects > 0; }));
    done = true;
    monitorThread.join();
    testMonitor().setDisconnectionCallback({});
    // The reconnections queued meanwhile have run.
    EXPECT_TRUE(testsupport::changesDone(manager()));

    std::vector<std::string> connected;
    for (const auto& s : table().entries())
        if (s.status == VpnStatus::Connected) connected.push_back(s.vpnId);
    EXPECT_LE(connected.size(), 1u);
    EXPECT_EQ(testMonitor().getActiveVpnIds(), connected) << log.all();
}

// A tunnel that comes up without the site's DNS servers is still connected;
// the entry carries the helper's reason, and a later connect that applied
// them carries none.
TEST_F(VpnManager, ATunnelWithoutTheSitesDnsIsConnectedAndItsStatusSaysWhy) {
    startAgent({{"vpn-a", "ENC-A"}}, json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}})}));
    const std::string warning = "DNS not applied: neither resolvectl (systemd-resolved) nor resolvconf is installed";
    // The helper's exit status: 3 when it is up without the DNS servers.
    auto helperSays = [&](int status, const std::string& text) {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        auto previous = fake.answer;
        fake.answer = [previous, status, text](const std::vector<std::string>& a) {
            if (a.size() > 1 && a[1] == "/installtunnelservice") return FakeCommandRunner::out(status, text);
            return previous(a);
        };
    };
    auto statusJson = [&] {
        auto list = table().snapshot();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? json() : json(list.front());
    };

    helperSays(3, "interface Corvalin created (wireguard-go)\ntunnel Corvalin is up\n" + warning + "\n");
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Connected);
    EXPECT_EQ(entry("vpn-a")->dnsWarning, warning);
    EXPECT_EQ(statusJson()["dnsWarning"], warning);
    EXPECT_TRUE(log.contains("[VPN] The site's DNS servers were not applied to Corvalin: neither resolvectl"));

    helperSays(0, "DNS set with resolvconf\ntunnel Corvalin is up\n");
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    EXPECT_EQ(entry("vpn-a")->dnsWarning, "");
    EXPECT_FALSE(statusJson().contains("dnsWarning"));

    // A disconnected entry carries no warning either.
    helperSays(3, warning + "\n");
    ASSERT_EQ(connect("vpn-a").code, 0) << log.all();
    ASSERT_EQ(manager().disconnectVpn("vpn-a").code, 0) << log.all();
    EXPECT_FALSE(statusJson().contains("dnsWarning"));
}

// Changes wait their turn on the manager's queue: a connect whose caller has
// gone by then is dropped (no tunnel comes up that nobody waits for), a change
// beyond the queue's limit is refused at once, and the others run in order.
TEST_F(VpnManager, AConnectWhoseCallerHasGoneIsDroppedAndAFullQueueRefuses) {
    startAgent({{"vpn-a", "ENC-A"}, {"vpn-b", "ENC-B"}},
               json::array({step("ENC-A", {{"data", answer(0, vpnConfig())}, {"delayMs", 500}}),
                            step("ENC-B", {{"data", answer(0, vpnConfig())}})}));
    VpnOptions options{0ms};
    options.queueLimit = 2;
    makeManager(options);

    std::promise<int32_t> first, third;
    std::atomic<bool> droppedAnswered{false};
    manager().connectVpnAsync("vpn-a", "router", {}, [&](auto r, const auto&) { first.set_value(r.code); });
    ASSERT_TRUE(eventually([&] { return connectRequests().size() == 1; }));  // the first runs
    manager().connectVpnAsync("vpn-b", "router", {}, [&](auto, const auto&) { droppedAnswered = true; },
                              [] { return true; });  // its caller is gone
    std::atomic<int32_t> refused{1};
    manager().disconnectVpnAsync("vpn-a", [&](OperationResponse<void>) {});
    manager().connectVpnAsync("vpn-a", "router", {}, [&](auto r, const auto&) { refused = r.code; });
    EXPECT_EQ(refused.load(), ErrorCode::RESOURCE_BUSY.code);  // answered at once
    EXPECT_TRUE(log.contains("Tunnel change refused, too many wait or the service is stopping: connect vpn-a"));

    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    ASSERT_TRUE(testsupport::changesDone(manager()));
    EXPECT_FALSE(droppedAnswered);
    EXPECT_TRUE(log.contains("Tunnel change dropped, its caller has gone: connect vpn-b")) << log.all();
    EXPECT_EQ(connectRequests().size(), 1u);  // vpn-b never reached the agent
    EXPECT_FALSE(entry("vpn-b"));
    // The disconnect queued behind them ran.
    EXPECT_EQ(entry("vpn-a")->status, VpnStatus::Disconnected);
    EXPECT_EQ(uninstalls(), 1);
}
