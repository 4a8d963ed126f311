#include "service/vpn/VpnWebService.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "common/JsonText.h"
#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/HttpService.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/vpn/PeerAgentRequests.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/WireGuardTunnel.h"

namespace {

using Clock = std::chrono::system_clock;

// Used when the settings name no STUN host.
constexpr const char* kBuiltInStunHost = "stun.ardenta.example";

std::optional<std::string> cachedStunHost;
std::mutex stunHostMutex;
std::mutex stunFetchMutex;

// The fetch delay and the end of the process, which cuts a waiting fetch short.
std::mutex fetchWaitMutex;
std::condition_variable fetchWake;
std::chrono::milliseconds stunFetchDelay{10000};
bool exiting = false;
std::atomic<VpnSpeedMonitorService*> monitorInUse{nullptr};

// One tunnel change at a time: a connect, a disconnect and a reconnection each
// hold it for their whole run. Comes before the monitor's lock and the list
// lock; the monitor's thread (its lock held) only ever tries it.
std::mutex tunnelChangeMutex;
std::atomic<int64_t> reconnectPauseMs{1000};

VpnSpeedMonitorService& monitor() {
    VpnSpeedMonitorService* m = monitorInUse.load();
    return m ? *m : VpnSpeedMonitorService::getInstance();
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string defaultStunHost() {
    auto host = ProgramSettings::instance().get(kDefaultStunHostKey);
    return host && !host->empty() ? *host : std::string(kBuiltInStunHost);
}

std::string joinComma(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

using ConnectResult = OperationResponse<VpnConnectInfo>;

// The result of a failed peer answer (or of none).
ConnectResult mapPeerFailure(const std::optional<PeerConnectResult>& answer, bool retry) {
    if (!answer) {
        if (retry) return {ErrorCode::P2P_ESTABLISH_FAILED.code, "Retry connection failed"};
        return ErrorCode::P2P_ESTABLISH_FAILED;
    }
    if (answer->errorCode == -1000002) return ErrorCode::P2P_TIMEOUT;
    if (isPassThroughCloudError(answer->errorCode)) return {answer->errorCode, answer->msg};
    return ErrorCode::P2P_ESTABLISH_FAILED;
}

// The tunnel settings from the cloud's configuration; the first peer's allowed
// addresses go into the entry of `vpnId` as its allowedIpText.
WireGuardConfig buildWireGuardConfig(const std::string& vpnId, const VpnInfo& info) {
    WireGuardConfig config;
    const WgInterface& wgInterface = info.wgConfig.wgInterface;
    config.privateKey = wgInterface.privateKey;
    config.address = wgInterface.address;
    config.listenPort = info.listenPort;
    config.endPointAddress = info.endPointAddress;
    config.endPointPort = info.endPointPort;

    bool dnsGiven = false;
    if (wgInterface.dnsServer1 && !wgInterface.dnsServer1->empty()) {
        config.dnsServer1 = *wgInterface.dnsServer1;
        dnsGiven = true;
    }
    if (wgInterface.dnsServer2 && !wgInterface.dnsServer2->empty()) {
        config.dnsServer2 = *wgInterface.dnsServer2;
        dnsGiven = true;
    }
    if (!dnsGiven) {
        config.dnsServer1 = "8.8.8.8";
        config.dnsServer2 = "8.8.4.4";
    }

    if (info.wgConfig.wgPeer.empty()) return config;
    const WgPeer& peer = info.wgConfig.wgPeer.front();
    config.publicKey = peer.publicKey;
    config.keepAlive = peer.keepAlive;
    if (!peer.allowedIpList.empty()) {
        std::string text = joinComma(peer.allowedIpList);
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        auto entry = findConnectionState(vpnId);
        if (entry != connectionStates.end()) entry->allowedIpText = text;
    }
    std::string mode = Database::getInstance().getOutboundMode().value_or("global");
    config.outboundMode = mode;
    config.allowedIPs = kFullTunnelAllowedIps;
    if (mode != "global") {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        auto entry = findConnectionState(vpnId);
        if (entry != connectionStates.end() && !entry->allowedIpText.empty()) config.allowedIPs = entry->allowedIpText;
    }
    return config;
}

// Whether an entry other than `vpnId`'s is connected or connecting, and so owns
// the one tunnel. The caller holds the list lock.
bool tunnelHeldByAnother(const std::string& vpnId) {
    return std::any_of(connectionStates.begin(), connectionStates.end(), [&](const VpnConnectionState& s) {
        return s.vpnId != vpnId && (s.status == 1 || s.status == 2);
    });
}

void publishToast(const std::string& titleKey, const std::string& messageKey) {
    const LanguageConfig& texts = LanguageConfig::getInstance();
    nlohmann::json toast = {{"imagePath", ""}, {"message", texts.getText(messageKey)}, {"title", texts.getText(titleKey)}};
    WebsocketContext::getInstance().publish(kWinToastTopic, toJsonText(toast));
}

}  // namespace

bool isPassThroughCloudError(int32_t code) {
    static const std::unordered_set<int32_t> codes = {-500000, -500001, -501000, -501001, -501002, -501003,
                                                      -501004, -501005, -501006, -501007, -501008, -501009,
                                                      -501010, -1001,   -52201,  -52207};
    return codes.count(code) > 0;
}

void resetConnectionState(VpnConnectionState& state) {
    state.status = 0;
    state.accessResource.reset();
    state.version.clear();
    state.serverIp.clear();
    state.allowedIpText.clear();
    state.deviceType.clear();
    state.wireGuardConfig = WireGuardConfig{};
    state.connectedAt = 0;
    state.dnsWarning.clear();
}

void markConnectionConnected(VpnConnectionState& state, const std::string& vpnId, const VpnConnectInfo& info,
                             const WireGuardConfig& config, const std::string& deviceType) {
    state.status = 1;
    state.vpnId = vpnId;
    state.accessResource = info.accessResource;
    state.version = info.version.value_or("");
    state.deviceName = info.deviceName.value_or("");
    state.serverIp = info.serverIp;
    state.wireGuardConfig = config;
    state.deviceType = deviceType;
    state.connectedAt = nowSeconds();
    state.lastErrorCode = 0;
}

void markConnectionFailed(const std::string& vpnId, int32_t code) {
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto entry = findConnectionState(vpnId);
    if (entry == connectionStates.end()) return;
    entry->status = 0;
    entry->accessResource.reset();
    entry->version.clear();
    entry->serverIp.clear();
    entry->allowedIpText.clear();
    entry->wireGuardConfig = WireGuardConfig{};
    entry->connectedAt = 0;
    entry->dnsWarning.clear();
    entry->lastErrorCode = code;
}

VpnWebService& VpnWebService::getInstance() {
    static VpnWebService instance;
    return instance;
}

VpnWebService::VpnWebService() : pool_(std::max(1u, std::thread::hardware_concurrency())) {
    getStunUrl();
    monitor().setDisconnectionCallback([this](const std::string& vpnId) { handleAutoReconnect(vpnId); });
}

VpnWebService::~VpnWebService() {
    try {
        monitor().setDisconnectionCallback({});
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(fetchWaitMutex);
        exiting = true;
    }
    fetchWake.notify_all();
}

void VpnWebService::setStunFetchDelay(std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(fetchWaitMutex);
        stunFetchDelay = delay;
    }
    fetchWake.notify_all();
}

void VpnWebService::useMonitor(VpnSpeedMonitorService* m) { monitorInUse.store(m); }

void VpnWebService::setReconnectPause(std::chrono::milliseconds pause) { reconnectPauseMs.store(pause.count()); }

OperationResponse<void> VpnWebService::disconnectVpn(const std::string& vpnId) {
    QLOG_INFO << safeFormat("[VPN] Disconnecting VPN: {}", vpnId);
    try {
        auto connection = Database::getInstance().findVpnConnectionByVpnId(vpnId);
        if (!connection) {
            QLOG_CRITICAL << safeFormat("[VPN] VPN connection not found: {}", vpnId);
            return ErrorCode::VPN_CONNECTION_NOT_FOUND;
        }
        {
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            auto entry = findConnectionState(vpnId);
            if (entry != connectionStates.end()) resetConnectionState(*entry);
        }
        // Its outcome is logged by the request; it also ends a connect of this
        // VPN that is still waiting for the agent.
        requestVpnDisconnect(connection->encryptInfo);

        // After any connect under way, which may have brought this VPN up (the
        // entry is reset once more) or another one.
        std::lock_guard<std::mutex> serial(tunnelChangeMutex);
        bool another = false;
        {
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            auto entry = findConnectionState(vpnId);
            if (entry != connectionStates.end()) resetConnectionState(*entry);
            another = tunnelHeldByAnother(vpnId);
        }
        // The user ended this VPN: the monitor must not connect it again.
        monitor().stopMonitoring(vpnId);
        if (another) {
            QLOG_INFO << safeFormat("[VPN] The tunnel belongs to another VPN and stays up: {}", vpnId);
            return OperationResponse<void>::success();
        }
        if (!disconnectWireGuard()) {
            QLOG_CRITICAL << safeFormat("[VPN] WireGuard stop failed: {}", vpnId);
            return ErrorCode::VPN_DISCONNECT_FAILED;
        }
        QLOG_INFO << safeFormat("[VPN] VPN disconnected successfully: {}", vpnId);
        publishToast("vpn_disconnected", "vpn_terminated");
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in disconnectVpn: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}

OperationResponse<void> VpnWebService::deleteVpn(const std::string& vpnId) {
    QLOG_INFO << safeFormat("[VPN] Deleting VPN: {}", vpnId);
    try {
        Database& db = Database::getInstance();
        if (!db.findVpnConnectionByVpnId(vpnId)) {
            QLOG_CRITICAL << safeFormat("[VPN] VPN connection not found: {}", vpnId);
            return ErrorCode::VPN_CONNECTION_NOT_FOUND;
        }
        disconnectVpn(vpnId);  // a failed stop does not keep the VPN
        monitor().stopMonitoring(vpnId);
        {
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            std::erase_if(connectionStates, [&](const VpnConnectionState& s) { return s.vpnId == vpnId; });
        }
        if (!db.deleteVpnConnection(vpnId)) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to delete VPN from database: {}", vpnId);
            return ErrorCode::VPN_DELETE_FAILED;
        }
        QLOG_INFO << safeFormat("[VPN] VPN deleted successfully: {}", vpnId);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in deleteVpn: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}

void VpnWebService::handleAutoReconnect(const std::string& vpnId) {
    QLOG_INFO << safeFormat("[VPN] Handling auto reconnect for VPN: {}", vpnId);
    // The monitor's lock is held here, so the tunnel change lock is only tried:
    // a connect or disconnect under way decides the tunnel, and the monitor
    // finds this VPN again on a later tick when it is still watched.
    std::unique_lock<std::mutex> serial(tunnelChangeMutex, std::try_to_lock);
    if (!serial.owns_lock()) {
        QLOG_INFO << safeFormat("[VPN] Another connect or disconnect is under way, reconnect postponed: {}", vpnId);
        resetReconnectStatus(vpnId);
        return;
    }
    try {
        std::string deviceType;
        {
            // The monitor's lock is held here; the list lock comes after it.
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            auto entry = findConnectionState(vpnId);
            if (entry != connectionStates.end()) deviceType = entry->deviceType;
        }
        monitor().stopMonitoring(vpnId);
        disconnectWireGuard();  // the agent is not told
        std::this_thread::sleep_for(std::chrono::milliseconds(reconnectPauseMs.load()));
        VpnConnectTiming timing;  // not reported
        auto result = connectHeld(vpnId, deviceType, timing);
        if (result.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Auto reconnect failed for VPN: {}, error: {}", vpnId, result.message);
            pushConnectionStatusChange(vpnId, result.code);
        } else {
            QLOG_INFO << safeFormat("[VPN] Auto reconnect successful for VPN: {}", vpnId);
        }
        resetReconnectStatus(vpnId);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in handleAutoReconnect: {}", e.what());
        pushConnectionStatusChange(vpnId, ErrorCode::SYSTEM_INTERNAL_ERROR.code);
        resetReconnectStatus(vpnId);
    }
}

void VpnWebService::resetReconnectStatus(const std::string& vpnId) {
    monitor().resetReconnectStatus(vpnId);
    QLOG_INFO << safeFormat("[VPN] Reset reconnect status for VPN: {}", vpnId);
}

OperationResponse<void> VpnWebService::setOutboundMode(const std::string& mode) {
    QLOG_INFO << safeFormat("[VPN] Setting outbound mode: {}", mode);
    try {
        if (mode != "global" && mode != "pac") return ErrorCode::INVALID_OUTBOUND_MODE;
        if (!Database::getInstance().setOutboundMode(mode)) return ErrorCode::SAVE_OUTBOUND_MODE_FAILED;

        bool restartFailed = false;
        {
            // Held across the restart, so no connect or disconnect interleaves;
            // the monitor is not called under it.
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            auto entry = std::find_if(connectionStates.begin(), connectionStates.end(),
                                      [](const VpnConnectionState& s) { return s.status == 1; });
            if (entry != connectionStates.end()) {
                QLOG_INFO << safeFormat("[VPN] Reconnecting VPN for mode change: {}", entry->vpnId);
                disconnectWireGuard();
                WireGuardConfig config = entry->wireGuardConfig;
                config.outboundMode = mode;
                config.allowedIPs = mode == "global" || entry->allowedIpText.empty() ? std::string(kFullTunnelAllowedIps)
                                                                                     : entry->allowedIpText;
                std::string dnsWarning;
                if (!connectWireGuard(config, &dnsWarning)) {
                    QLOG_CRITICAL << safeFormat("[VPN] Failed to reconnect VPN: {}", entry->vpnId);
                    resetConnectionState(*entry);
                    restartFailed = true;
                } else {
                    entry->dnsWarning = dnsWarning;
                }
            }
        }
        // The mode stays stored; the caller learns that the tunnel is down.
        if (restartFailed) return ErrorCode::WIREGUARD_START_FAILED;
        QLOG_INFO << safeFormat("[VPN] Outbound mode set successfully: {}", mode);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in setOutboundMode: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}

OperationResponse<std::string> VpnWebService::getOutboundMode() {
    QLOG_INFO << "[VPN] Getting outbound mode";
    try {
        std::string mode = Database::getInstance().getOutboundMode().value_or("global");
        QLOG_INFO << safeFormat("[VPN] Outbound mode retrieved: {}", mode);
        return OperationResponse<std::string>::success(mode);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getOutboundMode: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error", ""};
    }
}

bool VpnWebService::waitBeforeFetch() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(fetchWaitMutex);
    while (!exiting) {
        const auto until = start + stunFetchDelay;
        if (std::chrono::steady_clock::now() >= until) return true;
        fetchWake.wait_until(lock, until);  // also woken by a new delay or the exit
    }
    return false;
}

std::string VpnWebService::getStunUrl() {
    pool_.enqueue([this] { fetchStunUrl(); });  // not waited for
    std::lock_guard<std::mutex> lock(stunHostMutex);
    return cachedStunHost ? *cachedStunHost : defaultStunHost();
}

void VpnWebService::fetchStunUrl() {
    std::unique_lock<std::mutex> fetching(stunFetchMutex, std::try_to_lock);
    if (!fetching.owns_lock()) return;
    if (!waitBeforeFetch()) return;
    try {
        const std::string base = cloudBaseUrl;
        // The access key is written as a JSON string, so no character of it can
        // change the body's shape.
        const std::string body = "{\"accessKey\": " + nlohmann::json(cloudAccessKey).dump() + ", \"version\": \"1.0\"}";
        QLOG_INFO << safeFormat("[CLOUD REQ] URL: {}{}", base, kStunHostPath);
        RequestConfig config;
        config.headers = {{"Accept", "application/json"}, {"X-Client-Origin", "pc-win"}};
        config.timeoutMs = 10000;
        config.contentType = "application/json";
        auto response = HttpService::post(base + kStunHostPath, body, config);
        if (isUnreachable(response)) {
            // The host in use stays; the next connect asks again.
            QLOG_WARNING << safeFormat("[CLOUD RES ERROR] cloud not reachable: {}", hostOfUrl(base));
            return;
        }
        if (response.code != 0) {
            QLOG_CRITICAL << safeFormat("[CLOUD RES ERROR] {}", response.message);
            return;
        }
        nlohmann::json answer = parseJsonText(response.data);
        int32_t errorCode = 0;
        if (answer.is_object() && answer.contains("errorCode")) errorCode = answer.at("errorCode").get<int32_t>();
        std::string host = readStunHost(answer);
        if (errorCode != 0) return;
        QLOG_INFO << safeFormat("[CLOUD RES OK] : {}", response.data);
        // An answer without a host keeps the host in use: an empty one would
        // reach every later connect.
        if (host.empty()) return;
        std::lock_guard<std::mutex> lock(stunHostMutex);
        cachedStunHost = host;
    } catch (const std::exception& e) {
        std::string what = e.what();
        QLOG_CRITICAL << safeFormat("[GET STUN EXCEPTION] {}", what.empty() ? "Unknown exception" : what);
    } catch (...) {
        QLOG_CRITICAL << "[GET STUN EXCEPTION] Unknown exception";
    }
}

void VpnWebService::pushConnectionStatusChange(const std::string& vpnId, int32_t code) {
    try {
        nlohmann::json message = {{"errorCode", std::to_string(code)}, {"status", "0"}, {"vpnId", vpnId}};
        WebsocketContext::getInstance().publish(kStatusChangeTopic, toJsonText(message));
        QLOG_INFO << safeFormat("[VPN] Pushed connection status change: vpnId={}, errorCode={}", vpnId, code);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception pushing reconnect notification: {}", e.what());
    }
}

OperationResponse<VpnConnectInfo> VpnWebService::connectVpn(const std::string& vpnId, const std::string& deviceType,
                                                            VpnConnectTiming& timing) {
    // A second connect (or one during a disconnect) waits for the first to end.
    std::lock_guard<std::mutex> serial(tunnelChangeMutex);
    return connectHeld(vpnId, deviceType, timing);
}

OperationResponse<VpnConnectInfo> VpnWebService::connectHeld(const std::string& vpnId, const std::string& deviceType,
                                                             VpnConnectTiming& timing) {
    QLOG_INFO << safeFormat("[VPN] Connecting VPN: {}", vpnId);

    // One VPN at a time. The other connected entries are collected under the
    // list lock; their tunnel and monitoring are stopped with it released (the
    // monitor's lock comes first), then they are reset under it again.
    std::vector<std::string> others;
    {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        for (const auto& entry : connectionStates)
            if (entry.status == 1 && entry.vpnId != vpnId) others.push_back(entry.vpnId);
    }
    for (const auto& other : others) {
        QLOG_INFO << safeFormat("[VPN] Disconnecting existing VPN: {}", other);
        disconnectWireGuard();
        monitor().stopMonitoring(other);
    }
    if (!others.empty()) {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        for (const auto& other : others) {
            auto entry = findConnectionState(other);
            if (entry != connectionStates.end()) resetConnectionState(*entry);
        }
    }

    {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        auto entry = findConnectionState(vpnId);
        if (entry != connectionStates.end()) {
            entry->status = 2;
        } else {
            VpnConnectionState fresh;
            fresh.vpnId = vpnId;
            connectionStates.push_back(std::move(fresh));
        }
    }

    auto fail = [&](ConnectResult result) {
        markConnectionFailed(vpnId, result.code);
        return ConnectResult(result.code, result.message);
    };

    try {
        Database& db = Database::getInstance();
        auto credentials = db.getClientInfo();
        if (!credentials) {
            QLOG_CRITICAL << "[VPN] No client credentials found";
            return fail(ErrorCode::NO_CLIENT_CREDENTIALS);
        }
        auto connection = db.findVpnConnectionByVpnId(vpnId);
        if (!connection) {
            QLOG_CRITICAL << safeFormat("[VPN] VPN connection not found: {}", vpnId);
            return fail(ErrorCode::VPN_CONNECTION_NOT_FOUND);
        }
        const std::string stunHost = getStunUrl();

        auto answer = requestVpnConnect(credentials->clientId, connection->encryptInfo, stunHost, deviceType);
        if (!answer) {
            QLOG_CRITICAL << safeFormat("[VPN] P2P connect request failed: {}", vpnId);
            return fail(ErrorCode::P2P_ESTABLISH_FAILED);
        }
        if (answer->eventTracking) timing.p2pInfos = *answer->eventTracking;
        if (answer->errorCode != 0) {
            const bool newKey = answer->errorCode == -501007 && answer->newEncryptInfo.has_value();
            if (!newKey && answer->errorCode != -2028) {
                QLOG_CRITICAL << safeFormat("[VPN] P2P connect error: {}", answer->msg);
                return fail(mapPeerFailure(answer, false));
            }
            if (newKey) {
                QLOG_INFO << "[VPN] Updating encryptInfo and retrying connection";
                VpnConnection updated = *connection;
                updated.encryptInfo = *answer->newEncryptInfo;
                if (!db.updateEncryptInfo(updated)) {
                    QLOG_CRITICAL << "[VPN] Failed to update encryptInfo in database";
                    return fail({ErrorCode::DB_OPERATION_FAILED.code, "Failed to update encryptInfo"});
                }
                connection = updated;
            }
            auto second = requestVpnConnect(credentials->clientId, connection->encryptInfo, stunHost, deviceType);
            if (second && second->eventTracking) timing.p2pInfos = *second->eventTracking;
            if (!second || second->errorCode != 0) {
                QLOG_CRITICAL << "[VPN] Retry connection failed";
                ConnectResult result = mapPeerFailure(second, true);
                pushConnectionStatusChange(vpnId, result.code);
                return fail(result);
            }
            answer = std::move(second);
        }

        if (!answer->vpnInfo) {
            QLOG_CRITICAL << safeFormat("[VPN] No WireGuard config received: {}", vpnId);
            return fail(ErrorCode::NO_WIREGUARD_CONFIG);
        }
        const VpnInfo& info = *answer->vpnInfo;
        WireGuardConfig config = buildWireGuardConfig(vpnId, info);
        timing.wireguardConfigTime = nowMillis();
        // A record that fails the configuration check is refused by the file
        // writer, and a tunnel that did not come up is reported: both end here.
        std::string dnsWarning;
        if (!connectWireGuard(config, &dnsWarning)) {
            QLOG_CRITICAL << safeFormat("[VPN] WireGuard start failed: {}", vpnId);
            return fail(ErrorCode::WIREGUARD_START_FAILED);
        }

        QLOG_INFO << safeFormat("[VPN] VPN connected successfully: {}", vpnId);
        VpnConnectInfo connectInfo;
        connectInfo.accessResource = info.accessResource;
        connectInfo.version = info.version;
        connectInfo.deviceName = info.deviceName;
        if (!info.p2pInfo.ipList.empty()) connectInfo.serverIp = info.p2pInfo.ipList.front().priIp;

        {
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            for (auto& entry : connectionStates) {
                if (entry.vpnId == vpnId) {
                    markConnectionConnected(entry, vpnId, connectInfo, config, deviceType);
                    entry.dnsWarning = dnsWarning;
                } else {
                    entry.status = 0;
                }
            }
        }

        // Only the VPN that owns the tunnel is watched: a stale watch would
        // reconnect its VPN on its own once the counters stand still.
        for (const auto& watched : monitor().getActiveVpnIds())
            if (watched != vpnId) monitor().stopMonitoring(watched);
        monitor().startMonitoring(vpnId, config.dnsServer1);

        IconRequest icons;
        if (info.accessResource.allowedDevices)
            for (const auto& device : *info.accessResource.allowedDevices)
                if (device.model && !device.model->empty())
                    icons.emplace_back(*device.model, device.modelVersion.value_or(""));
        if (!icons.empty()) ResourceIconService::getInstance().preloadIcons(icons);

        publishToast("vpn_connected", "vpn_established");
        timing.wireguardConnectTime = nowMillis();
        return ConnectResult::success(connectInfo);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in connectVpn: {}", e.what());
        markConnectionFailed(vpnId, ErrorCode::SYSTEM_INTERNAL_ERROR.code);
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}
