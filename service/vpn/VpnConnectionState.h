#pragma once
// What the service remembers of every VPN connected during this run, and the
// public view of one entry. Both are plain values; ConnectionTable holds them.
#include <cstdint>
#include <optional>
#include <string>

#include "common/VpnInfo.h"
#include "service/vpn/WireGuardConfig.h"

// The numbers are what the status JSON writes.
enum class VpnStatus : int32_t { Disconnected = 0, Connected = 1, Connecting = 2 };

struct VpnConnectionState {
    VpnStatus status = VpnStatus::Connecting;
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
    VpnStatus status = VpnStatus::Disconnected;
    std::string vpnId;
    std::optional<AccessResource> accessResource;
    std::string version;
    std::string deviceName;
    std::string serverIp;
    int64_t connectedAt = 0;
    int32_t lastErrorCode = 0;
    std::optional<std::string> dnsWarning;  // present while a connected tunnel lacks the site's DNS
};
