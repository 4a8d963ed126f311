#include "VpnManagerFixture.h"

namespace vpntest {

json vpnConfig() {
    return {{"deviceName", "Office"},
            {"version", "2.1"},
            {"p2pInfo", {{"ipList", json::array({{{"priIp", "192.168.5.1"}}})}, {"sessionId", "S1"}}},
            {"wgConfig",
             {{"wgInterface", {{"address", "10.8.0.2/32"}, {"privateKey", kPriv}, {"dnsServer1", "10.66.0.53"}}},
              {"wgPeer", json::array({{{"allowedIpList", json::array({"10.8.0.0/24", "192.168.5.0/24"})},
                                       {"keepAlive", 25},
                                       {"publicKey", kPub}}})}}},
            {"accessResource",
             {{"allowedDevices", json::array({{{"name", "pc"}, {"ipAddr", "192.168.5.3"}, {"type", "pc"}},
                                              {{"name", "tv"}, {"model", ""}, {"type", "tv"}}})}}}};
}

json withModels(json config) {
    config["accessResource"]["allowedDevices"] =
        json::array({{{"name", "nas"}, {"ipAddr", "192.168.5.9"}, {"type", "nas"}, {"model", "NX-1"}, {"modelVersion", "2"}},
                     {{"name", "cam"}, {"ipAddr", "192.168.5.8"}, {"type", "camera"}, {"model", "CX"}}});
    return config;
}

// The stage is 9 when code is 0 and 3 otherwise. The config and the cloud error are embedded as
// dumped strings, not objects. For example, answer(0, vpnConfig()) yields a punchResult whose
// cloudResponseJson is a text field, and a cloudErrorResult that stays null.
json answer(int code, std::optional<json> config, std::optional<json> cloudError) {
    json r = {{"cloudErrorResult", nullptr}, {"errorCode", code}, {"msg", ""}, {"punchResult", nullptr},
              {"eventTracking", {{"stage", code == 0 ? 9 : 3}}}};
    if (cloudError) r["cloudErrorResult"] = cloudError->dump();
    if (config)
        r["punchResult"] = {{"cloudResponseJson", config->dump()}, {"endPointAddress", "198.51.100.7"},
                            {"endPointPort", 40000}, {"listenPort", 51820}};
    return r;
}

// Sets "match" to encryptInfo, overwriting any "match" already in fields.
json step(const std::string& encryptInfo, json fields) {
    fields["match"] = encryptInfo;
    return fields;
}

void VpnManager::SetUp() {
    signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the test
    HubTest::SetUp();
    startCloud();

    // rfind(prefix, 0) == 0 is a starts-with test. Any "ip link show" call exits 1 with "Device
    // does not exist.", so every interface lookup finds nothing. Every other command succeeds with
    // empty output.
    fake.answer = [](const std::vector<std::string>& a) {
        std::string cmd = FakeCommandRunner::join(a);
        if (cmd.rfind(systemProgram("ip") + " link show", 0) == 0) return FakeCommandRunner::out(1, "Device does not exist.\n");
        return FakeCommandRunner::out(0, "");
    };

    agent = std::make_unique<StandInAgent>(STAND_IN_AGENT, dir.path());
    launcher = &agent->launcher();
    startWith(*launcher);

    VpnTestOptions o;
    o.folder = dir.path();
    o.settingsFile = dir.path() / "QuonService.properties";
    o.endpoints = cloudEndpoints;
    o.stunFetchDelay = kHeldFetch;
    o.peerWait = 20s;
    o.wireGuard = fake.options();
    o.wireGuardPaths = WireGuardPaths{kWireguard, kWg, wireGuardConfigDir};
    o.monitor = VpnTestOptions::quietMonitor();
    o.monitor.stallLimit = std::chrono::seconds(0);  // every tick finds the tunnel lost
    o.observePreload = [this](const IconRequest&) { ++preloads; };
    parts = std::make_unique<VpnTestParts>(*hub, o);
    // An ASSERT failure returns from SetUp at once, so makeManager below would not run.
    ASSERT_TRUE(parts->db.insertClientId("CLIENT-1"));
    makeManager({});
}

void VpnManager::TearDown() {
    if (launcher) launcher->stopAll();  // first: the link's close then starts no agent
    // Parts go before the hub's own teardown. The launcher pointer is cleared before the agent
    // that owns it is destroyed.
    parts.reset();
    HubTest::TearDown();
    launcher = nullptr;
    agent.reset();
}

void VpnManager::startCloud() {
    TrustedCloudOptions o;
    o.folder = dir.path();
    o.keysFrom = testsupport::shippedSettingsFile();
    o.scenario = writeCloudScenario();
    o.settingsFile = dir.path() / "QuonService.properties";
    cloudEndpoints.cloudBaseUrl = testsupport::startTrustedCloud(cloud, o);
    cloudEndpoints.cloudHost = hostOfUrl(cloudEndpoints.cloudBaseUrl);
    cloudEndpoints.cloudAccessKey = ProgramSettings(o.keysFrom).get("cloud.accessKey.production").value();
    // The icon service asks the same stand-in for the icon catalogue.
    cloudEndpoints.commonDataBaseUrl = cloudEndpoints.cloudBaseUrl;
}

std::string VpnManager::writeCloudScenario() {
    const fs::path file = dir.path() / "cloud.json";
    testca::writeFile(file, json({{"stunHost", kStunHost}}).dump());
    return file.string();
}

void VpnManager::startAgent(const std::vector<std::pair<std::string, std::string>>& vpns, const json& connectSteps) {
    for (const auto& [id, enc] : vpns)
        ASSERT_TRUE(parts->db.saveVpnConnection({id, enc, "AA:00:00:00:00:01", 1700000000}));
    agent->writeScenario(json({{"connect", connectSteps}}).dump());
    launcher->start(app->port());
    // Exactly two success lines must appear; more or fewer keeps the wait failing. On failure, the
    // agent journal and the service log are printed.
    ASSERT_TRUE(eventually([&] { return journalLines("message " + kSuccess).size() == 2; }))
        << agent->journalText() << log.all();
}

std::vector<std::string> VpnManager::journalLines(const std::string& prefix) { return agent->journalLines(prefix); }

std::vector<json> VpnManager::connectRequests() {
    std::vector<json> out;
    for (const auto& text : journalLines("message ")) {
        // With exceptions disabled, unparsable text yields a discarded value. That value is not an
        // object, so the line is skipped.
        json m = json::parse(text, nullptr, false);
        if (m.is_object() && m.value("topic", "") == kP2PConnectTopic) out.push_back(m["data"]);
    }
    return out;
}

void VpnManager::makeManager(VpnOptions options) {
    // The lambda changes only the manager options of the rebuilt parts, and the manager is then
    // started.
    parts->rebuild([&](VpnTestOptions& o) { o.manager = options; });
    parts->vpn().ensureStarted();
}

void VpnManager::usePeerWait(std::chrono::milliseconds wait) {
    // o.manager is reset to defaults, so options from an earlier makeManager call (such as
    // VpnEnd's {0ms}) are dropped.
    parts->rebuild([&](VpnTestOptions& o) {
        o.peerWait = wait;
        o.manager = {};
    });
    parts->vpn().ensureStarted();
}

OperationResponse<VpnConnectInfo> VpnManager::connect(const std::string& vpnId, const std::string& deviceType) {
    // The timing filled in by connectAndWait is discarded.
    VpnConnectTiming timing;
    return testsupport::connectAndWait(manager(), vpnId, deviceType, timing);
}

int VpnManager::commandsStartingWith(const std::string& prefix) {
    // fake.commands is read under fake.mutex, the same lock the tests take around fake.answer and
    // fake.commands.
    std::lock_guard<std::recursive_mutex> lock(fake.mutex);
    return static_cast<int>(std::count_if(fake.commands.begin(), fake.commands.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}


}  // namespace vpntest
