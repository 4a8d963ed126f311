#pragma once
// The JSON that crosses the local VPN routes: request bodies as records, the
// payload records of the VPN operations, the one-member results, and the
// "vpnInfo" usage event.
//
// Reading: a body must be a JSON object ("cannot use value() with <type>"
// otherwise); keys are read in the order the records list them, a missing key
// gives its default, a present key of another type throws the library's
// type_error ("type must be <type>, but is <type>"), unknown keys are ignored.
// Writing: optional members only when they hold a value (no null), lists as
// arrays ([] when empty); the library keeps object keys sorted. These are the
// local API's rules; the peer-link records (common/P2PMessages.h) keep writing
// absent members as null.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/CacheEntry.h"
#include "common/VpnInfo.h"
#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnConnectionState.h"

// ---- Request bodies

// Body of connect, disconnect and delete. All three read "deviceType", only
// connect uses it.
struct ConnectRequest {
    std::string vpnId;
    std::optional<std::string> deviceType;

    bool operator==(const ConnectRequest&) const = default;
};

// One element of "deviceInfoList".
struct DeviceStatusQuery {
    std::string vpnId;
    std::string deviceMac;

    bool operator==(const DeviceStatusQuery&) const = default;
};

ConnectRequest readConnectRequest(const nlohmann::json& body);
std::string readInvitationUrl(const nlohmann::json& body);  // "invitationUrl"
std::string readOutboundMode(const nlohmann::json& body);   // "mode"
std::string readUrl(const nlohmann::json& body);            // "url"
// "enable": a boolean (1 or 0), an integer taken modulo 2^32, or a
// floating-point number with its fraction cut off; 0 when missing.
int32_t readEnable(const nlohmann::json& body);
std::vector<CacheEntry> readCacheData(const nlohmann::json& body);         // "cacheData"
std::vector<std::string> readDataKeys(const nlohmann::json& body);        // "dataKey"
std::vector<DeviceStatusQuery> readDeviceInfoList(const nlohmann::json& body);  // "deviceInfoList"

// Web-cache entries as "dataKey", "dataValue" and "needEncryption".
void from_json(const nlohmann::json& j, CacheEntry& r);
void to_json(nlohmann::json& j, const CacheEntry& r);
void from_json(const nlohmann::json& j, DeviceStatusQuery& r);

// ---- Payload records

// What a successful connect reports; a failure carries a default record,
// written as {"serverIp":""}.
struct VpnConnectInfo {
    std::optional<AccessResource> accessResource;
    std::optional<std::string> version;
    std::optional<std::string> deviceName;
    std::string serverIp;

    bool operator==(const VpnConnectInfo&) const = default;
};

// Payload of the add reply: all five set by a successful import, none by a
// failed one, which is written as null.
struct DeviceInvitation {
    std::optional<std::string> vpnId;
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceType;
    std::optional<std::string> deviceMac;
    std::optional<std::string> deviceIconUrl;

    bool operator==(const DeviceInvitation&) const = default;
};

struct SysInfo {
    std::string language;  // "en-US"
    std::string theme;     // "light" or "dark"
    std::string pcName;
    std::string pcType;
    std::string userLanguage;  // "en_US"

    bool operator==(const SysInfo&) const = default;
};

struct DeviceStatus {
    std::string deviceMac;
    int32_t onlineStatus = 0;

    bool operator==(const DeviceStatus&) const = default;
};

// Timing of one connect, the data of the usage event "vpnInfo". Times are
// milliseconds since 1970-01-01 UTC, 0 when the connect ended before that point.
struct VpnConnectTiming {
    int64_t startTime = 0;             // the connect handler began
    int64_t endTime = 0;               // the connect operation returned or failed
    int32_t errorCode = 0;             // the code answered to the web application
    nlohmann::json p2pInfos;           // the agent's eventTracking of the last answer carrying one
    int64_t wireguardConfigTime = 0;   // just before the tunnel start
    int64_t wireguardConnectTime = 0;  // after the toast of a success
};

void to_json(nlohmann::json& j, const VpnConnectInfo& r);
void to_json(nlohmann::json& j, const DeviceInvitation& r);
void to_json(nlohmann::json& j, const SysInfo& r);
void to_json(nlohmann::json& j, const DeviceStatus& r);
void to_json(nlohmann::json& j, const VpnStatusInfo& r);
void to_json(nlohmann::json& j, const VpnConnectTiming& r);

// ---- Results of one member: the operation's plain payload under one key.

struct OutboundModeResult {
    std::string mode;
};
struct LogPathResult {
    std::string path;
};
// A truth value as the number 1 or 0, never true or false.
struct EnableResult {
    int32_t enable = 0;
};
struct WebCacheResult {
    std::vector<CacheEntry> cacheData;
};
struct DeviceStatusListResult {
    std::vector<DeviceStatus> deviceStatusList;
};
struct ConnectionStatusListResult {
    std::vector<VpnStatusInfo> connectionStatusList;
};
// Icon key -> the icon's local address; {} when empty.
struct ResourceIconsResult {
    std::map<std::string, std::string> icons;
};

void to_json(nlohmann::json& j, const OutboundModeResult& r);
void to_json(nlohmann::json& j, const LogPathResult& r);
void to_json(nlohmann::json& j, const EnableResult& r);
void to_json(nlohmann::json& j, const WebCacheResult& r);
void to_json(nlohmann::json& j, const DeviceStatusListResult& r);
void to_json(nlohmann::json& j, const ConnectionStatusListResult& r);
void to_json(nlohmann::json& j, const ResourceIconsResult& r);

// The reply of an operation whose payload goes out under one key: code and
// message kept, the payload wrapped, e.g.
//   bean2Json(oneMemberReply<EnableResult>(service.getAutoBoot()))
template <typename Result, typename T>
OperationResponse<Result> oneMemberReply(OperationResponse<T> response) {
    return OperationResponse<Result>(response.code, std::move(response.message), Result{std::move(response.data)});
}
