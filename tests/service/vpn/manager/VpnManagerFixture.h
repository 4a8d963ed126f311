#pragma once
// The connection manager on the test's hub behind a TLS server on 127.0.0.1:
// the scripted stand-in agent, started by the test's launcher, answers the
// connect requests, the stand-in cloud serves the STUN host (and the icon
// catalogue), and the fake command runner stands in for the tunnel commands.
// Connects use a monitor that ticks only when the test says so. Every part of
// the manager is the test's own (VpnTestParts), built once the hub runs.
#include <csignal>
#include <future>

#include "common/LanguageConfig.h"
#include "common/P2PMessages.h"
#include "service/core/settings/Constants.h"
#include "test_support/FakeCommandRunner.h"
#include "test_support/FakeLatencyProber.h"
#include "test_support/HubFixture.h"
#include "test_support/StandIn.h"
#include "test_support/StandInAgent.h"
#include "test_support/TestCa.h"
#include "test_support/TrustedCloud.h"
#include "test_support/VpnChanges.h"
#include "test_support/VpnTestParts.h"

namespace vpntest {

using namespace hubtest;
using testsupport::StandInAgent;
using testsupport::TrustedCloudOptions;
using testsupport::VpnTestOptions;
using testsupport::VpnTestParts;
using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
inline const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
inline const std::string kWireguard = fakeWireguardProgram();
inline const std::string kWg = fakeWgProgram();
inline const std::string kStunHost = "stun.from-cloud.test";

// Long enough that no STUN host fetch ends while a test runs, unless it says so.
inline constexpr std::chrono::hours kHeldFetch{1};

// The cloud's VPN configuration.
json vpnConfig();

// Devices with a model (one without its version): their icons are preloaded.
json withModels(json config);

// An answer's "data" as the agent writes it.
json answer(int code, std::optional<json> config = std::nullopt, std::optional<json> cloudError = std::nullopt);

json step(const std::string& encryptInfo, json fields);

class VpnManager : public HubTest {
protected:
    void SetUp() override;

    void TearDown() override;

    // The stand-in cloud with the keys of the shipped settings, trusted
    // through settings of the test's own.
    void startCloud();

    std::string writeCloudScenario();

    // Stores the VPNs, writes the agent's scenario and starts the agent.
    void startAgent(const std::vector<std::pair<std::string, std::string>>& vpns, const json& connectSteps);

    std::vector<std::string> journalLines(const std::string& prefix);

    // The connect requests the agent received, in order ("data" of each).
    std::vector<json> connectRequests();

    // A new connection manager over the test's parts, started as the first route would.
    void makeManager(VpnOptions options);

    // Agent requests that wait `wait` for an answer.
    void usePeerWait(std::chrono::milliseconds wait);

    VpnWebService& manager() { return parts->vpn(); }
    VpnSpeedMonitorService& testMonitor() { return parts->monitor(); }
    Database& database() { return parts->db; }
    ConnectionTable& table() { return parts->table; }

    OperationResponse<VpnConnectInfo> connect(const std::string& vpnId, const std::string& deviceType = "router");

    std::optional<VpnConnectionState> entry(const std::string& vpnId) { return parts->table.find(vpnId); }

    int commandsStartingWith(const std::string& prefix);
    int installs() { return commandsStartingWith(kWireguard + " /installtunnelservice"); }
    int uninstalls() { return commandsStartingWith(kWireguard + " /uninstalltunnelservice"); }

    TempDir dir;
    StandIn cloud;
    FakeCommandRunner fake{dir.path() / "net"};
    std::unique_ptr<StandInAgent> agent;
    PeerAgentLauncher* launcher = nullptr;  // the agent's
    const fs::path wireGuardConfigDir = dir.path() / "Config" / "wireguard";
    EnvironmentEndpoints cloudEndpoints;
    std::atomic<int> preloads{0};  // icon preloads the connects asked for
    std::unique_ptr<VpnTestParts> parts;
};

}  // namespace vpntest
