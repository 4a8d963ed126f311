#pragma once
// The hub topic "close": the desktop program is closing. Every VPN the speed
// monitor watches is disconnected and the session token renewed, whatever the
// disconnects report; the reply says whether all of it worked.
#include <functional>
#include <string>
#include <vector>

#include "common/LocalApi.h"
#include "service/core/web/WebSocket.h"

class SessionToken;
class WebsocketContext;

// What "close" needs from the VPN side: the ids of the watched VPNs, and the
// disconnect of one, true when that VPN was disconnected. An empty one finds
// no VPN.
struct VpnCloseOps {
    std::function<std::vector<std::string>()> activeVpnIds;
    std::function<bool(const std::string& vpnId)> disconnectVpn;
};

class ClientCloseHandler {
public:
    using Connection = web::websocket::Connection;

    ClientCloseHandler(WebsocketContext& hub, SessionToken& token, VpnCloseOps vpn);
    ClientCloseHandler(const ClientCloseHandler&) = delete;
    ClientCloseHandler& operator=(const ClientCloseHandler&) = delete;

    // Registers "close" on the hub's worker (a disconnect waits for the peer
    // agent's answer, which may come through the asking connection's I/O
    // thread); before the servers run.
    void registerTopics();

    void handleCloseMessage(Connection& conn);
    // False when the new token could not be saved; the old one then stays.
    [[nodiscard]] bool refreshSessionCookie();

private:
    WebsocketContext& hub_;
    SessionToken& token_;
    const VpnCloseOps vpn_;
};
