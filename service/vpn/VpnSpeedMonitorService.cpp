/*
 * Samples each monitored VPN under one recursive mutex that guards the per-VPN maps, the callback
 * and the scheduler. startMonitoring and stopMonitoring fill and clear the per-VPN maps. A tick
 * first checks each active VPN for a stalled received counter; otherwise it reads the tunnel's
 * transfer counters, turns the change since the previous sample into rates, pings the gateway and
 * publishes. VPNs found stalled are handed to the disconnection callback after the sampling loop,
 * each marked as reconnecting so it is not checked again until resetReconnectStatus clears the
 * mark. The destructor stops monitoring before it joins the scheduler's worker.
 */
#include "service/vpn/VpnSpeedMonitorService.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/SafeFormat.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"
#include "service/vpn/WireGuardControl.h"

namespace {

// Bytes to Mbit of 2^20 bits: 1,048,576 bytes is 8 Mbit, and 131,072 bytes is 1 Mbit.
constexpr double kMbitPerByte = 8.0 / 1048576.0;
// Each ping can wait up to 1 s, and pings run one after another under the lock, so one tick can
// take about a second per active VPN.
constexpr std::chrono::milliseconds kEchoTimeout{1000};

}  // namespace

std::string speedDataJsonText(const SpeedData& d) {
    nlohmann::json j = nlohmann::json::object();
    j["vpnId"] = d.vpnId;
    j["uploadMbps"] = d.uploadMbps;
    j["downloadMbps"] = d.downloadMbps;
    j["latencyMs"] = d.latencyMs;
    return toJsonText(j);
}

VpnSpeedMonitorService::VpnSpeedMonitorService(WireGuardControl& control, WebsocketContext& hub,
                                               SpeedMonitorOptions options)
    : control_(control), hub_(hub), options_(std::move(options)) {
    // With no prober given, the ICMP prober is used, so options_.prober is never empty afterwards.
    if (!options_.prober) options_.prober = std::make_shared<platform::IcmpLatencyProber>();
}

void VpnSpeedMonitorService::start() {
    // call_once keeps repeated starts from adding a second scheduler; when unscheduled, the first
    // call still uses up the once flag.
    std::call_once(started_, [this] {
        if (!options_.scheduled) return;
        auto scheduler = std::make_unique<TaskScheduler>(1);
        scheduler->schedule(0, 1, [this] { monitorTick(); });
        // Stored under the lock because the destructor takes scheduler_ under the same lock.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        scheduler_ = std::move(scheduler);
    });
}

VpnSpeedMonitorService::~VpnSpeedMonitorService() {
    // Clearing the maps first makes any tick that starts from now on return at once.
    stopAllMonitoring();
    // Taken out under the lock but reset outside it: the reset joins the worker, whose tick may be
    // waiting for mutex_, so joining while holding the lock would never return.
    std::unique_ptr<TaskScheduler> scheduler;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        scheduler = std::move(scheduler_);
    }
    scheduler.reset();  // wakes and joins the worker; a tick under way ends first
}

std::chrono::steady_clock::time_point VpnSpeedMonitorService::now() const {
    // An injected clock, when set, replaces the steady clock for every time stamp, including stall
    // timing and rate intervals.
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void VpnSpeedMonitorService::startMonitoring(const std::string& vpnId, const std::string& address) {
    QLOG_INFO << safeFormat("[VPN] Starting speed monitoring for VPN: {} with address: {}", vpnId, address);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    activeVpns[vpnId] = true;
    // The watchdog starts at zero received bytes as of now, so a tunnel whose counter stays at 0
    // is found lost one stall limit after monitoring began.
    rxWatchdogs[vpnId] = RxWatchdog{0, now()};
    // A restart of monitoring clears any earlier hand-over, so the VPN can be found lost again.
    reconnectingVpns[vpnId] = false;
    // Without an address no ping target is stored, so getPingAddress gives "" and the latency
    // stays -1.
    if (!address.empty()) pingAddresses[vpnId] = address;
}

void VpnSpeedMonitorService::stopMonitoring(const std::string& vpnId) {
    QLOG_INFO << safeFormat("[VPN] Stopping speed monitoring for VPN: {}", vpnId);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Removes the VPN from every per-VPN map, so a later startMonitoring starts with no previous
    // sample and reports rates of 0 on its first push.
    pingAddresses.erase(vpnId);
    lastTransferMbit.erase(vpnId);
    rxWatchdogs.erase(vpnId);
    reconnectingVpns.erase(vpnId);
    activeVpns.erase(vpnId);
}

void VpnSpeedMonitorService::stopAllMonitoring() {
    QLOG_INFO << "[VPN] Stopping all speed monitoring";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pingAddresses.clear();
    lastTransferMbit.clear();
    rxWatchdogs.clear();
    reconnectingVpns.clear();
    activeVpns.clear();
}

std::vector<std::string> VpnSpeedMonitorService::getActiveVpnIds() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, active] : activeVpns)
        if (active) ids.push_back(id);
    return ids;
}

