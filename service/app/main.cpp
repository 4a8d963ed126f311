#include <csignal>

#include "service/cloud/ResourceIconService.h"
#include "service/cloud/SoftwareUpgradeController.h"
#include "service/core/http/DownloadProgress.h"
#include "service/core/agent/PeerAgentLauncher.h"
#include "service/app/ServiceMain.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/vpn/VpnController.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"

int main(int argc, char** argv) {
    // OpenSSL writes to its sockets with write(): a client that hung up would
    // otherwise end the whole service with SIGPIPE instead of an EPIPE error.
    signal(SIGPIPE, SIG_IGN);
    auto& seams = startupSeams();
    seams.initWireGuardPaths = [] { initWireGuardPaths(); };
    seams.removeResidualAdapters = [] { removeResidualAdapters(); };
    seams.startPeerAgent = [](int peerLinkPort) { PeerAgentLauncher::getInstance().start(peerLinkPort); };
    seams.warmupIcons = [] { ResourceIconService::getInstance().warmup(); };
    seams.registerWebsocketRoutes = [](ApiApp& app, bool apiServer) {
        WebsocketRoute().registerRoutes(app);
        // "close" disconnects the VPNs the monitor watches.
        if (apiServer)
            WebsocketContext::getInstance().setVpnSeams(
                {[] { return VpnSpeedMonitorService::getInstance().getActiveVpnIds(); },
                 [](const std::string& id) { return VpnWebService::getInstance().disconnectVpn(id).code == 0; }});
    };
    seams.registerUpgradeRoutes = [](ApiApp& app) { SoftwareUpgradeController::registerRoutes(app); };
    seams.registerVpnRoutes = [](ApiApp& app) { VpnController::registerRoutes(app); };
    seams.registerIconRoute = [](ApiApp& app) { ResourceIconService::getInstance().registerIconRoute(app); };
    seams.onStopping = [] {
        PeerAgentLauncher::getInstance().stopAll();
        ResourceIconService::getInstance().shutdown();
    };
    setDownloadProgressSink([](const std::string& topic, const std::string& text) {
        WebsocketContext::getInstance().publish(topic, text);
    });
    return serviceEntry(argc, argv);
}
