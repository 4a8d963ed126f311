#pragma once
// The connection manager on the process-wide hub behind a TLS server on
// 127.0.0.1: the scripted stand-in agent answers the connect requests, the
// stand-in cloud serves the STUN host (and the icon catalogue), and the fake
// command runner stands in for the tunnel commands. Connects use a monitor of
// the test's own that ticks only when the test says so. Every part of the
// manager is the test's own, built once the hub runs.
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include "common/LanguageConfig.h"
#include "common/P2PMessages.h"
#include "service/core/http/HttpService.h"
#include "service/core/settings/Constants.h"
#include "service/cloud/ResourceIconService.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"
#include "service/vpn/WireGuardTunnel.h"
#include "test_support/FakeCommandRunner.h"
#include "test_support/FakeLatencyProber.h"
#include "test_support/HubFixture.h"
#include "test_support/StandIn.h"
#include "test_support/TestCa.h"

namespace vpntest {

using namespace hubtest;
using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
inline const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
inline const std::string kWireguard = "/opt/q/wireGuard/wireguard";
inline const std::string kWg = "/opt/q/wireGuard/wg";
inline const std::string kStunHost = "stun.from-cloud.test";

// Long enough that no STUN host fetch ends while a test runs, unless it says so.
inline constexpr std::chrono::hours kHeldFetch{1};

// The cloud's VPN configuration; `change` edits it before it is written.
inline json vpnConfig() {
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

// Devices with a model (one without its version): their icons are preloaded.
inline json withModels(json config) {
    config["accessResource"]["allowedDevices"] =
        json::array({{{"name", "nas"}, {"ipAddr", "192.168.5.9"}, {"type", "nas"}, {"model", "NX-1"}, {"modelVersion", "2"}},
                     {{"name", "cam"}, {"ipAddr", "192.168.5.8"}, {"type", "camera"}, {"model", "CX"}}});
    return config;
}

// An answer's "data" as the agent writes it.
inline json answer(int code, std::optional<json> config = std::nullopt, std::optional<json> cloudError = std::nullopt) {
    json r = {{"cloudErrorResult", nullptr}, {"errorCode", code}, {"msg", ""}, {"punchResult", nullptr},
              {"eventTracking", {{"stage", code == 0 ? 9 : 3}}}};
    if (cloudError) r["cloudErrorResult"] = cloudError->dump();
    if (config)
        r["punchResult"] = {{"cloudResponseJson", config->dump()}, {"endPointAddress", "198.51.100.7"},
                            {"endPointPort", 40000}, {"listenPort", 51820}};
    return r;
}

inline json step(const std::string& encryptInfo, json fields) {
    fields["match"] = encryptInfo;
    return fields;
}

class VpnManager : public HubTest {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the test
        HubTest::SetUp();
        startCloud();
        LanguageConfig::getInstance().init();

        fake.answer = [](const std::vector<std::string>& a) {
            std::string cmd = FakeCommandRunner::join(a);
            if (cmd.rfind("ip link show", 0) == 0) return FakeCommandRunner::out(1, "Device does not exist.\n");
            return FakeCommandRunner::out(0, "");
        };

        ASSERT_TRUE(Database::getInstance().insertClientId("CLIENT-1"));
        agentProgram = dir.path() / "PeerAgent";
        fs::copy_file(STAND_IN_AGENT, agentProgram);
        fs::permissions(agentProgram, fs::perms::owner_all);
        journal = dir.path() / "agent.log";
        scenarioFile = dir.path() / "scenario.json";
        setenv("QUON_AGENT_LOG", journal.c_str(), 1);
        setenv("QUON_AGENT_SCENARIO", scenarioFile.c_str(), 1);
        launcher.resetForTests();
        launcher.setProgram(agentProgram.string());
        launcher.setMinSpacing(50ms);
        startShared();

        control = std::make_unique<WireGuardControl>(WireGuardPaths{kWireguard, kWg, wireGuardConfigDir}, fake.options());
        tunnel = std::make_unique<WireGuardTunnel>(*control);
        stun = std::make_unique<StunHostSource>([this] { return endpoints; }, StunHostOptions{kHeldFetch});
        peers = std::make_unique<PeerAgentClient>(*hub, [this] { return endpoints; }, PeerAgentClientOptions{20s});
        monitor = std::make_unique<VpnSpeedMonitorService>(*control, *hub, [] {
            SpeedMonitorOptions o;
            o.scheduled = false;
            o.stallLimit = std::chrono::seconds(0);  // every tick finds the tunnel lost
            o.prober = std::make_shared<FakeLatencyProber>();
            return o;
        }());
        makeManager({});
    }

    void TearDown() override {
        launcher.stopAll();
        vpn.reset();
        monitor.reset();
        peers.reset();
        stun.reset();
        HubTest::TearDown();
        launcher.resetForTests();
        unsetenv("QUON_AGENT_LOG");
        unsetenv("QUON_AGENT_SCENARIO");
        cloudBaseUrl = savedBaseUrl;
        commonDataBaseUrl = savedDataUrl;
        cloudAccessKey = savedKey;
        ProgramSettings::instance().useFile(fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties");
        reloadCloudTrustTable();
    }

    // The stand-in cloud with the keys of the shipped settings, trusted
    // through settings of the test's own.
    void startCloud() {
        const fs::path shipped = fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties";
        cloud.start("cloud_control.py", {"--make-certs", (dir.path() / "certs").string(), "--keys-from",
                                         shipped.string(), "--scenario", writeCloudScenario()});
        auto ca = cloud.waitFor("ca ", 60s);
        ASSERT_TRUE(ca) << cloud.errors();
        int port = cloud.port("listen ");
        ASSERT_NE(port, 0) << cloud.errors();
        std::ifstream in(shipped);
        std::string settings;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("tls.extraCaFile=", 0) != 0) settings += line + "\n";
        settings += "tls.extraCaFile=" + *ca + "\n";
        testca::writeFile(dir.path() / "QuonService.properties", settings);
        ProgramSettings::instance().useFile(dir.path() / "QuonService.properties");
        reloadCloudTrustTable();
        endpoints.cloudBaseUrl = "https://127.0.0.1:" + std::to_string(port);
        endpoints.cloudHost = hostOfUrl(endpoints.cloudBaseUrl);
        endpoints.cloudAccessKey = ProgramSettings::instance().require("cloud.accessKey.production");
        // The icon catalogue is asked by the icon service, which reads the environment.
        commonDataBaseUrl = endpoints.cloudBaseUrl;
    }

    std::string writeCloudScenario() {
        const fs::path file = dir.path() / "cloud.json";
        testca::writeFile(file, json({{"stunHost", kStunHost}}).dump());
        return file.string();
    }

    // Stores the VPNs, writes the agent's scenario and starts the agent.
    void startAgent(const std::vector<std::pair<std::string, std::string>>& vpns, const json& connectSteps) {
        for (const auto& [id, enc] : vpns)
            ASSERT_TRUE(Database::getInstance().saveVpnConnection({id, enc, "AA:00:00:00:00:01", 1700000000}));
        std::ofstream(scenarioFile) << json({{"connect", connectSteps}}).dump();
        launcher.start(app->port());
        ASSERT_TRUE(eventually([&] { return journalLines("message " + kSuccess).size() == 2; }))
            << readWholeFile(journal) << log.all();
    }

    std::vector<std::string> journalLines(const std::string& prefix) {
        std::vector<std::string> out;
        std::istringstream in(readWholeFile(journal));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        return out;
    }

    // The connect requests the agent received, in order ("data" of each).
    std::vector<json> connectRequests() {
        std::vector<json> out;
        for (const auto& text : journalLines("message ")) {
            json m = json::parse(text, nullptr, false);
            if (m.is_object() && m.value("topic", "") == kP2PConnectTopic) out.push_back(m["data"]);
        }
        return out;
    }

    // The connection manager over the test's parts, started as the first route would.
    void makeManager(VpnOptions options) {
        vpn.reset();
        vpn = std::make_unique<VpnWebService>(
            Database::getInstance(), table, *peers, *tunnel, *monitor, *stun, *hub, LanguageConfig::getInstance(),
            [this](const IconRequest& icons) {
                ++preloads;
                ResourceIconService::getInstance().preloadIcons(icons);
            },
            options);
        vpn->ensureStarted();
    }

    // Agent requests that wait `wait` for an answer.
    void usePeerWait(std::chrono::milliseconds wait) {
        vpn.reset();
        peers = std::make_unique<PeerAgentClient>(*hub, [this] { return endpoints; }, PeerAgentClientOptions{wait});
        makeManager({});
    }

    VpnWebService& manager() { return *vpn; }
    VpnSpeedMonitorService& testMonitor() { return *monitor; }

    OperationResponse<VpnConnectInfo> connect(const std::string& vpnId, const std::string& deviceType = "router") {
        VpnConnectTiming timing;
        return manager().connectVpn(vpnId, deviceType, timing);
    }

    std::optional<VpnConnectionState> entry(const std::string& vpnId) { return table.find(vpnId); }

    int commandsStartingWith(const std::string& prefix) {
        std::lock_guard<std::recursive_mutex> lock(fake.mutex);
        return static_cast<int>(std::count_if(fake.commands.begin(), fake.commands.end(),
                                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    int installs() { return commandsStartingWith(kWireguard + " /installtunnelservice"); }
    int uninstalls() { return commandsStartingWith(kWireguard + " /uninstalltunnelservice"); }

    TempDir dir;
    StandIn cloud;
    FakeCommandRunner fake{dir.path() / "net"};
    fs::path agentProgram, journal, scenarioFile;
    PeerAgentLauncher& launcher = PeerAgentLauncher::getInstance();
    std::string savedBaseUrl = cloudBaseUrl, savedDataUrl = commonDataBaseUrl, savedKey = cloudAccessKey;
    const fs::path wireGuardConfigDir = dir.path() / "Config" / "wireguard";
    EnvironmentEndpoints endpoints;
    std::atomic<int> preloads{0};  // icon preloads the connects asked for
    ConnectionTable table;
    std::unique_ptr<WireGuardControl> control;
    std::unique_ptr<WireGuardTunnel> tunnel;
    std::unique_ptr<StunHostSource> stun;
    std::unique_ptr<PeerAgentClient> peers;
    std::unique_ptr<VpnSpeedMonitorService> monitor;
    std::unique_ptr<VpnWebService> vpn;
};

}  // namespace vpntest