void VpnSpeedMonitorService::resetReconnectStatus(const std::string& vpnId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = reconnectingVpns.find(vpnId);
    // An unknown id is ignored rather than added.
    if (it == reconnectingVpns.end()) return;
    it->second = false;
    QLOG_INFO << safeFormat("[VPN] Reset reconnect status for VPN: {}", vpnId);
}

void VpnSpeedMonitorService::setDisconnectionCallback(DisconnectionCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    disconnectionCallback = std::move(callback);
}

void VpnSpeedMonitorService::monitorTick() {
    std::vector<std::string> lost;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // With nothing monitored, the tick returns before it queries the tunnel.
        if (activeVpns.empty()) return;
        try {
            // The name is read once per tick, and every VPN reads the counters of this same
            // tunnel.
            const std::string tunnel = control_.wireGuardTunnelName();
            for (const auto& [id, active] : activeVpns) {
                if (!active) continue;
                // A stalled VPN gets no sample or push in this tick.
                if (checkRxStall(id)) {
                    lost.push_back(id);
                    continue;
                }
                uint64_t rx = 0, tx = 0;
                // Unreadable counters skip the VPN without a push, leaving its previous sample as
                // the baseline.
                if (!parseTransferOutput(control_.wgShowTransfer(tunnel), rx, tx)) continue;
                const auto sampledAt = now();
                const double upload = static_cast<double>(tx) * kMbitPerByte;
                const double download = static_cast<double>(rx) * kMbitPerByte;
                const int32_t latency = measureLatency(getPingAddress(id));

                // The first sample has no baseline, so it pushes rates of 0 with the measured
                // latency.
                SpeedData data{id, 0, 0, latency};
                auto last = lastTransferMbit.find(id);
                if (last != lastTransferMbit.end()) {
                    // Per second of the time that really passed: a slow tick must not read low.
                    double seconds = std::chrono::duration<double>(sampledAt - last->second.at).count();
                    // A zero or backward interval, possible with an injected clock, is treated as
                    // one second, so there is no division by zero.
                    if (seconds <= 0) seconds = 1;
                    data.uploadMbps = (upload - last->second.uploadMbit) / seconds;
                    data.downloadMbps = (download - last->second.downloadMbit) / seconds;
                }
                lastTransferMbit[id] = TransferSample{upload, download, sampledAt};
                pushSpeedData(id, data);
            }
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[VPN] Exception in monitor task: {}", e.what());
        }
    }
    // Called after the loop over activeVpns ends, so a callback that stops monitoring cannot erase
    // entries while that loop is still running over them.
    for (const auto& id : lost) triggerDisconnection(id);
}

