#pragma once
// Settings of one WireGuard tunnel, filled by the connection manager. Holds the
// private key in plain text: never log it as it stands.
#include <cstdint>
#include <string>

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
