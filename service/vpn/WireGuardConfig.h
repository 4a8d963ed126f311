#pragma once
// Settings of one WireGuard tunnel, made from the cloud's VPN configuration.
// Holds the private key in plain text: never log it as it stands.
#include <cstdint>
#include <string>

#include "common/VpnInfo.h"
#include "platform/wireguard/TunnelConfig.h"

// What AllowedIPs says for the whole traffic ("global" mode).
inline constexpr const char* kFullTunnelAllowedIps = "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1";

// The one choice between the whole traffic and the listed addresses: the
// listed ones, unless the mode is "global" or none are listed.
bool routesListedAddresses(const std::string& outboundMode, const std::string& listed);
// AllowedIPs of that choice: `listed`, or kFullTunnelAllowedIps.
std::string allowedIpsFor(const std::string& outboundMode, const std::string& listed);

struct WireGuardConfig {
    std::string privateKey;
    std::string address;
    int32_t listenPort = 0;
    std::string publicKey;
    int32_t keepAlive = 0;
    std::string endPointAddress;
    int32_t endPointPort = 0;
    std::string allowedIPs = "0.0.0.0/0";
    std::string outboundMode = "global";
    std::string dnsServer1;
    std::string dnsServer2;
};

struct WireGuardBuild {
    WireGuardConfig config;
    // The first peer's allowed addresses joined with ","; "" without a peer or addresses.
    std::string allowedIpText;
};

// The tunnel settings of `info` in `outboundMode` ("global": the whole
// traffic; otherwise the first peer's allowed addresses, the whole traffic
// when it has none). Without a peer the record keeps its defaults and the mode
// is not applied. Reads nothing else.
WireGuardBuild buildWireGuardConfig(const VpnInfo& info, const std::string& outboundMode);

// The tunnel configuration the helper reads, built from the record: each value
// read as the file's reader reads it (keys, address lists, endpoint, DNS
// servers or search domains). AllowedIPs is the whole traffic in "global" mode
// or without addresses; DNS is 8.8.8.8 when the record names none; a listen
// port or keep-alive of 0 or less is left out. A value that does not fit
// (a control character, a key that is no key, a port out of range) refuses the
// record: `error` names the field, never its value.
platform::wireguard::ParseResult tunnelConfigOf(const WireGuardConfig& record);
