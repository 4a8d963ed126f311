#pragma once
// Watches every connected VPN once a second: reads the tunnel's transfer
// counters, turns them into rates, measures the round-trip time to the tunnel's
// gateway and pushes the result on "/topic/vpn/speed". A VPN whose received
// counter stays still for the stall limit (45 s) is handed to the disconnection
// callback, which the connection manager installs to reconnect it.
//
// Lock order: the monitor lock is recursive and is held while a tick runs,
// including the disconnection callback; it comes before the connection list's
// lock, then the hub's, the database's and the log's. No caller may call into
// the monitor while holding the connection list's lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/LocalApi.h"
#include "platform/LatencyProbe.h"
#include "service/core/util/TaskScheduler.h"

class WebsocketContext;
class WireGuardControl;

struct SpeedData {
    std::string vpnId;
    double uploadMbps = 0;    // Mbit (2^20 bits) per second
    double downloadMbps = 0;
    int32_t latencyMs = -1;   // -1 when not measured
};

// {"downloadMbps":..,"latencyMs":..,"uploadMbps":..,"vpnId":".."}
std::string speedDataJsonText(const SpeedData& data);

struct SpeedMonitorOptions {
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock::now
    std::chrono::seconds stallLimit{45};
    std::shared_ptr<platform::LatencyProber> prober;  // empty: the ICMP prober
    bool scheduled = true;  // false: no ticks of its own, start() included (tests call monitorTick)
};

class VpnSpeedMonitorService {
public:
    using DisconnectionCallback = std::function<void(const std::string& vpnId)>;

    // Reads the counters through `control` and pushes on `hub`; ticks only once started.
    VpnSpeedMonitorService(WireGuardControl& control, WebsocketContext& hub, SpeedMonitorOptions options = {});
    ~VpnSpeedMonitorService();
    VpnSpeedMonitorService(const VpnSpeedMonitorService&) = delete;
    VpnSpeedMonitorService& operator=(const VpnSpeedMonitorService&) = delete;

    // Starts the ticks once a second (when scheduled); later calls do nothing.
    void start();

    // `address` is the tunnel's first DNS server; the ping goes to the same
    // address with its last group replaced by 1.
    void startMonitoring(const std::string& vpnId, const std::string& address);
    void stopMonitoring(const std::string& vpnId);
    void stopAllMonitoring();
    std::vector<std::string> getActiveVpnIds();
    // Ends the hand-over to the callback: the VPN can be found lost again.
    void resetReconnectStatus(const std::string& vpnId);
    // Runs on the monitor's thread with the monitor lock held.
    void setDisconnectionCallback(DisconnectionCallback callback);

    // One monitoring second.
    void monitorTick();
    // The address to ping for a VPN, "" when there is none.
    std::string getPingAddress(const std::string& vpnId);
    // Round-trip milliseconds to `address` (dotted or a host name), -1 on failure.
    int32_t measureLatency(const std::string& address);

private:
    struct RxWatchdog {
        uint64_t lastRx = 0;
        std::chrono::steady_clock::time_point lastChange{};
    };
    // Cumulative volumes in Mbit at the previous measurement, and when it was taken.
    struct TransferSample {
        double uploadMbit = 0;
        double downloadMbit = 0;
        std::chrono::steady_clock::time_point at{};
    };

    std::chrono::steady_clock::time_point now() const;
    bool checkRxStall(const std::string& vpnId);
    void pushSpeedData(const std::string& vpnId, const SpeedData& data);
    void triggerDisconnection(const std::string& vpnId);

    WireGuardControl& control_;
    WebsocketContext& hub_;
    SpeedMonitorOptions options_;
    std::unordered_map<std::string, bool> activeVpns;
    std::unordered_map<std::string, std::string> pingAddresses;
    std::unordered_map<std::string, TransferSample> lastTransferMbit;
    std::unordered_map<std::string, RxWatchdog> rxWatchdogs;
    std::unordered_map<std::string, bool> reconnectingVpns;
    std::recursive_mutex mutex_;
    DisconnectionCallback disconnectionCallback;
    std::once_flag started_;
    std::unique_ptr<TaskScheduler> scheduler_;
};
