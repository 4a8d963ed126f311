#pragma once
// What the service remembers of every VPN connected during this run, and the
// public view of one entry. Both are plain values.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/VpnInfo.h"
#include "service/vpn/WireGuardConfig.h"

struct VpnConnectionState {
    int32_t status = 2;  // 0 disconnected, 1 connected, 2 connecting
    std::string vpnId;
    std::optional<AccessResource> accessResource;  // absent until the first successful connect
    std::string version;
    std::string deviceName;
    std::string serverIp;
    std::string allowedIpText;  // the first peer's allowed addresses joined with ","
    WireGuardConfig wireGuardConfig;  // of the last tunnel started; holds the private key
    int64_t connectedAt = 0;          // seconds since 1970-01-01 UTC
    std::string deviceType;
    int32_t lastErrorCode = 0;
    // Why the tunnel runs without the site's DNS servers; empty when they apply.
    std::string dnsWarning;
};

struct VpnStatusInfo {
    int32_t status = 0;
    std::string vpnId;
    std::optional<AccessResource> accessResource;
    std::string version;
    std::string deviceName;
    std::string serverIp;
    int64_t connectedAt = 0;
    int32_t lastErrorCode = 0;
    std::optional<std::string> dnsWarning;  // present while a connected tunnel lacks the site's DNS
};

// The connection states in the order they were added, and the list lock that
// guards the list and every member of every entry. Hold the lock for an append,
// a lookup and every use of the entry found: an append may move every entry, so
// no reference or iterator may outlive the lock.
//
// Lock order: the connection manager's tunnel change lock and the speed
// monitor's lock come before this one (the monitor's disconnection callback
// takes it). Never call into the monitor while holding it.
extern std::vector<VpnConnectionState> connectionStates;
extern std::mutex connectionStatesMutex;

// The first entry whose vpnId equals `vpnId` byte for byte ("" finds ""), or
// connectionStates.end(). The caller holds connectionStatesMutex.
std::vector<VpnConnectionState>::iterator findConnectionState(const std::string& vpnId);
