/*
 * Binds the hub's connection hooks to the three WebSocket paths. The web app and desktop paths
 * share the same open, message and close hooks and admit every upgrade as an ordinary connection.
 * The peer-link path reuses the open and message hooks but checks the secret header on accept and
 * marks the connection as the peer link. Its close goes through onPeerSocketClosed, so the hub
 * forgets the link before the agent is restarted or the stop is logged.
 */
#include "service/core/hub/WebsocketRoute.h"

#include "common/PeerLink.h"
#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

void onPeerSocketClosed(WebsocketContext& hub, const PeerLinkPolicy& policy, web::websocket::Connection& conn,
                        const std::string& reason) {
    hub.onClose(conn, reason);
    // An empty stopping function counts as not stopping, so every close then takes the restart
    // branch.
    if (policy.stopping && policy.stopping()) {
        QLOG_INFO << safeFormat("[VPN] P2P connection lost: {}", reason);
        return;
    }
    QLOG_INFO << safeFormat("[VPN] P2P connection lost: {}, restarting P2P service", reason);
    // Without a restartAgent function the close is only logged.
    if (policy.restartAgent) policy.restartAgent();
}

void addHubRules(const std::function<web::websocket::Rule&(const std::string& path)>& addRule, WebsocketContext& hub,
                 PeerLinkPolicy policy) {
    auto open = [&hub](web::websocket::Connection& conn) { hub.onOpen(conn); };
    auto message = [&hub](web::websocket::Connection& conn, const std::string& text, bool isBinary) {
        hub.onMessage(conn, text, isBinary);
    };
    auto close = [&hub](web::websocket::Connection& conn, const std::string& reason) { hub.onClose(conn, reason); };

    // These connections go to the hub with peerLink left false, so they are never sent requests on
    // the peer agent's topics.
    for (const char* path : {kWebAppSocketPath, kDesktopSocketPath}) {
        addRule(path)
            .onAccept([&hub](const web::Request& req, void** userData) { return hub.onAccept(req, userData); })
            .onOpen(open)
            .onMessage(message)
            .onClose(close);
    }
    addRule(kPeerLinkSocketPath)
        .onAccept([&hub, check = policy.isAgentSecret](const web::Request& req, void** userData) {
            // Requests on this path carry keys and client ids: only the agent we started may listen.
            const std::string& presented = req.getHeaderValue(kPeerSecretHeader);
            // An empty check, a missing header or a mismatch all refuse the upgrade; the check is
            // never called with an empty secret.
            if (!check || presented.empty() || !check(presented)) {
                QLOG_WARNING << "[VPN] Peer-link connection without the agent's secret refused";
                return false;
            }
            return hub.onAccept(req, userData, true);
        })
        .onOpen(open)
        .onMessage(message)
        .onClose([&hub, policy](web::websocket::Connection& conn, const std::string& reason) {
            // The close hook holds its own copy of policy, so it stays valid after addHubRules
            // returns.
            onPeerSocketClosed(hub, policy, conn, reason);
        });
}
