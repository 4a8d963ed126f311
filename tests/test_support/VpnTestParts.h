#pragma once
// The VPN side of the service built for one test, over the test's folder and
// hub: its own settings, database, cloud client, icon service, usage
// analytics, tunnel control and the connection manager with its site list and
// settings operations. Nothing process-wide is made; the cloud is whatever
// `endpoints` names (by default a closed loopback port).
//
//   WebsocketContext hub;
//   VpnTestOptions o;
//   o.folder = dir.path();
//   o.wireGuard = fake.options();          // a FakeCommandRunner of the test's
//   VpnTestParts parts(hub, o);
//   testsupport::connectAndWait(parts.vpn(), ...);   (VpnChanges.h)
//
// The database protects its values with the shipped base key and a machine
// key in the test's folder (see TestStorage.h).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "platform/Registry.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/identity/AuthInitService.h"
#include "test_support/TestStorage.h"
#include "service/core/settings/Constants.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnClientSettings.h"
#include "service/vpn/VpnSiteList.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"
#include "service/vpn/WireGuardTunnel.h"

class WebsocketContext;

namespace testsupport {

// The shipped QuonService.properties of the source tree.
std::filesystem::path shippedSettingsFile();

// Endpoints whose every cloud address is the closed port 1 of 127.0.0.1.
EnvironmentEndpoints closedCloudEndpoints();

struct VpnTestOptions {
    // The test's own folder: vpn_client.db, analytics_events.db, icon_cache,
    // and the program folder "program" unless another is named.
    std::filesystem::path folder;
    std::filesystem::path programFolder;  // empty: <folder>/program
    // QuonService.properties of the parts; empty: the shipped one.
    std::filesystem::path settingsFile;
    EnvironmentEndpoints endpoints = closedCloudEndpoints();
    // Long enough that no STUN host fetch runs while a test does.
    std::chrono::milliseconds stunFetchDelay = std::chrono::hours(1);
    std::chrono::milliseconds peerWait = kDefaultPeerRequestWait;
    // The tunnel helpers (e.g. FakeCommandRunner::options()); paths empty:
    // under the program folder.
    WireGuardControlOptions wireGuard;
    std::optional<WireGuardPaths> wireGuardPaths;
    // What the manager asks instead of the agent over the hub and the tunnel
    // of `control`, when set; they outlive the parts.
    PeerAgentRequests* agent = nullptr;
    TunnelSwitch* tunnel = nullptr;
    // Unscheduled, with a prober that answers at once, unless the test says.
    SpeedMonitorOptions monitor = quietMonitor();
    VpnOptions manager;
    SysInfoSources sysInfo;
    // The key store of the client settings; empty: hives and autostart
    // folders under <folder>/registry.
    std::optional<platform::RegistryLocations> registry;
    // Told of every icon preload the manager asks for, before the icon
    // service is handed it.
    IconPreload observePreload;

    static SpeedMonitorOptions quietMonitor();
};

class VpnTestParts {
public:
    VpnTestParts(WebsocketContext& hub, VpnTestOptions options);
    // The operations first, then the services they use.
    ~VpnTestParts();
    VpnTestParts(const VpnTestParts&) = delete;
    VpnTestParts& operator=(const VpnTestParts&) = delete;

    // Builds the operations again (STUN source, agent client, monitor,
    // manager, site list, settings) from the options as `change` leaves them;
    // the services below them and the connection table stay.
    void rebuild(const std::function<void(VpnTestOptions&)>& change);

    const VpnTestOptions& options() const { return options_; }
    const std::filesystem::path& programFolder() const { return programFolder_; }

    StunHostSource& stun() { return *stun_; }
    PeerAgentClient& peers() { return *peers_; }
    VpnSpeedMonitorService& monitor() { return *monitor_; }
    VpnWebService& vpn() { return *vpn_; }
    VpnSiteList& sites() { return *sites_; }
    VpnClientSettings& settings() { return *settings_; }

private:
    WebsocketContext& hub_;
    VpnTestOptions options_;
    std::filesystem::path programFolder_;

public:
    // Read at each request; change it only while no request runs.
    EnvironmentEndpoints endpoints;
    ProgramSettings programSettings;
    Database db;
    AuthInitService auth;
    CloudHttpClient http;
    DeviceModelService models;
    ResourceIconService icons;
    Analytics analytics;
    ConnectionTable table;
    WireGuardControl control;
    WireGuardTunnel tunnel;
    platform::Registry registry;
    LanguageConfig language;  // initialised: the manager's toasts

private:
    void buildOperations();
    void dropOperations();

    std::unique_ptr<StunHostSource> stun_;
    std::unique_ptr<PeerAgentClient> peers_;
    std::unique_ptr<VpnSpeedMonitorService> monitor_;
    std::unique_ptr<VpnWebService> vpn_;
    std::unique_ptr<VpnSiteList> sites_;
    std::unique_ptr<VpnClientSettings> settings_;
};

}  // namespace testsupport
