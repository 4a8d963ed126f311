/*
 * Connects one VPN as a chain of stages that share a Run record. prepare stops whatever VPN is
 * connected and loads the credentials, the connection record and a STUN host. askAgent requests
 * the peer connection, renewKeyAndAskAgain asks once more when the first answer calls for it,
 * buildConfiguration derives the WireGuard setup, startTunnel installs it, and record lists and
 * watches the result. Each stage returns a ConnectStatus, and the next one runs only while that
 * status is ok. Every failure, returned or thrown, passes through settleFailure, which reads the
 * Run's flags to undo only what this attempt brought up.
 */
#include "service/vpn/ConnectPipeline.h"

#include <chrono>
#include <exception>
#include <thread>
#include <algorithm>

#include "common/P2PMessages.h"
#include "common/SafeFormat.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnNotices.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/WireGuardTunnel.h"

namespace {

using Clock = std::chrono::system_clock;

// Wall-clock seconds since the epoch, taken from the system clock, so the value jumps if the clock
// is set; used for connectedAt.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}
// The same clock in milliseconds, for the timing marks.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The status of a failed peer answer (or of none).
ConnectStatus peerFailure(const std::optional<PeerConnectResult>& answer, bool retry) {
    // With no answer at all, a retry gets its own message but the same code as a first attempt.
    if (!answer) {
        if (retry) return {ErrorCode::P2P_ESTABLISH_FAILED.code, "Retry connection failed"};
        return ErrorCode::P2P_ESTABLISH_FAILED;
    }
    // A punch timeout becomes P2P_TIMEOUT, and codes on the pass-through list reach the caller
    // unchanged with the cloud's message. Any other nonzero code becomes P2P_ESTABLISH_FAILED.
    if (answer->errorCode == kAgentPunchTimeout) return ErrorCode::P2P_TIMEOUT;
    if (isPassThroughCloudError(answer->errorCode)) return {answer->errorCode, answer->msg};
    return ErrorCode::P2P_ESTABLISH_FAILED;
}

}  // namespace

// Linear search of kCloudPassThroughCodes; a code not on it yields false.
bool isPassThroughCloudError(int32_t code) {
    return std::find(kCloudPassThroughCodes.begin(), kCloudPassThroughCodes.end(), code) !=
           kCloudPassThroughCodes.end();
}

// vpnId and deviceType refer to run()'s arguments and timing to the caller's record, so a Run must
// not outlive the run() call that builds it. Each optional stays empty until the stage that fills
// it succeeds.
struct ConnectPipeline::Run {
    Run(const std::string& id, const std::string& type, VpnConnectTiming& times)
        : vpnId(id), deviceType(type), timing(times) {}

    const std::string& vpnId;
    const std::string& deviceType;
    VpnConnectTiming& timing;
    std::optional<ClientCredentials> credentials;
    std::optional<VpnConnection> connection;
    std::string stunHost;
    std::optional<PeerConnectResult> answer;
    WireGuardBuild build;
    std::string dnsWarning;
    VpnConnectInfo connected;
    // The tunnel that ran before was this VPN's and could not be stopped: it stays listed.
    bool keptSelf = false;
    // The install was started: a failure takes down what it may have left.
    bool installStarted = false;
};

OperationResponse<VpnConnectInfo> ConnectPipeline::run(const std::string& vpnId, const std::string& deviceType,
                                                       VpnConnectTiming& timing,
                                                       std::chrono::milliseconds pauseAfterStop) {
    QLOG_INFO << safeFormat("[VPN] Connecting VPN: {}", vpnId);
    Run run(vpnId, deviceType, timing);
    try {
        // Order matters: askAgent reads what prepare loaded, and the later stages read the answer.
        ConnectStatus status = prepare(run, pauseAfterStop);
        if (status.ok()) status = askAgent(run);
        // askAgent returns ok with a nonzero code only when the agent asked for a second try, so
        // only then does the second request run.
        if (status.ok() && run.answer->errorCode != 0) status = renewKeyAndAskAgain(run);
        if (status.ok()) status = buildConfiguration(run);
        if (status.ok()) status = startTunnel(run);
        if (status.ok()) status = record(run);
        if (!status.ok()) {
            settleFailure(run, status.code);
            return {status.code, status.message};
        }
        return OperationResponse<VpnConnectInfo>::success(run.connected);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in connectVpn: {}", e.what());
    } catch (...) {
        // Answered all the same: the caller would otherwise wait for ever.
        QLOG_CRITICAL << "[VPN] Exception in connectVpn: unknown exception";
    }
    // Exceptions end here with the internal error. The flags set so far choose the cleanup, just
    // as they do for a returned failure.
    settleFailure(run, ErrorCode::SYSTEM_INTERNAL_ERROR.code);
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
}

