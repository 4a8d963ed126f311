#pragma once
// The three WebSocket paths of both local servers, bound to the hub. The
// peer-link path admits only the peer agent: its upgrade must carry the secret
// the launcher gave the agent, and every close of it restarts the agent unless
// the service is stopping.
#include <functional>
#include <string>
#include <utility>

#include "common/LocalApi.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/web/WebSocket.h"

// How the peer-link path checks and restarts the agent: the service passes
// its launcher's secret check, spaced restart and stop state, tests their
// stand-ins. An empty check admits nobody; without `stopping` every close
// restarts.
struct PeerLinkPolicy {
    using SecretCheck = std::function<bool(const std::string& presentedSecret)>;
    PeerLinkPolicy() = default;
    PeerLinkPolicy(SecretCheck check, std::function<void()> restart, std::function<bool()> stops = {})
        : isAgentSecret(std::move(check)), restartAgent(std::move(restart)), stopping(std::move(stops)) {}

    SecretCheck isAgentSecret;
    std::function<void()> restartAgent;
    // True once the service stops: a close then restarts nothing.
    std::function<bool()> stopping;
};

// Close hook of the peer-link path: the hub forgets the connection, then the
// agent is restarted (on the launcher's own thread), unless the service is
// stopping; the log line says which.
void onPeerSocketClosed(WebsocketContext& hub, const PeerLinkPolicy& policy, web::websocket::Connection& conn,
                        const std::string& reason);

// Sets the hooks of the three paths on rules made by `addRule(path)`.
void addHubRules(const std::function<web::websocket::Rule&(const std::string& path)>& addRule, WebsocketContext& hub,
                 PeerLinkPolicy policy);

class WebsocketRoute {
public:
    template <typename App>
    void registerRoutes(App& app, WebsocketContext& hub, PeerLinkPolicy policy) {
        addHubRules([&app](const std::string& path) -> web::websocket::Rule& { return app.websocket(path); }, hub,
                    std::move(policy));
    }
};
