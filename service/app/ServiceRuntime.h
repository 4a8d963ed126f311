#pragma once
// Everything one run of the service is made of, built by the constructor in
// the order below and destroyed in reverse. Each part gets what it uses by
// reference; nothing else in the service reaches a part another way. The
// process's own set-up (umask, signals, log sink...) is ServiceProcess's.
//
// Order: the settings (log level, environment, endpoints), the cloud HTTP
// client, WireGuard control, the client database, the session token, the two
// servers, the client identity, device models and icons, the language, the
// hub, the agent launcher, the hub's topics, the upgrade service, analytics,
// the VPN parts (they use the icons and analytics), and last the "close"
// handler (it uses the VPN parts and the token).
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ProtectedValue.h"
#include "platform/Registry.h"
#include "service/app/ServiceMain.h"

class Analytics;
class ClientCloseHandler;
class CloudHttpClient;
class ConnectionTable;
class Database;
class DeviceModelService;
class LanguageConfig;
class LanguageTopics;
class PeerAgentClient;
class PeerAgentLauncher;
class ProgramSettings;
class ResourceIconService;
class ServiceSettings;
class SessionToken;
class SoftwareUpgradeService;
class StunHostSource;
class AuthInitService;
class CrowFileLogger;
class VpnClientSettings;
class VpnSiteList;
class VpnSpeedMonitorService;
class VpnWebService;
class WebsocketContext;
class WireGuardControl;
class WireGuardTunnel;
namespace web {
class TlsContext;
}

// Ends a start-up that cannot complete, its reason logged: the run's exit code
// (kExit..., or 0 when a stop was requested meanwhile).
struct StartupEnded {
    int exitCode;
};

class ServiceRuntime {
public:
    // Builds every part (core, servers, VPN parts), each one set once this
    // returns; throws StartupEnded when the start cannot complete.
    ServiceRuntime(ServiceHost& host, CrowFileLogger& logger, ProgramSettings& properties,
                   std::filesystem::path folder, const std::vector<std::string>& args, RunOptions options);
    // Stops what still runs, then lets the parts go in reverse order.
    ~ServiceRuntime();
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    // Both servers listen, the agent starts, and the run lasts until the
    // host's stop; the exit code.
    int serve();

private:
    void buildCore();
    void startApiServer();
    void buildServers();
    void buildVpnParts();
    std::shared_ptr<web::TlsContext> loadTls();
    void checkStop();
    void teardown();
    void removeAdapters();
    // The stop's first part, on the thread that took the stop.
    void endTunnels();
    // Ends what the start-up began: agent restarts and icon work.
    void stopParts();
    void startSessionToken();
    void registerWebsocketRoutes(ApiApp& app, bool apiServer);
    int listen();
    int stopServers();

    ServiceHost& host_;
    CrowFileLogger& logger_;
    ProgramSettings& properties_;  // QuonService.properties in the program folder
    const std::filesystem::path folder_;  // the program folder
    const CommandLine commandLine_;
    const RunOptions options_;
    const StorageProtection protection_;  // of the stored secrets, from the settings
    const platform::Registry registry_;   // the key store: the autostart value, the theme

    std::unique_ptr<ServiceSettings> settings_;
    std::unique_ptr<CloudHttpClient> http_;
    std::unique_ptr<WireGuardControl> wireGuard_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<SessionToken> token_;
    std::unique_ptr<ApiApp> api_;
    std::unique_ptr<ApiApp> peerLink_;
    std::unique_ptr<AuthInitService> identity_;
    std::unique_ptr<DeviceModelService> models_;
    std::unique_ptr<ResourceIconService> icons_;
    std::unique_ptr<LanguageConfig> language_;
    std::unique_ptr<WebsocketContext> hub_;
    std::unique_ptr<PeerAgentLauncher> launcher_;
    std::unique_ptr<LanguageTopics> languageTopics_;
    std::unique_ptr<SoftwareUpgradeService> upgrade_;
    std::unique_ptr<Analytics> analytics_;
    std::unique_ptr<ConnectionTable> connections_;
    std::unique_ptr<StunHostSource> stun_;
    std::unique_ptr<PeerAgentClient> peers_;
    std::unique_ptr<WireGuardTunnel> tunnel_;
    std::unique_ptr<VpnSpeedMonitorService> monitor_;
    std::unique_ptr<VpnWebService> vpn_;
    std::unique_ptr<VpnSiteList> sites_;
    std::unique_ptr<VpnClientSettings> clientSettings_;
    std::unique_ptr<ClientCloseHandler> close_;

    std::future<void> apiRun_;
    std::future<void> peerRun_;
    std::future<std::shared_ptr<web::TlsContext>> tls_;  // loading while the start goes on
    bool serversStopped_ = true;
};