void ConnectPipeline::settleFailure(Run& run, int32_t code) {
    // Nothing this connect brought up stays: no watch, no tunnel.
    if (!run.keptSelf) parts_.monitor.stopMonitoring(run.vpnId);
    // installStarted is set before connectWireGuard runs, so a tunnel that half came up is taken
    // down as well; a failed removal is only logged.
    if (run.installStarted && !parts_.tunnel.disconnectWireGuard())
        QLOG_CRITICAL << safeFormat("[VPN] The failed connect's tunnel could not be removed: {}", run.vpnId);
    // With keptSelf, this VPN's restored entry stays as it was and is not marked failed.
    if (!run.keptSelf) parts_.table.markFailed(run.vpnId, code);
}

ConnectStatus ConnectPipeline::prepare(Run& run, std::chrono::milliseconds pauseAfterStop) {
    // One VPN at a time: the connected entries (this VPN's own included) are
    // reset as they are read, then their watch and the tunnel stop; no other
    // change runs meanwhile.
    const std::vector<VpnConnectionState> previous = parts_.table.takeConnected(run.vpnId);
    for (const auto& entry : previous) {
        QLOG_INFO << safeFormat("[VPN] Disconnecting existing VPN: {}", entry.vpnId);
        parts_.monitor.stopMonitoring(entry.vpnId);
    }
    parts_.table.beginConnect(run.vpnId);
    // Disconnect runs only if something was connected. If it fails, the taken entries are put back
    // and watched again. keptSelf records that this VPN was among them.
    if (!previous.empty() && !parts_.tunnel.disconnectWireGuard()) {
        // Its tunnel still runs: that VPN stays listed and watched.
        for (const auto& entry : previous) {
            parts_.table.restore(entry);
            parts_.monitor.startMonitoring(entry.vpnId, entry.wireGuardConfig.dnsServer1);
            run.keptSelf = run.keptSelf || entry.vpnId == run.vpnId;
        }
        QLOG_CRITICAL << safeFormat("[VPN] The running tunnel could not be stopped; connect refused: {}", run.vpnId);
        return ErrorCode::VPN_DISCONNECT_FAILED;
    }
    // The pause follows only a tunnel that actually stopped, and only for a positive duration; it
    // blocks the calling thread.
    if (!previous.empty() && pauseAfterStop.count() > 0) std::this_thread::sleep_for(pauseAfterStop);

    // Each missing piece ends the stage with its own code. The STUN host is fetched only after
    // both lookups succeed.
    run.credentials = parts_.db.getClientInfo();
    if (!run.credentials) {
        QLOG_CRITICAL << "[VPN] No client credentials found";
        return ErrorCode::NO_CLIENT_CREDENTIALS;
    }
    run.connection = parts_.db.findVpnConnectionByVpnId(run.vpnId);
    if (!run.connection) {
        QLOG_CRITICAL << safeFormat("[VPN] VPN connection not found: {}", run.vpnId);
        return ErrorCode::VPN_CONNECTION_NOT_FOUND;
    }
    run.stunHost = parts_.stun.getStunUrl();
    return ConnectStatus::success();
}

ConnectStatus ConnectPipeline::askAgent(Run& run) {
    run.answer = parts_.agent.requestVpnConnect(run.credentials->clientId, run.connection->encryptInfo, run.stunHost,
                                                run.deviceType);
    if (!run.answer) {
        QLOG_CRITICAL << safeFormat("[VPN] P2P connect request failed: {}", run.vpnId);
        return ErrorCode::P2P_ESTABLISH_FAILED;
    }
    if (run.answer->eventTracking) run.timing.p2pInfos = *run.answer->eventTracking;
    const int32_t code = run.answer->errorCode;
    // For example, kCloudNewEncryptInfo without newEncryptInfo is not a request to ask again and
    // fails below through peerFailure.
    const bool askedAgain = (code == kCloudNewEncryptInfo && run.answer->newEncryptInfo) || code == kAgentAskAgain;
    if (code != 0 && !askedAgain) {
        QLOG_CRITICAL << safeFormat("[VPN] P2P connect error: {}", run.answer->msg);
        return peerFailure(run.answer, false);
    }
    return ConnectStatus::success();
}

