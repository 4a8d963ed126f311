#include <csignal>

#include "common/LanguageConfig.h"
#include "service/app/ClientCloseHandler.h"
#include "service/app/ServiceMain.h"
#include "service/cloud/ResourceIconService.h"
#include "service/cloud/SoftwareUpgradeController.h"
#include "service/core/agent/PeerAgentLauncher.h"
#include "service/core/db/Database.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/language/LanguageTopics.h"
#include "service/vpn/VpnController.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"

namespace {

// The gate of both servers, the three WebSocket paths with the launcher's
// peer-link policy, and (once, with the API server) the topics the service
// answers on the hub.
void registerWebsocketRoutes(ApiApp& app, bool apiServer) {
    PeerAgentLauncher& launcher = PeerAgentLauncher::getInstance();
    WebsocketContext& hub = WebsocketContext::getInstance();
    SessionToken& token = SessionToken::getInstance();
    auto isAgentSecret = [&launcher](const std::string& presented) { return launcher.isAgentSecret(presented); };
    app.get_middleware().bind([&token] { return token.current(); }, isAgentSecret);
    WebsocketRoute().registerRoutes(app, hub, PeerLinkPolicy{isAgentSecret, [&launcher] { launcher.restart(); }});
    if (!apiServer) return;
    token.registerTopics(hub);
    // Transitional: the service runtime will own these; until then they live
    // as long as the process-wide hub that calls them.
    auto* languageTopics = new LanguageTopics(Database::getInstance(), LanguageConfig::getInstance(), hub);
    languageTopics->registerTopics();
    // "close" disconnects the VPNs the monitor watches.
    auto* closeHandler = new ClientCloseHandler(
        hub, token,
        VpnCloseOps{[] { return VpnSpeedMonitorService::getInstance().getActiveVpnIds(); },
                    [](const std::string& vpnId) { return VpnWebService::getInstance().disconnectVpn(vpnId).code == 0; }});
    closeHandler->registerTopics();
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL writes to its sockets with write(): a client that hung up would
    // otherwise end the whole service with SIGPIPE instead of an EPIPE error.
    signal(SIGPIPE, SIG_IGN);
    auto& seams = startupSeams();
    seams.initWireGuardPaths = [] { initWireGuardPaths(); };
    seams.removeResidualAdapters = [] { removeResidualAdapters(); };
    seams.startPeerAgent = [](int peerLinkPort) { PeerAgentLauncher::getInstance().start(peerLinkPort); };
    seams.warmupIcons = [] { ResourceIconService::getInstance().warmup(); };
    seams.registerWebsocketRoutes = registerWebsocketRoutes;
    seams.registerUpgradeRoutes = [](ApiApp& app) { SoftwareUpgradeController::registerRoutes(app); };
    seams.registerVpnRoutes = [](ApiApp& app) { VpnController::registerRoutes(app); };
    seams.registerIconRoute = [](ApiApp& app) { ResourceIconService::getInstance().registerIconRoute(app); };
    seams.onStopping = [] {
        PeerAgentLauncher::getInstance().stopAll();
        ResourceIconService::getInstance().shutdown();
    };
    return serviceEntry(argc, argv);
}
