/*
 * Reads the local VPN request bodies into records and writes the payload records back as JSON.
 * Each reader first calls requireObject, then takes its keys through the jsonfields helpers.
 * readEnable alone parses by hand, so that booleans, integers and floats all become an int32. The
 * writers start from an empty object and add optional members only when they are set; arrayOf
 * makes every list an array, so an empty list goes out as [].
 */
#include "service/vpn/VpnModels.h"

#include <cmath>

#include "common/JsonFields.h"

using namespace jsonfields;

namespace {

// This is shared by the three one-key readers; a missing key leaves the value "", so an absent
// field reads like an empty string.
std::string readOneString(const json& body, const char* key) {
    requireObject(body);
    std::string value;
    readString(body, key, value);
    return value;
}

// Modulo 2^32 into the signed range, well defined for every input.
int32_t wrap32(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }

}  // namespace

void from_json(const json& j, CacheEntry& r) {
    requireObject(j);
    readString(j, "dataKey", r.key);
    readString(j, "dataValue", r.value);
    // needEncryption stays unset when the key is absent, and to_json below then leaves it out, so
    // a round trip keeps the absence.
    readOptionalBool(j, "needEncryption", r.needEncryption);
}

void to_json(json& j, const CacheEntry& r) {
    j = json::object();
    j["dataKey"] = r.key;
    j["dataValue"] = r.value;
    if (r.needEncryption) j["needEncryption"] = *r.needEncryption;
}

void from_json(const json& j, DeviceStatusQuery& r) {
    requireObject(j);
    readString(j, "vpnId", r.vpnId);
    readString(j, "deviceMac", r.deviceMac);
}

ConnectRequest readConnectRequest(const json& body) {
    requireObject(body);
    ConnectRequest r;
    readString(body, "vpnId", r.vpnId);
    readOptionalString(body, "deviceType", r.deviceType);
    return r;
}

std::string readInvitationUrl(const json& body) { return readOneString(body, "invitationUrl"); }
std::string readOutboundMode(const json& body) { return readOneString(body, "mode"); }
std::string readUrl(const json& body) { return readOneString(body, "url"); }

int32_t readEnable(const json& body) {
    requireObject(body);
    // A missing key reads as 0, but a present null, string, array or object falls to the default
    // case and throws.
    auto it = body.find("enable");
    if (it == body.end()) return 0;
    switch (it->type()) {
        case json::value_t::boolean:
            return it->get<bool>() ? 1 : 0;
        case json::value_t::number_integer:
            // Converting the int64 to uint64 keeps its two's-complement bits, so wrapping gives
            // the value modulo 2^32 in the signed range: -1 stays -1 and -4294967296 becomes 0.
            return wrap32(static_cast<uint64_t>(it->get<int64_t>()));
        case json::value_t::number_unsigned:
            // Large unsigned values wrap the same way: 4294967296 becomes 0 and 4294967295 becomes
            // -1.
            return wrap32(it->get<uint64_t>());
        case json::value_t::number_float: {
            // Cut off the fraction, then wrap; a direct cast of a value out of
            // range would be undefined.
            double d = std::trunc(it->get<double>());
            // trunc passes NaN and infinities through unchanged, so they are caught here and read
            // as 0.
            if (!std::isfinite(d)) return 0;
            double m = std::fmod(d, 4294967296.0);
            // fmod keeps the sign of d, so a negative remainder is shifted into [0, 2^32): -1.5
            // truncates to -1, becomes 4294967295, and wraps back to -1.
            if (m < 0) m += 4294967296.0;
            return wrap32(static_cast<uint64_t>(m));
        }
        default:
            // It throws the library's type_error 302, the same exception the other readers give
            // for a member of the wrong type.
            throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(),
                                           nullptr);
    }
}

std::vector<CacheEntry> readCacheData(const json& body) {
    requireObject(body);
    std::vector<CacheEntry> entries;
    readRecordList(body, "cacheData", entries);
    return entries;
}