ConnectStatus ConnectPipeline::renewKeyAndAskAgain(Run& run) {
    // The new key is stored before the retry. run.connection is replaced only after the database
    // write succeeds, so a failed write leaves the Run with the old key.
    if (run.answer->errorCode == kCloudNewEncryptInfo && run.answer->newEncryptInfo) {
        QLOG_INFO << "[VPN] Updating encryptInfo and retrying connection";
        VpnConnection updated = *run.connection;
        updated.encryptInfo = *run.answer->newEncryptInfo;
        if (!parts_.db.updateEncryptInfo(updated)) {
            QLOG_CRITICAL << "[VPN] Failed to update encryptInfo in database";
            return {ErrorCode::DB_OPERATION_FAILED.code, "Failed to update encryptInfo"};
        }
        run.connection = std::move(updated);
    }
    auto second = parts_.agent.requestVpnConnect(run.credentials->clientId, run.connection->encryptInfo,
                                                 run.stunHost, run.deviceType);
    // The second answer's tracking replaces the first's even when the retry fails.
    if (second && second->eventTracking) run.timing.p2pInfos = *second->eventTracking;
    if (!second || second->errorCode != 0) {
        QLOG_CRITICAL << "[VPN] Retry connection failed";
        ConnectStatus status = peerFailure(second, true);
        // The status-change notice is sent only here, on a failed retry; failures in the first
        // request send none.
        parts_.notices.statusChange(run.vpnId, status.code);
        return status;
    }
    // The answer is replaced only on success, so the later stages read the second answer.
    run.answer = std::move(second);
    return ConnectStatus::success();
}

ConnectStatus ConnectPipeline::buildConfiguration(Run& run) {
    if (!run.answer->vpnInfo) {
        QLOG_CRITICAL << safeFormat("[VPN] No WireGuard config received: {}", run.vpnId);
        return ErrorCode::NO_WIREGUARD_CONFIG;
    }
    const VpnInfo& info = *run.answer->vpnInfo;
    // Without a peer the record keeps its defaults: the stored mode is not read.
    const std::string mode =
        info.wgConfig.wgPeer.empty() ? std::string("global") : parts_.db.getOutboundMode().value_or("global");
    run.build = buildWireGuardConfig(info, mode);
    // Marks when the configuration was ready, in epoch milliseconds.
    run.timing.wireguardConfigTime = nowMillis();
    return ConnectStatus::success();
}

ConnectStatus ConnectPipeline::startTunnel(Run& run) {
    // A record the helper's configuration cannot take is refused before the
    // file is written, and a tunnel that did not come up is reported: both end here.
    run.installStarted = true;
    // The call may fill dnsWarning even on success; record stores that warning in the table entry.
    if (!parts_.tunnel.connectWireGuard(run.build.config, &run.dnsWarning)) {
        QLOG_CRITICAL << safeFormat("[VPN] WireGuard start failed: {}", run.vpnId);
        return ErrorCode::WIREGUARD_START_FAILED;
    }
    QLOG_INFO << safeFormat("[VPN] VPN connected successfully: {}", run.vpnId);
    return ConnectStatus::success();
}

ConnectStatus ConnectPipeline::record(Run& run) {
    const VpnInfo& info = *run.answer->vpnInfo;
    VpnConnectInfo& connectInfo = run.connected;
    connectInfo.accessResource = info.accessResource;
    connectInfo.version = info.version;
    connectInfo.deviceName = info.deviceName;
    // Only the first entry's priIp is used; an empty list leaves serverIp at its default.
    if (!info.p2pInfo.ipList.empty()) connectInfo.serverIp = info.p2pInfo.ipList.front().priIp;

    ConnectedTunnel connected;
    connected.accessResource = connectInfo.accessResource;
    // Absent optional fields become empty strings in the table entry.
    connected.version = connectInfo.version.value_or("");
    connected.deviceName = connectInfo.deviceName.value_or("");
    connected.serverIp = connectInfo.serverIp;
    connected.config = run.build.config;
    connected.allowedIpText = run.build.allowedIpText;
    connected.deviceType = run.deviceType;
    connected.dnsWarning = run.dnsWarning;
    connected.connectedAt = nowSeconds();
    parts_.table.markConnected(run.vpnId, connected);

    // Only the VPN that owns the tunnel is watched: a stale watch would
    // reconnect its VPN on its own once the counters stand still.
    for (const auto& watched : parts_.monitor.getActiveVpnIds())
        if (watched != run.vpnId) parts_.monitor.stopMonitoring(watched);
    // Started after the other watches stop, with the DNS server of the configuration that was just
    // built.
    parts_.monitor.startMonitoring(run.vpnId, run.build.config.dnsServer1);

    preloadIcons(info);
    parts_.notices.toast("vpn_connected", "vpn_established");
    run.timing.wireguardConnectTime = nowMillis();
    return ConnectStatus::success();
}

void ConnectPipeline::preloadIcons(const VpnInfo& info) {
    // Does nothing without a preload callback or without an allowed-device list.
    if (!parts_.preloadIcons || !info.accessResource.allowedDevices) return;
    std::vector<std::pair<std::string, std::string>> icons;
    for (const auto& device : *info.accessResource.allowedDevices)
        if (device.model && !device.model->empty()) icons.emplace_back(*device.model, device.modelVersion.value_or(""));
    if (!icons.empty()) parts_.preloadIcons(icons);
}
