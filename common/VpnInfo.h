#pragma once
// The cloud's VPN configuration for a remote site ("cloudResponseJson" of a
// PunchResult) read as a record, and the host of the cloud's STUN-host answer.
// Readers follow jsonfields' rules: missing keys give defaults, a wrong type
// anywhere fails the whole read with nlohmann::json::type_error.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PublicIpInfo {
    std::string pubIp;
    int32_t pubPort = 0;

    bool operator==(const PublicIpInfo&) const = default;
};

// One address record of the remote peer.
struct PeerIpInfo {
    std::string priIp;
    int32_t priPort = 0;
    std::vector<PublicIpInfo> publicIpList;
    int32_t natType = 0;

    bool operator==(const PeerIpInfo&) const = default;
};

struct P2pInfo {
    std::vector<PeerIpInfo> ipList;
    std::string sessionId;

    bool operator==(const P2pInfo&) const = default;
};

struct WgInterface {
    std::string privateKey;  // secret
    std::string address;
    std::optional<std::string> dnsServer1;
    std::optional<std::string> dnsServer2;

    bool operator==(const WgInterface&) const = default;
};

struct WgPeer {
    std::string publicKey;
    int32_t keepAlive = 0;
    std::vector<std::string> allowedIpList;

    bool operator==(const WgPeer&) const = default;
};

struct WgConfig {
    WgInterface wgInterface;
    std::vector<WgPeer> wgPeer;

    bool operator==(const WgConfig&) const = default;
};

struct VpnDnsSettings {
    std::string veskDnsServer;
    std::string veskDnsSuffix;

    bool operator==(const VpnDnsSettings&) const = default;
};

struct AllowedNetwork {
    std::string name;
    std::string ipAddr;

    bool operator==(const AllowedNetwork&) const = default;
};

struct AllowedDevice {
    std::string name;
    std::string ipAddr;
    std::optional<std::string> veskDns;  // a plain text here
    std::string type;
    std::optional<std::string> model;
    std::optional<std::string> modelVersion;

    bool operator==(const AllowedDevice&) const = default;
};

struct AccessResource {
    std::optional<bool> allowInternet;
    std::optional<bool> advertiseClient;
    std::vector<AllowedNetwork> allowedNetworks;
    std::optional<std::vector<AllowedDevice>> allowedDevices;

    bool operator==(const AccessResource&) const = default;
};

struct VpnInfo {
    P2pInfo p2pInfo;
    WgConfig wgConfig;
    VpnDnsSettings veskDns;
    AccessResource accessResource;
    std::string version;
    std::string deviceName;
    // Replaced by the punched path once read.
    int32_t listenPort = 0;
    std::string endPointAddress;
    int32_t endPointPort = 0;

    bool operator==(const VpnInfo&) const = default;
};

void from_json(const nlohmann::json& j, PublicIpInfo& r);
void from_json(const nlohmann::json& j, PeerIpInfo& r);
void from_json(const nlohmann::json& j, P2pInfo& r);
void from_json(const nlohmann::json& j, WgInterface& r);
void from_json(const nlohmann::json& j, WgPeer& r);
void from_json(const nlohmann::json& j, WgConfig& r);
void from_json(const nlohmann::json& j, VpnDnsSettings& r);
void from_json(const nlohmann::json& j, AllowedNetwork& r);
void from_json(const nlohmann::json& j, AllowedDevice& r);
void from_json(const nlohmann::json& j, AccessResource& r);
void from_json(const nlohmann::json& j, VpnInfo& r);

// Writers of what the local API shows: optional members only when they hold a
// value (no null), lists as arrays ([] when empty).
void to_json(nlohmann::json& j, const AllowedNetwork& r);
void to_json(nlohmann::json& j, const AllowedDevice& r);
void to_json(nlohmann::json& j, const AccessResource& r);

// The caller parses the text first (parseJsonText).
VpnInfo readVpnInfo(const nlohmann::json& value);

// "result"."host" of the STUN-host answer; "" when "result" is missing or has
// no "host". Throws nlohmann::json::type_error when the answer or "result" is
// not an object or "host" is not a string.
std::string readStunHost(const nlohmann::json& answer);
