/*
 * Builds the VPN side of the service for one test over its folder and hub. The constructor's
 * initializer list makes the long-lived services in the order the header declares them, each from
 * those made before it. The body initialises the language and calls `buildOperations`, which makes
 * the heap-held operations (STUN source, agent client, monitor, manager, site list, client
 * settings) over those services. `rebuild` drops and remakes only the operations, with options a
 * test changed in between. The destructor drops the operations before any service they were given
 * is destroyed.
 */
#include "test_support/VpnTestParts.h"

#include "common/LanguageConfig.h"
#include "service/core/settings/UrlParts.h"
#include "test_support/FakeLatencyProber.h"

namespace testsupport {

namespace {

// Port 1 of loopback as every cloud address, so no request of the parts leaves the machine.
constexpr const char* kClosedCloud = "https://127.0.0.1:1";

std::filesystem::path orShipped(const std::filesystem::path& file) {
    return file.empty() ? shippedSettingsFile() : file;
}

AnalyticsOptions analyticsOptions() {
    AnalyticsOptions o;
    o.systemFacts = [] { return AnalyticsSystemFacts{}; };  // nothing asked of this machine
    return o;
}

}  // namespace

std::filesystem::path shippedSettingsFile() {
    return std::filesystem::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties";
}

EnvironmentEndpoints closedCloudEndpoints() {
    EnvironmentEndpoints e;
    e.cloudBaseUrl = kClosedCloud;
    // The host is taken from the same URL, so every endpoint names one address.
    e.cloudHost = hostOfUrl(kClosedCloud);
    e.commonDataBaseUrl = kClosedCloud;
    return e;
}

SpeedMonitorOptions VpnTestOptions::quietMonitor() {
    SpeedMonitorOptions o;
    o.scheduled = false;
    o.prober = std::make_shared<FakeLatencyProber>();
    return o;
}

// Members are initialised in their declaration order in the header, not the order written here;
// programFolder_ comes before db, so the lambda below can use it.
VpnTestParts::VpnTestParts(WebsocketContext& hub, VpnTestOptions options)
    : hub_(hub),
      options_(std::move(options)),
      programFolder_(options_.programFolder.empty() ? options_.folder / "program" : options_.programFolder),
      endpoints(options_.endpoints),
      programSettings(orShipped(options_.settingsFile)),
      db(
          [this] {
              // create_directories also makes options_.folder, the program folder's parent, so the
              // folder exists before the database file is opened in it and before control and the
              // client settings use the program folder.
              std::filesystem::create_directories(programFolder_);
              return options_.folder / "vpn_client.db";
          }(),
          testStorage(options_.folder)),
      auth(db),
      http(programSettings, endpoints),
      models(http, programSettings, endpoints),
      icons(options_.folder / "icon_cache", db, models, http),
      analytics(db, programSettings, ENV_PRODUCTION, options_.folder / "analytics_events.db", http, analyticsOptions()),
      control(options_.wireGuardPaths.value_or(WireGuardPaths::under(programFolder_)), options_.wireGuard),
      tunnel(control),
      registry(options_.registry.value_or(platform::RegistryLocations{
          options_.folder / "registry" / "hklm", options_.folder / "registry" / "hkcu",
          options_.folder / "registry" / "autostart-machine", options_.folder / "registry" / "autostart-user"})) {
    // The language is initialised before the manager is built, since the manager is handed
    // `language` for its toasts.
    language.init();
    buildOperations();
}

VpnTestParts::~VpnTestParts() {
    dropOperations();
    icons.shutdown();
}

// `change` runs while no operation exists, so none sees options half changed; services and the
// connection table stay as they were.
void VpnTestParts::rebuild(const std::function<void(VpnTestOptions&)>& change) {
    dropOperations();
    if (change) change(options_);
    buildOperations();
}

void VpnTestParts::buildOperations() {
    // The source reads the public `endpoints` at each call, so a test's change to it reaches the
    // STUN source, agent client and site list without a rebuild.
    EndpointsSource source = [this] { return endpoints; };
    stun_ = std::make_unique<StunHostSource>(http, programSettings, source, StunHostOptions{options_.stunFetchDelay});
    peers_ = std::make_unique<PeerAgentClient>(hub_, source, PeerAgentClientOptions{options_.peerWait});
    monitor_ = std::make_unique<VpnSpeedMonitorService>(control, hub_, options_.monitor);
    // options_.agent and options_.tunnel, when set, replace the agent client and WireGuard tunnel
    // as the manager's; peers_ is still built and owned either way.
    vpn_ = std::make_unique<VpnWebService>(
        db, table, options_.agent ? *options_.agent : static_cast<PeerAgentRequests&>(*peers_),
        options_.tunnel ? *options_.tunnel : static_cast<TunnelSwitch&>(tunnel), *monitor_, *stun_, hub_, language,
        [this](const IconRequest& request) {
            // The observer is told before the icon service gets the request.
            if (options_.observePreload) options_.observePreload(request);
            icons.preloadIcons(request);
        },
        options_.manager);
    sites_ = std::make_unique<VpnSiteList>(db, table, icons, auth, http, source);
    settings_ = std::make_unique<VpnClientSettings>(
        db, hub_, registry, programFolder_, [this](bool allowed) { analytics.settings().setAllowed(allowed); },
        options_.sysInfo);
}

// Reset in the reverse of the build order, so each operation goes before those it was given, e.g.
// the manager before the monitor, agent client and STUN source.
void VpnTestParts::dropOperations() {
    settings_.reset();
    sites_.reset();
    vpn_.reset();
    monitor_.reset();
    peers_.reset();
    stun_.reset();
}

}  // namespace testsupport
