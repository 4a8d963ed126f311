#include "service/app/ServiceRuntime.h"

#include <syslog.h>

#include <chrono>

#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "platform/FileIo.h"
#include "platform/ServiceHost.h"
#include "service/app/ClientCloseHandler.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/ResourceIconService.h"
#include "service/cloud/SoftwareUpgradeController.h"
#include "service/cloud/SoftwareUpgradeService.h"
#include "service/core/agent/PeerAgentLauncher.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/identity/AuthInitService.h"
#include "service/core/identity/LocalSecrets.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/language/LanguageTopics.h"
#include "service/core/log/CrowFileLogger.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/ServerCertificate.h"
#include "service/core/settings/ServiceSettings.h"
#include "service/core/util/SystemUtils.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnClientSettings.h"
#include "service/vpn/VpnController.h"
#include "service/vpn/VpnSiteList.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"
#include "service/vpn/WireGuardTunnel.h"

namespace fs = std::filesystem;

namespace {

// The context of the pair in the folder when both files load, the key is the
// certificate's and the certificate lasts; else null, and nothing logged.
web::TlsContextPtr kept(const fs::path& certPath, const fs::path& keyPath) {
    auto certPem = platform::readFile(certPath);
    auto keyPem = platform::readFile(keyPath);
    if (!certPem || !keyPem) return nullptr;
    try {
        auto tls = web::makeTlsContext(*certPem, *keyPem);
        const X509* cert = web::tlsCertificate(*tls);
        return cert && certificateLasts(cert) ? tls : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The log cannot be written (a read-only or full program folder): said on
// standard error and to the system log, since the log itself cannot say it.
void reportLogFailure(const fs::path& folder, const std::string& failure) {
    std::string line = "QuonService: cannot start: the log cannot be written (" + failure + "); is the program folder " +
                       folder.string() + " read-only or full?";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    openlog("QuonService", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", line.c_str());
    closelog();
}

enum class Listening { Yes, Failed, Stopped };

// Waits until `app` listens, its run ends (a bind failure, in `failure`) or a
// stop is requested.
Listening waitListening(const ServiceHost& host, ApiApp& app, std::future<void>& run, std::string& failure) {
    for (;;) {
        if (app.waitForServerStart(std::chrono::milliseconds(50))) return Listening::Yes;
        if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            try {
                run.get();
                failure = "the server ended before it listened";
            } catch (const std::exception& e) {
                failure = e.what();
            }
            return Listening::Failed;
        }
        if (host.stopRequested()) return Listening::Stopped;
    }
}

}  // namespace

ServiceRuntime::ServiceRuntime(ServiceHost& host, CrowFileLogger& logger, ProgramSettings& properties,
                               std::filesystem::path folder, const std::vector<std::string>& args, RunOptions options)
    : host_(host),
      logger_(logger),
      properties_(properties),
      folder_(std::move(folder)),
      commandLine_(parseCommandLine(args)),
      options_(std::move(options)),
      protection_(StorageProtection::fromSettings(properties)) {
    // A start that ends early lets go of what it built, as the destructor does.
    try {
        buildCore();
        buildServers();
        buildVpnParts();
    } catch (...) {
        teardown();
        throw;
    }
}

ServiceRuntime::~ServiceRuntime() { teardown(); }

void ServiceRuntime::teardown() {
    // The pair's loading uses the servers: it ends first.
    if (tls_.valid()) tls_.wait();
    host_.setCleanup({});
    stopServers();
    stopParts();
    // No hub handler runs once the servers are stopped; the rest goes in
    // reverse order of the members.
    if (hub_) hub_->stopWorker();
}

void ServiceRuntime::checkStop() {
    if (!host_.stopRequested()) return;
    QLOG_INFO << "[Main] Start-up ended: a stop was requested";
    throw StartupEnded{0};
}

void ServiceRuntime::removeAdapters() {
    if (wireGuard_) static_cast<void>(wireGuard_->removeResidualAdapters());
}

void ServiceRuntime::endTunnels() {
    // No agent starts again, and the one running ends: a change waiting for
    // its answer ends with it. Then no tunnel change starts, the running one
    // ends, the tunnels go and every entry is reset: once the tunnel is gone,
    // no answer says its VPN is connected.
    if (launcher_) launcher_->stopAll();
    if (vpn_)
        vpn_->stop([this] { removeAdapters(); });
    else
        removeAdapters();
}

void ServiceRuntime::stopParts() {
    if (launcher_) launcher_->stopAll();
    if (icons_) icons_->shutdown();
}

int ServiceRuntime::stopServers() {
    if (serversStopped_) return 0;
    serversStopped_ = true;
    stopParts();
    int result = 0;
    if (api_) api_->stop();
    if (peerLink_) peerLink_->stop();
    for (auto* f : {&apiRun_, &peerRun_}) {
        if (!f->valid()) continue;
        try {
            f->get();
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[Main] Server failed: {}", e.what());
            result = kExitBindFailed;
        }
    }
    return result;
}

void ServiceRuntime::startSessionToken() {
    // The desktop program reads the token from this file at any time: a lock it
    // holds for a moment is waited out instead of failing the statement.
    db_ = std::make_unique<Database>(folder_ / "vpn_client.db", protection_, std::chrono::seconds(5));
    token_ = std::make_unique<SessionToken>(*db_);
    try {
        std::string token = token_->renew();
        QLOG_INFO << safeFormat("[Main] Cookie initialized: {}", redact(token));
    } catch (const std::exception& e) {
        // The gate then refuses every protected request.
        QLOG_CRITICAL << safeFormat("[Main] Failed to initialize cookie: {}", e.what());
    }
}

// The gate of both servers, the three WebSocket paths with the launcher's
// peer-link policy, and (once, with the API server) the topics the service
// answers on the hub.
void ServiceRuntime::registerWebsocketRoutes(ApiApp& app, bool apiServer) {
    PeerAgentLauncher& launcher = *launcher_;
    SessionToken& token = *token_;
    auto isAgentSecret = [&launcher](const std::string& presented) { return launcher.isAgentSecret(presented); };
    app.getMiddleware().bind([&token] { return token.current(); }, isAgentSecret);
    WebsocketRoute().registerRoutes(app, *hub_,
                                    PeerLinkPolicy{isAgentSecret, [&launcher] { launcher.restart(); },
                                                   [&launcher] { return launcher.stopping(); }});
    if (!apiServer) return;
    token.registerTopics(*hub_);
    languageTopics_ = std::make_unique<LanguageTopics>(*db_, *language_, *hub_);
    languageTopics_->registerTopics();
}

// Analytics (built at its first use), the VPN parts and their routes, then the icon route.
void ServiceRuntime::buildVpnParts() {
    analytics_ =
        std::make_unique<Analytics>(*db_, properties_, settings_->environment(), folder_ / "analytics_events.db", *http_);
    auto endpoints = [this] { return settings_->endpoints(); };
    connections_ = std::make_unique<ConnectionTable>();
    stun_ = std::make_unique<StunHostSource>(*http_, properties_, endpoints);
    peers_ = std::make_unique<PeerAgentClient>(*hub_, endpoints);
    tunnel_ = std::make_unique<WireGuardTunnel>(*wireGuard_);
    monitor_ = std::make_unique<VpnSpeedMonitorService>(*wireGuard_, *hub_);
    ResourceIconService& icons = *icons_;
    vpn_ = std::make_unique<VpnWebService>(*db_, *connections_, *peers_, *tunnel_, *monitor_, *stun_, *hub_, *language_,
                                           [&icons](const IconRequest& request) { icons.preloadIcons(request); });
    sites_ = std::make_unique<VpnSiteList>(*db_, *connections_, icons, *identity_, *http_, endpoints);
    Analytics& analytics = *analytics_;
    clientSettings_ = std::make_unique<VpnClientSettings>(
        *db_, *hub_, registry_, folder_, [&analytics](bool allowed) { analytics.settings().setAllowed(allowed); });
    // "close" disconnects the VPNs the monitor watches.
    VpnSpeedMonitorService& monitor = *monitor_;
    VpnWebService& vpn = *vpn_;
    close_ = std::make_unique<ClientCloseHandler>(
        *hub_, *token_,
        VpnCloseOps{[&monitor] { return monitor.getActiveVpnIds(); },
                    [&vpn](const std::string& vpnId) {
                        vpn.ensureStarted();
                        return vpn.disconnectVpn(vpnId).code == 0;
                    }});
    close_->registerTopics();
    VpnController::registerRoutes(*api_, *vpn_, *sites_, *clientSettings_, *analytics_);
    icons_->registerIconRoute(*api_);
    // A stop control or a console signal from now on also ends the agent and
    // the tunnel changes before the adapters go.
    host_.setCleanup([this] { endTunnels(); });
    checkStop();
}

// The settings, the cloud client and WireGuard control; the adapters an
// earlier run left, the local secrets' access, the database and the token.
void ServiceRuntime::buildCore() {
    settings_ = std::make_unique<ServiceSettings>(properties_, folder_);
    http_ = std::make_unique<CloudHttpClient>(properties_, settings_->endpoints());
    WireGuardControlOptions wireGuardOptions;
    wireGuardOptions.tunnelName = properties_.get(kWireGuardTunnelNameKey).value_or("");
    wireGuard_ = std::make_unique<WireGuardControl>(WireGuardPaths::under(folder_), wireGuardOptions);
    // From now on a stop control or a console signal removes the adapters.
    host_.setCleanup([this] { removeAdapters(); });

    // Adapters left over from an earlier run.
    QLOG_INFO << "[Main] Service startup: Cleaning up any residual WireGuard adapters...";
    if (std::string failure = logger_.failure(); !failure.empty()) {
        reportLogFailure(folder_, failure);
        throw StartupEnded{kExitLogFailed};
    }
    startApiServer();
    restrictLocalSecrets(properties_, protection_);
    if (std::string problem = protection_.problem(); !problem.empty())
        QLOG_CRITICAL << safeFormat("[Main] Stored secrets cannot be protected: {}", problem);
    try {
        removeAdapters();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[Main] Startup cleanup failed: {}", e.what());
    }
    checkStop();

    // Session token of the local API.
    startSessionToken();
}

// The API server accepts and makes its TLS handshakes from here on, while the
// rest is built; its requests wait until listen() opens them, once every
// route is there. The peer-link server starts in listen().
void ServiceRuntime::startApiServer() {
    const bool serviceMode = host_.serviceMode();
    api_ = std::make_unique<ApiApp>();
    peerLink_ = std::make_unique<ApiApp>();

    // API port: in service mode the first from the base port up that can be
    // bound when the server binds (and published once it listens); "-p" in
    // console mode. The peer-link port is chosen the same way, above it.
    int apiPort = options_.basePort;
    if (!serviceMode && !commandLine_.error.empty()) {
        QLOG_CRITICAL << safeFormat("[Main] Invalid command line: {}", commandLine_.error);
        throw StartupEnded{kExitBadArguments};
    }
    if (!serviceMode && commandLine_.apiPort) {
        apiPort = *commandLine_.apiPort;
        QLOG_INFO << safeFormat("[Main] Quon Server port {}.", apiPort);
    }

    // Concurrency: how many handlers may run (and block) at once; the I/O
    // threads follow the cores and handler threads start only when needed.
    api_->bindAddress("127.0.0.1").port(static_cast<uint16_t>(apiPort)).concurrency(256).staticDir(folder_ / "static");
    if (serviceMode) api_->portSearch(65535);
    api_->holdRequests();
    serversStopped_ = false;
    apiRun_ = api_->runAsync();
    // Clients connecting meanwhile wait in the backlog. The pair loads (or is
    // made) on a thread of its own while the rest of the start goes on; the
    // server accepts once it has the context, and listen() waits for it.
    tls_ = std::async(std::launch::async, [this] { return loadTls(); });
}

// The client identity no server runs without, icons and language, the hub,
// the agent launcher and the routes.
void ServiceRuntime::buildServers() {
    identity_ = std::make_unique<AuthInitService>(*db_);
    auto identity = identity_->getOrGenerateClientId();
    if (identity.code != 0) {
        QLOG_INFO << safeFormat("[Main] Authentication initialization failed: {}", identity.message);
        throw StartupEnded{kExitIdentityFailed};
    }
    if (identity.data.empty())
        QLOG_WARNING << "[Main] Authentication initialized with an empty client id";
    else
        QLOG_INFO << "[Main] Authentication initialized successfully";
    checkStop();

    // Icon cache and the installer's language choice.
    models_ = std::make_unique<DeviceModelService>(*http_, properties_, settings_->endpoints());
    icons_ = std::make_unique<ResourceIconService>(folder_ / "icon_cache", *db_, *models_, *http_);
    icons_->warmup();
    language_ = std::make_unique<LanguageConfig>();
    applyStartupLanguage(folder_, *db_, *language_);

    // The hub and the agent it links to; WebSocket and upgrade routes.
    hub_ = std::make_unique<WebsocketContext>();
    PeerAgentLauncherOptions launcherOptions;
    // The agent learns its NAT type from its start on; the VPN parts exist by then.
    launcherOptions.stunHost = [this] { return stun_ ? stun_->currentHost() : std::string(); };
    launcher_ = std::make_unique<PeerAgentLauncher>(std::move(launcherOptions));
    registerWebsocketRoutes(*api_, true);
    registerWebsocketRoutes(*peerLink_, false);
    upgrade_ = std::make_unique<SoftwareUpgradeService>(*http_, *hub_, settings_->endpoints(), folder_);
    SoftwareUpgradeController::registerRoutes(*api_, *upgrade_);
    checkStop();

    peerLink_->bindAddress("127.0.0.1").concurrency(2).staticDir(folder_ / "static");
}

// No server runs without its TLS context: one serves both, so the certificate
// is parsed and checked once. A pair in the folder that loads, matches and
// lasts is kept as loaded; otherwise it is made anew (or the backup taken).
// The API server gets it at once; the peer-link server in listen().
web::TlsContextPtr ServiceRuntime::loadTls() {
    fs::path certPath = folder_ / "QuonService.crt";
    fs::path keyPath = folder_ / "QuonService.key";
    web::TlsContextPtr tls = kept(certPath, keyPath);
    if (tls) {
        QLOG_INFO << "[Main] CERTIFICATE exists and is still valid.";
    } else if (!ensureServerCertificateIn(folder_)) {
        certPath = folder_ / "backup" / "QuonService.crt";
        keyPath = folder_ / "backup" / "QuonService.key";
    }
    try {
        if (!tls) {
            // A missing file reads as empty: the context then refuses it.
            tls = web::makeTlsContext(platform::readFile(certPath).value_or(""),
                                      platform::readFile(keyPath).value_or(""));
        }
        api_->ssl(tls);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[Main] Cannot load the TLS certificate {}: {}", certPath.string(), e.what());
        throw StartupEnded{kExitTlsFailed};
    }
    return tls;
}

// Both servers listen before the agent is told the peer-link port and before
// the start counts as done; a server that cannot listen ends the start at once
// (the service manager starts it again). The API server binds first; the peer
// link then takes a port above it (below it when there is none), never one
// merely probed earlier. 0 once both listen, else the exit code.
int ServiceRuntime::listen() {
    struct Server {
        const char* name;
        ApiApp& app;
        std::future<void>& run;
    };
    serversStopped_ = false;
    // A pair that could not be loaded ends the start here.
    if (tls_.valid()) peerLink_->ssl(tls_.get());
    for (Server server : {Server{"API", *api_, apiRun_}, Server{"peer-link", *peerLink_, peerRun_}}) {
        if (&server.app == peerLink_.get()) {
            const uint16_t api = api_->port();
            if (api < 65535)
                peerLink_->port(static_cast<uint16_t>(api + 1)).portSearch(65535, 1024);
            else
                peerLink_->port(1024).portSearch(65534);
        }
        if (!server.run.valid()) server.run = server.app.runAsync();
        std::string failure;
        Listening state = waitListening(host_, server.app, server.run, failure);
        if (state == Listening::Stopped) {
            QLOG_INFO << "[Main] Start-up ended: a stop was requested";
            return stopServers();
        }
        if (state == Listening::Failed) {
            QLOG_CRITICAL << safeFormat("[Main] Cannot start the {} server: {}", server.name, failure);
            stopServers();
            return kExitBindFailed;
        }
        server.app.getMiddleware().setServerPort(server.app.port());
        server.app.openRequests();
        // The desktop program reads the port once the API answers on it.
        if (&server.app == api_.get() && host_.serviceMode() && !writeServicePortFile(folder_, api_->port()))
            QLOG_WARNING << safeFormat("[Main] Cannot write service.port: the desktop program keeps the port it knew");
    }
    return 0;
}

int ServiceRuntime::serve() {
    if (int failed = listen(); failed != 0 || serversStopped_) return failed;
    if (host_.stopRequested()) {
        QLOG_INFO << "[Main] Start-up ended: a stop was requested";
        return stopServers();
    }

    // The peer agent, on the port the peer-link server now holds.
    launcher_->start(peerLink_->port());

    QLOG_INFO << safeFormat("[Main] Service ready: API port {}, peer-link port {}", api_->port(), peerLink_->port());
    if (host_.serviceMode()) {
        platform::notifyServiceState(platform::ServiceState::Running, 0, 0);
    } else {
        std::printf("QuonService ready: https://127.0.0.1:%u/ (peer link on port %u)\n", unsigned{api_->port()},
                    unsigned{peerLink_->port()});
        std::fflush(stdout);
    }
    if (options_.onListening) options_.onListening(api_->port(), peerLink_->port());

    // Run until a stop. The start-up's and the stop's lines are written at
    // once; in between the log is buffered, off the requests' path.
    logger_.setBuffered(true);
    host_.waitForStop();
    logger_.setBuffered(false);
    return stopServers();
}