bool VpnSpeedMonitorService::checkRxStall(const std::string& vpnId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A VPN in hand-over is never reported again; operator[] adds false for an id not yet present.
    if (reconnectingVpns[vpnId]) return false;
    uint64_t rx = 0, tx = 0;
    if (!parseTransferOutput(control_.wgShowTransfer(control_.wireGuardTunnelName()), rx, tx)) {
        // A tunnel whose counters cannot be read counts as 0 received bytes: a change if the last
        // value was not 0, and a stall once it stays at 0.
        rx = 0;
        QLOG_INFO << safeFormat("[VPN] VPN {} tunnel not available", vpnId);
    }
    RxWatchdog& dog = rxWatchdogs[vpnId];
    const auto current = now();
    if (rx == dog.lastRx) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(current - dog.lastChange).count();
        QLOG_INFO << safeFormat("[VPN] VPN {} Rx unchanged for {} seconds", vpnId, seconds);
        // With the default limit, a counter unchanged for 45 s or more since its last change
        // reports the VPN as lost.
        if (seconds >= options_.stallLimit.count()) {
            QLOG_INFO << safeFormat("[VPN] VPN {} connection lost after {} seconds of no Rx traffic", vpnId,
                                    options_.stallLimit.count());
            return true;
        }
        return false;
    }
    // A recovery is logged only when the previous value was not 0, so the first traffic after a
    // start is not reported as one.
    if (dog.lastRx != 0) QLOG_INFO << safeFormat("[VPN] VPN {} Rx traffic recovered", vpnId);
    // Every change becomes the new baseline, so the stall time always runs from the latest change.
    dog = RxWatchdog{rx, current};
    return false;
}

std::string VpnSpeedMonitorService::getPingAddress(const std::string& vpnId) {
    std::string address;
    {
        // The lock covers only the map look-up; the string work runs after it is released.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = pingAddresses.find(vpnId);
        if (it == pingAddresses.end()) return "";
        address = it->second;
    }
    address = address.substr(0, address.find('/'));
    const auto dot = address.rfind('.');
    if (dot == std::string::npos) return "";
    return address.substr(0, dot + 1) + "1";
}

int32_t VpnSpeedMonitorService::measureLatency(const std::string& address) {
    if (address.empty()) return -1;
    // A dotted address is used as it stands; anything else goes to the prober's resolver.
    auto target = platform::parseDottedIpv4(address);
    if (!target) target = options_.prober->resolveIpv4(address);
    if (!target) {
        QLOG_INFO << safeFormat("[VPN] Failed to resolve hostname: {}", address);
        return -1;
    }
    const platform::EchoOutcome outcome = options_.prober->echo(*target, kEchoTimeout);
    // Only a reply yields a time; both kinds of failure answer -1.
    switch (outcome.kind) {
        case platform::EchoOutcome::Kind::Reply:
            return outcome.roundTripMs;
        case platform::EchoOutcome::Kind::OpenFailed:
            QLOG_INFO << safeFormat("[VPN] IcmpCreateFile failed: {}", outcome.error);
            return -1;
        case platform::EchoOutcome::Kind::NoReply:
            break;
    }
    // A missing reply falls through to here: the target is logged both dotted and as the raw hex
    // value of s_addr.
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*target, dotted, sizeof dotted);
    QLOG_INFO << safeFormat("[VPN] IcmpSendEcho failed for IP {} (hex: {:x}): {}", dotted,
                            static_cast<uint32_t>(target->s_addr), outcome.error);
    return -1;
}

void VpnSpeedMonitorService::pushSpeedData(const std::string& vpnId, const SpeedData& data) {
    // Publish failures are caught here, so one VPN's failed push does not stop the tick for the
    // others.
    try {
        hub_.publish(kVpnSpeedTopic, speedDataJsonText(data));
        QLOG_INFO << safeFormat("[VPN] Speed data pushed for VPN {}: up={:.2f}Mbps, down={:.2f}Mbps, latency={}ms",
                                vpnId, data.uploadMbps, data.downloadMbps, data.latencyMs);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception pushing speed data for VPN {}: {}", vpnId, e.what());
    }
}

void VpnSpeedMonitorService::triggerDisconnection(const std::string& vpnId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Set before the callback runs, so the stall check skips this VPN until resetReconnectStatus
    // or startMonitoring clears the mark.
    reconnectingVpns[vpnId] = true;
    if (disconnectionCallback) {
        QLOG_INFO << safeFormat("[VPN] Triggering disconnection callback for VPN: {}", vpnId);
        disconnectionCallback(vpnId);
    } else {
        QLOG_INFO << safeFormat("[VPN] No disconnection callback registered for VPN: {}", vpnId);
        // With no callback the mark is cleared again, so a counter that is still unchanged reports
        // the VPN lost again on the next tick.
        reconnectingVpns[vpnId] = false;
    }
}
