#pragma once
// The connection manager: one process-wide object behind the local VPN routes.
// It connects one stored VPN at a time (asking the peer agent for a punched path
// and the cloud's configuration, then starting the tunnel), keeps the STUN host
// that it hands to the agent, and records every connect in the connection-state
// list (VpnConnectionState.h).
//
// Connects, disconnects (deletes too) and reconnections change the one tunnel one
// at a time: a second connect waits for the first, and a disconnect or delete
// stops the tunnel only when no other VPN is connected or connecting.
//
// Lock order: the tunnel change lock, then the speed monitor's lock, then the
// list lock, then the tunnel's. The reconnection runs with the monitor's lock
// held and so only tries the tunnel change lock (busy: postponed to a later
// tick). The list lock is never held while calling into the monitor, and never
// while stopping or starting the tunnel except by the outbound-mode change,
// which restarts the connected VPN's tunnel under it; the STUN locks are never
// held together with the list lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ThreadPool.h"
#include "common/VpnInfo.h"
#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnConnectionState.h"
#include "service/vpn/VpnInvitation.h"
#include "service/vpn/VpnModels.h"
#include "service/vpn/WireGuardConfig.h"

class VpnSpeedMonitorService;
class WebsocketContext;

// VpnConnectInfo and VpnConnectTiming (connectVpn writes its p2pInfos and
// WireGuard times) are in VpnModels.h.

inline constexpr const char* kStunHostPath = "/api/v1/app/ferroquay/stun";
inline constexpr const char* kStatusChangeTopic = "/topic/vpn/vpnConnectionStatusChange";
inline constexpr const char* kWinToastTopic = "/topic/vpn/winToast";
inline constexpr const char* kFullTunnelAllowedIps = "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1";
// Settings key of the STUN host used until the cloud has named one.
inline constexpr const char* kDefaultStunHostKey = "stun.defaultHost";

// True for the cloud codes whose code and message a connect passes on unchanged.
bool isPassThroughCloudError(int32_t code);

// List operations; the caller holds connectionStatesMutex (markConnectionFailed
// takes it itself).
void resetConnectionState(VpnConnectionState& state);
void markConnectionConnected(VpnConnectionState& state, const std::string& vpnId, const VpnConnectInfo& info,
                             const WireGuardConfig& config, const std::string& deviceType);
void markConnectionFailed(const std::string& vpnId, int32_t code);

class VpnWebService {
public:
    // Created on first use (queues the first STUN host fetch and installs the
    // monitor's disconnection callback); kept until the process ends.
    static VpnWebService& getInstance();

    ~VpnWebService();
    VpnWebService(const VpnWebService&) = delete;
    VpnWebService& operator=(const VpnWebService&) = delete;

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
    // Pool task: asks the cloud for the STUN host after the fetch delay.
    void fetchStunUrl();

    // Site list (VpnStatusQueries.cpp). None changes the connection-state list.
    // Imports an invitation link; the new device's data, or none on failure.
    OperationResponse<DeviceInvitation> addVpn(const std::string& invitationUrl);
    // The cloud's online status of the stored VPNs' devices; a failed cloud
    // call answers its own code and message with an empty list.
    OperationResponse<std::vector<DeviceStatus>> getVpnStatus(const std::vector<DeviceStatusQuery>& queries);
    // Every entry of the connection-state list, in list order.
    OperationResponse<std::vector<VpnStatusInfo>> getConnectionStatus();
    // Icon key -> "/icons/<file>" for the modelled devices the listed VPNs grant.
    OperationResponse<std::map<std::string, std::string>> getResourceIcons();

    // Seams for tests, set before the first getInstance where it matters.
    // The wait before each fetch (10 s unless set). A change also applies to a
    // fetch already waiting; the wait ends early, with no request, at exit.
    static void setStunFetchDelay(std::chrono::milliseconds delay);
    // The monitor that connects start and stop; null: the process-wide one.
    static void useMonitor(VpnSpeedMonitorService* monitor);
    // The pause between the tunnel stop and the new connect of a reconnection (1 s unless set).
    static void setReconnectPause(std::chrono::milliseconds pause);

    // Settings and help pages (VpnSystemInfo.cpp); none touches the connection
    // list. Each catches its exceptions and answers -2 with an empty payload.
    OperationResponse<SysInfo> getSysInfo();
    // Publishes the new log bundle's folder on "/topic/vpn/open/folder".
    OperationResponse<std::string> downloadLog();
    // Publishes "license" on "/topic/vpn/open/folder".
    OperationResponse<void> openLicense();
    // Publishes an http or https address on "/topic/vpn/open/url"; any other
    // text answers -1102400 and publishes nothing.
    OperationResponse<void> openUrl(const std::string& url);
    OperationResponse<void> setWebCache(const std::vector<CacheEntry>& entries);
    OperationResponse<std::vector<CacheEntry>> getWebCache(const std::vector<std::string>& keys);
    // Stores the consent, then sets the usage-analytics flag.
    OperationResponse<void> setUserExperience(bool enabled);
    OperationResponse<bool> getUserExperience();
    OperationResponse<bool> getAutoBoot();

private:
    VpnWebService();
    // connectVpn with the tunnel change lock already held.
    OperationResponse<VpnConnectInfo> connectHeld(const std::string& vpnId, const std::string& deviceType,
                                                  VpnConnectTiming& timing);
    // Queues a fetch and answers the cached host, or the default one.
    std::string getStunUrl();
    // False when the process is ending.
    bool waitBeforeFetch();

    ThreadPool pool_;
};