std::vector<std::string> readDataKeys(const json& body) {
    requireObject(body);
    std::vector<std::string> keys;
    readStringList(body, "dataKey", keys);
    return keys;
}

std::vector<DeviceStatusQuery> readDeviceInfoList(const json& body) {
    requireObject(body);
    std::vector<DeviceStatusQuery> list;
    readRecordList(body, "deviceInfoList", list);
    return list;
}

void to_json(json& j, const VpnConnectInfo& r) {
    j = json::object();
    if (r.accessResource) j["accessResource"] = *r.accessResource;
    if (r.version) j["version"] = *r.version;
    if (r.deviceName) j["deviceName"] = *r.deviceName;
    j["serverIp"] = r.serverIp;
}

void to_json(json& j, const DeviceInvitation& r) {
    j = json::object();
    if (r.vpnId) j["vpnId"] = *r.vpnId;
    if (r.deviceName) j["deviceName"] = *r.deviceName;
    if (r.deviceType) j["deviceType"] = *r.deviceType;
    if (r.deviceMac) j["deviceMac"] = *r.deviceMac;
    if (r.deviceIconUrl) j["deviceIconUrl"] = *r.deviceIconUrl;
    if (j.empty()) j = nullptr;  // a failed import answers "result": null
}

void to_json(json& j, const SysInfo& r) {
    j = json::object();
    j["language"] = r.language;
    j["theme"] = r.theme;
    j["pcName"] = r.pcName;
    j["pcType"] = r.pcType;
    j["userLanguage"] = r.userLanguage;
}

void to_json(json& j, const DeviceStatus& r) {
    j = json::object();
    j["deviceMac"] = r.deviceMac;
    j["onlineStatus"] = r.onlineStatus;
}

void to_json(json& j, const VpnStatusInfo& r) {
    j = json::object();
    // The state enum goes out as its integer value.
    j["status"] = static_cast<int32_t>(r.status);
    j["vpnId"] = r.vpnId;
    if (r.accessResource) j["accessResource"] = *r.accessResource;
    j["version"] = r.version;
    j["deviceName"] = r.deviceName;
    j["serverIp"] = r.serverIp;
    j["connectedAt"] = r.connectedAt;
    j["lastErrorCode"] = r.lastErrorCode;
    if (r.dnsWarning) j["dnsWarning"] = *r.dnsWarning;
}

void to_json(json& j, const VpnConnectTiming& r) {
    j = json::object();
    j["startTime"] = r.startTime;
    j["endTime"] = r.endTime;
    j["errorCode"] = r.errorCode;
    // p2pInfos is copied as it is; when left at its default it is a JSON null and is written as
    // null, unlike the optional members.
    j["p2pInfos"] = r.p2pInfos;
    j["wireguardConfigTime"] = r.wireguardConfigTime;
    j["wireguardConnectTime"] = r.wireguardConnectTime;
}

namespace {

template <typename Record>
json arrayOf(const std::vector<Record>& items) {
    // Starting from json::array() makes an empty list [] instead of null.
    json a = json::array();
    for (const auto& item : items) a.push_back(json(item));
    return a;
}

}  // namespace

void to_json(json& j, const OutboundModeResult& r) { j = {{"mode", r.mode}}; }
void to_json(json& j, const LogPathResult& r) { j = {{"path", r.path}}; }
void to_json(json& j, const EnableResult& r) { j = {{"enable", r.enable}}; }
void to_json(json& j, const WebCacheResult& r) { j = {{"cacheData", arrayOf(r.cacheData)}}; }
void to_json(json& j, const DeviceStatusListResult& r) { j = {{"deviceStatusList", arrayOf(r.deviceStatusList)}}; }
void to_json(json& j, const ConnectionStatusListResult& r) {
    j = {{"connectionStatusList", arrayOf(r.connectionStatusList)}};
}
void to_json(json& j, const ResourceIconsResult& r) {
    // icons begins as an object, so an empty map is written as {} rather than null.
    json icons = json::object();
    for (const auto& [key, address] : r.icons) icons[key] = address;
    j = {{"icons", icons}};
}
