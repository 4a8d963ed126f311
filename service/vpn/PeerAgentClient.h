#pragma once
// The service's two requests to the peer agent over the hub: a connect that
// asks for a punched path and the cloud's VPN configuration, and a disconnect
// that ends the agent's session. Both block the calling thread until the agent
// answers or the wait runs out.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/P2PMessages.h"
#include "common/VpnInfo.h"
#include "service/vpn/VpnEndpoints.h"

class WebsocketContext;

// A connect request that was answered.
struct PeerConnectResult {
    int32_t errorCode = 0;  // the cloud's code when its error reads, else the agent's
    std::string msg;
    std::optional<std::string> newEncryptInfo;   // sent by the cloud with kCloudNewEncryptInfo; secret
    std::optional<nlohmann::json> eventTracking;  // the agent's session statistics, unread
    std::optional<VpnInfo> vpnInfo;               // with the punched listen port and endpoint

    bool operator==(const PeerConnectResult&) const = default;
};

inline constexpr std::chrono::milliseconds kDefaultPeerRequestWait{60000};

struct PeerAgentClientOptions {
    // How long a caller waits for the agent's answer.
    std::chrono::milliseconds wait = kDefaultPeerRequestWait;
};

// What the connection manager asks of the peer agent; PeerAgentClient asks it
// over the hub, tests answer it themselves.
class PeerAgentRequests {
public:
    virtual ~PeerAgentRequests() = default;

    // Absent when no agent listens, none answered in time, or the answer did not read.
    virtual std::optional<PeerConnectResult> requestVpnConnect(const std::string& clientId,
                                                               const std::string& encryptInfo,
                                                               const std::string& stunUrl,
                                                               const std::string& deviceType) = 0;

    // The disconnect in two halves: sent now (the agent ends a session still
    // negotiating at once), its answer waited for later, at most the rest of
    // the wait counted from the send.
    struct PendingDisconnect {
        std::optional<std::future<P2PRequestResult>> answer;  // empty: not sent
        std::chrono::steady_clock::time_point sentAt;
    };
    virtual PendingDisconnect sendVpnDisconnect(const std::string& encryptInfo) = 0;
    // True exactly when the agent answered with errorCode 0.
    [[nodiscard]] virtual bool awaitVpnDisconnect(PendingDisconnect& pending) = 0;
};

class PeerAgentClient : public PeerAgentRequests {
public:
    // `endpoints` names the cloud host the agent is to use.
    PeerAgentClient(WebsocketContext& hub, EndpointsSource endpoints, PeerAgentClientOptions options = {});

    std::optional<PeerConnectResult> requestVpnConnect(const std::string& clientId, const std::string& encryptInfo,
                                                       const std::string& stunUrl,
                                                       const std::string& deviceType) override;

    PendingDisconnect sendVpnDisconnect(const std::string& encryptInfo) override;
    [[nodiscard]] bool awaitVpnDisconnect(PendingDisconnect& pending) override;

private:
    WebsocketContext& hub_;
    EndpointsSource endpoints_;
    PeerAgentClientOptions options_;
};
