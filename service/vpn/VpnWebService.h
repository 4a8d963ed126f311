#pragma once
// The connection manager behind the local connect, disconnect, delete and
// outbound-mode routes. It connects one stored VPN at a time (asking the peer
// agent for a punched path and the cloud's configuration, then starting the
// tunnel) and records every connect in the connection table.
//
// Connects, disconnects (deletes too) and reconnections change the one tunnel one
// at a time: a second connect waits for the first, and a disconnect or delete
// stops the tunnel only when no other VPN is connected or connecting.
//
// Lock order: the tunnel change lock, then the speed monitor's lock, then the
// table's lock, then the tunnel's. The reconnection runs with the monitor's lock
// held and so only tries the tunnel change lock (busy: postponed to a later
// tick). The table's lock is never held while calling into the monitor, and never
// while stopping or starting the tunnel except by the outbound-mode change,
// which restarts the connected VPN's tunnel under it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnModels.h"

class ConnectionTable;
class Database;
class LanguageConfig;
class PeerAgentClient;
class StunHostSource;
class VpnSpeedMonitorService;
class WebsocketContext;
class WireGuardTunnel;

// VpnConnectInfo and VpnConnectTiming (connectVpn writes its p2pInfos and
// WireGuard times) are in VpnModels.h.

inline constexpr const char* kStatusChangeTopic = "/topic/vpn/vpnConnectionStatusChange";
inline constexpr const char* kWinToastTopic = "/topic/vpn/winToast";

// True for the cloud codes whose code and message a connect passes on unchanged.
bool isPassThroughCloudError(int32_t code);

// Model and model version of the devices whose icons a connect preloads.
using IconPreload = std::function<void(const std::vector<std::pair<std::string, std::string>>& models)>;

struct VpnOptions {
    // The pause between the tunnel stop and the new connect of a reconnection.
    std::chrono::milliseconds reconnectPause{1000};
};

class VpnWebService {
public:
    // Installs the monitor's disconnection callback; the destructor clears it.
    VpnWebService(Database& db, ConnectionTable& table, PeerAgentClient& peers, WireGuardTunnel& tunnel,
                  VpnSpeedMonitorService& monitor, StunHostSource& stun, WebsocketContext& hub,
                  const LanguageConfig& texts, IconPreload preloadIcons, VpnOptions options = {});
    ~VpnWebService();
    VpnWebService(const VpnWebService&) = delete;
    VpnWebService& operator=(const VpnWebService&) = delete;

    // At the first VPN route or "close": queues the first STUN host fetch and
    // starts the monitor's ticks. Later calls do nothing.
    void ensureStarted();

    // Waits while another connect or a disconnect runs.
    OperationResponse<VpnConnectInfo> connectVpn(const std::string& vpnId, const std::string& deviceType,
                                                 VpnConnectTiming& timing);
    // Resets the entry, asks the agent to end its session, stops watching the
    // VPN and stops the tunnel, unless another VPN is the one connected.
    OperationResponse<void> disconnectVpn(const std::string& vpnId);
    // Disconnects, then removes the entries and the stored connection.
    OperationResponse<void> deleteVpn(const std::string& vpnId);
    // The monitor's disconnection callback, run on its thread with its lock
    // held: stops the tunnel, pauses, connects again; postponed while another
    // connect or disconnect runs.
    void handleAutoReconnect(const std::string& vpnId);
    // Lets the monitor find the VPN lost again.
    void resetReconnectStatus(const std::string& vpnId);
    // Stores "global" or "pac" and restarts the first connected VPN's tunnel with it.
    OperationResponse<void> setOutboundMode(const std::string& mode);
    // The stored mode, "global" when none is stored.
    OperationResponse<std::string> getOutboundMode();
    // Publishes {"errorCode":"<code>","status":"0","vpnId":"<id>"} on kStatusChangeTopic.
    void pushConnectionStatusChange(const std::string& vpnId, int32_t code);
    // The STUN host source's fetch, run on the caller's thread.
    void fetchStunUrl();

private:
    // connectVpn with the tunnel change lock already held.
    OperationResponse<VpnConnectInfo> connectHeld(const std::string& vpnId, const std::string& deviceType,
                                                  VpnConnectTiming& timing);
    void publishToast(const std::string& titleKey, const std::string& messageKey);

    Database& db_;
    ConnectionTable& table_;
    PeerAgentClient& peers_;
    WireGuardTunnel& tunnel_;
    VpnSpeedMonitorService& monitor_;
    StunHostSource& stun_;
    WebsocketContext& hub_;
    const LanguageConfig& texts_;
    IconPreload preloadIcons_;
    VpnOptions options_;
    std::once_flag started_;
    // One tunnel change at a time: a connect, a disconnect and a reconnection each
    // hold it for their whole run. Comes before the monitor's lock and the table's
    // lock; the monitor's thread (its lock held) only ever tries it.
    std::mutex tunnelChangeMutex_;
};
