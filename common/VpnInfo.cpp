/*
 * Maps the cloud's VPN JSON onto the VpnInfo record tree, with one from_json per struct. Each
 * reader first demands an object, then reads its fields through the jsonfields helpers; nested
 * records and lists go to the matching from_json. The to_json writers cover only the
 * access-resource part that the local API shows. readVpnInfo and readStunHost are the entry points
 * for JSON that is already parsed.
 */
#include "common/VpnInfo.h"

#include "common/JsonFields.h"

using nlohmann::json;
using namespace jsonfields;

void from_json(const json& j, PublicIpInfo& r) {
    requireObject(j);
    readString(j, "pubIp", r.pubIp);
    readInt32(j, "pubPort", r.pubPort);
}

void from_json(const json& j, PeerIpInfo& r) {
    requireObject(j);
    readString(j, "priIp", r.priIp);
    readInt32(j, "priPort", r.priPort);
    readRecordList(j, "publicIpList", r.publicIpList);
    readInt32(j, "natType", r.natType);
}

void from_json(const json& j, P2pInfo& r) {
    requireObject(j);
    readRecordList(j, "ipList", r.ipList);
    readString(j, "sessionId", r.sessionId);
}

void from_json(const json& j, WgInterface& r) {
    requireObject(j);
    readString(j, "privateKey", r.privateKey);
    readString(j, "address", r.address);
    readOptionalString(j, "dnsServer1", r.dnsServer1);
    readOptionalString(j, "dnsServer2", r.dnsServer2);
}

void from_json(const json& j, WgPeer& r) {
    requireObject(j);
    readString(j, "publicKey", r.publicKey);
    readInt32(j, "keepAlive", r.keepAlive);
    readStringList(j, "allowedIpList", r.allowedIpList);
}

void from_json(const json& j, WgConfig& r) {
    requireObject(j);
    readRecord(j, "wgInterface", r.wgInterface);
    readRecordList(j, "wgPeer", r.wgPeer);
}

void from_json(const json& j, VpnDnsSettings& r) {
    requireObject(j);
    readString(j, "veskDnsServer", r.veskDnsServer);
    readString(j, "veskDnsSuffix", r.veskDnsSuffix);
}

void from_json(const json& j, AllowedNetwork& r) {
    requireObject(j);
    readString(j, "name", r.name);
    readString(j, "ipAddr", r.ipAddr);
}

void from_json(const json& j, AllowedDevice& r) {
    requireObject(j);
    readString(j, "name", r.name);
    readString(j, "ipAddr", r.ipAddr);
    readOptionalString(j, "veskDns", r.veskDns);
    readString(j, "type", r.type);
    readOptionalString(j, "model", r.model);
    readOptionalString(j, "modelVersion", r.modelVersion);
}

void from_json(const json& j, AccessResource& r) {
    requireObject(j);
    readOptionalBool(j, "allowInternet", r.allowInternet);
    readOptionalBool(j, "advertiseClient", r.advertiseClient);
    readRecordList(j, "allowedNetworks", r.allowedNetworks);
    // allowedDevices is an optional list while allowedNetworks is a plain vector; to_json below
    // mirrors this by writing allowedDevices only when it holds a value.
    readOptionalRecordList(j, "allowedDevices", r.allowedDevices);
}

void from_json(const json& j, VpnInfo& r) {
    requireObject(j);
    // The four nested objects are read through their own from_json overloads, then the scalar
    // fields at the top level.
    readRecord(j, "p2pInfo", r.p2pInfo);
    readRecord(j, "wgConfig", r.wgConfig);
    readRecord(j, "veskDns", r.veskDns);
    readRecord(j, "accessResource", r.accessResource);
    readString(j, "version", r.version);
    readString(j, "deviceName", r.deviceName);
    readInt32(j, "listenPort", r.listenPort);
    readString(j, "endPointAddress", r.endPointAddress);
    readInt32(j, "endPointPort", r.endPointPort);
}

void to_json(json& j, const AllowedNetwork& r) {
    // Resetting j to an object first discards whatever j held, so the writer never merges into an
    // earlier value.
    j = json::object();
    j["name"] = r.name;
    j["ipAddr"] = r.ipAddr;
}

void to_json(json& j, const AllowedDevice& r) {
    j = json::object();
    j["name"] = r.name;
    j["ipAddr"] = r.ipAddr;
    // Optional members are skipped when empty, so a device with no veskDns, model or modelVersion
    // gives only name, ipAddr and type, with no nulls.
    if (r.veskDns) j["veskDns"] = *r.veskDns;
    j["type"] = r.type;
    if (r.model) j["model"] = *r.model;
    if (r.modelVersion) j["modelVersion"] = *r.modelVersion;
}

void to_json(json& j, const AccessResource& r) {
    j = json::object();
    if (r.allowInternet) j["allowInternet"] = *r.allowInternet;
    if (r.advertiseClient) j["advertiseClient"] = *r.advertiseClient;
    // allowedNetworks is always written, as [] when the vector is empty; each element goes through
    // the AllowedNetwork writer by way of json(n).
    j["allowedNetworks"] = json::array();
    for (const auto& n : r.allowedNetworks) j["allowedNetworks"].push_back(json(n));
    // An allowedDevices that holds an empty vector is written as [], which differs from nullopt,
    // where the key is left out.
    if (r.allowedDevices) {
        j["allowedDevices"] = json::array();
        for (const auto& d : *r.allowedDevices) j["allowedDevices"].push_back(json(d));
    }
}

VpnInfo readVpnInfo(const json& value) {
    VpnInfo r;
    from_json(value, r);
    return r;
}

std::string readStunHost(const json& answer) {
    requireObject(answer);
    std::string host;
    auto result = answer.find("result");
    if (result == answer.end()) return host;
    requireObject(*result);
    readString(*result, "host", host);
    return host;
}
