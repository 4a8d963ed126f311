// The connection manager's site-list operations: invitation import, the
// devices' online status, the connection states and the icons they need.
#include <string>
#include <utility>
#include <vector>

#include "common/JsonText.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/HttpService.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/web/Server.h"
#include "service/vpn/VpnWebService.h"

namespace {
// The only message callers get for a caught exception; the exception's own text goes to the log.
constexpr const char* kInternalError = "Internal system error";
}  // namespace

// Imports the invitation and copies its device fields into the answer, checking two error layers:
// imported.code for the import call itself and result.code for what the import reported.
OperationResponse<DeviceInvitation> VpnWebService::addVpn(const std::string& invitationUrl) {
    try {
        QLOG_INFO << safeFormat("[VPN] Adding VPN with invitation: {}", redact(invitationUrl));
        auto imported = importInvitation(invitationUrl);
        if (imported.code != 0) {
            // Without the cloud the import waits for the user to try again.
            if (isUnreachable(imported))
                QLOG_WARNING << safeFormat("[VPN] Invitation import failed: {}", imported.message);
            else
                QLOG_CRITICAL << safeFormat("[VPN] Invitation import failed: {}", imported.message);
            // The import's code and message reach the caller unchanged.
            return {imported.code, imported.message};
        }
        const InvitationImportResult& result = imported.data;
        // A call that succeeded can still carry an error code of the invitation's own, which is
        // returned as is.
        if (result.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Invitation error: {}", result.message);
            return {result.code, result.message};
        }
        DeviceInvitation invitation;
        invitation.vpnId = result.vpnId;
        invitation.deviceName = result.deviceName;
        invitation.deviceType = result.deviceType;
        invitation.deviceMac = result.deviceMac;
        invitation.deviceIconUrl = result.deviceIconUrl;
        QLOG_INFO << safeFormat("[VPN] VPN added successfully: vpnId={}", result.vpnId);
        return OperationResponse<DeviceInvitation>::success(std::move(invitation));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in addVpn: {}", e.what());
    }
    // Reached only after an exception was caught.
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}

// Builds one request from the stored connections, posts it to the cloud and turns the answer's
// status list into DeviceStatus entries.
OperationResponse<std::vector<DeviceStatus>> VpnWebService::getVpnStatus(const std::vector<DeviceStatusQuery>& queries) {
    try {
        QLOG_INFO << safeFormat("[VPN] Getting VPN status for {} devices", queries.size());
        Database& db = Database::getInstance();
        auto credentials = db.getClientInfo();
        if (!credentials) {
            QLOG_CRITICAL << "[VPN] No client credentials found";
            // Without credentials no request is sent.
            return ErrorCode::NO_CLIENT_CREDENTIALS;
        }

        nlohmann::json devices = nlohmann::json::array();
        for (const auto& query : queries) {
            auto stored = db.findVpnConnectionByVpnId(query.vpnId);
            // Queries whose vpnId has no stored connection are left out: three queries with one
            // unknown vpnId send two deviceInfoList entries, so that device gets no status back.
            if (!stored) continue;
            devices.push_back({{"deviceMac", query.deviceMac}, {"encryptInfo", stored->encryptInfo}});
        }
        // Compact, the keys of every object in ascending order.
        const std::string body =
            toJsonText(nlohmann::json{{"clientId", credentials->clientId}, {"deviceInfoList", std::move(devices)}});

        RequestConfig config;
        // Ten seconds for the whole status call.
        config.timeoutMs = 10000;
        config.contentType = "application/json;charset=UTF-8";
        auto posted = HttpService::post(cloudBaseUrl + kDeviceStatusPath, body, config);
        // A failed call is reported as such, not as an empty success.
        if (posted.code != 0) return {posted.code, posted.message};

        std::vector<DeviceStatus> statuses;
        const nlohmann::json answer = parseJsonText(posted.data);
        const nlohmann::json empty = nlohmann::json::array();
        // Starts at an empty array: a missing "result" or "deviceStatusList" gives a success with
        // no statuses, while a member present with the wrong type throws and ends as an internal
        // error.
        const nlohmann::json* list = &empty;
        if (!answer.is_object()) throw std::runtime_error("answer is not a JSON object");
        auto result = answer.find("result");
        if (result != answer.end()) {
            if (!result->is_object()) throw std::runtime_error("\"result\" is not an object");
            auto found = result->find("deviceStatusList");
            if (found != result->end()) list = &*found;
        }
        if (!list->is_array()) throw std::runtime_error("\"deviceStatusList\" is not an array");
        for (const auto& element : *list) {
            // An element lacking either member says nothing about a device.
            if (!element.is_object() || !element.contains("deviceMac") || !element.contains("onlineStatus")) continue;
            DeviceStatus status;
            // get<> throws if a member has the wrong JSON type, which fails the whole call instead
            // of skipping the element.
            status.deviceMac = element.at("deviceMac").get<std::string>();
            status.onlineStatus = element.at("onlineStatus").get<int32_t>();
            statuses.push_back(std::move(status));
        }
        return OperationResponse<std::vector<DeviceStatus>>::success(std::move(statuses));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getVpnStatus: {}", e.what());
    }
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}

// Copies each connection state into a VpnStatusInfo under connectionStatesMutex, so the returned
// list does not depend on the lock once it is released.
OperationResponse<std::vector<VpnStatusInfo>> VpnWebService::getConnectionStatus() {
    try {
        QLOG_DEBUG << "[VPN] Getting connection status";
        std::vector<VpnStatusInfo> list;
        {
            // Tries first: on a thread where web::mayBlock() is false a held lock throws
            // web::WouldBlock, and any other thread waits for it with lock.lock().
            std::unique_lock<std::mutex> lock(connectionStatesMutex, std::try_to_lock);
            if (!lock.owns_lock()) {
                // An outbound-mode change holds the list across a tunnel
                // restart: not a wait for a thread that serves other connections.
                if (!web::mayBlock()) throw web::WouldBlock();
                lock.lock();
            }
            list.reserve(connectionStates.size());
            for (const auto& entry : connectionStates) {
                VpnStatusInfo info;
                info.status = entry.status;
                info.vpnId = entry.vpnId;
                info.accessResource = entry.accessResource;
                info.version = entry.version;
                info.deviceName = entry.deviceName;
                info.serverIp = entry.serverIp;
                info.connectedAt = entry.connectedAt;
                info.lastErrorCode = entry.lastErrorCode;
                // An empty warning leaves the field at its default.
                if (!entry.dnsWarning.empty()) info.dnsWarning = entry.dnsWarning;
                list.push_back(std::move(info));
            }
        }
        QLOG_DEBUG << safeFormat("[VPN] Connection status list size: {}", list.size());
        return OperationResponse<std::vector<VpnStatusInfo>>::success(std::move(list));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getConnectionStatus: {}", e.what());
    }
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}

// Gathers each allowed device's model and version from the connection states and hands them to
// ResourceIconService for icon paths.
OperationResponse<std::map<std::string, std::string>> VpnWebService::getResourceIcons() {
    try {
        QLOG_DEBUG << "[VPN] Getting resource icons";
        // Entries without an access resource or device list are skipped, and so are devices with
        // no or an empty model; a missing version is sent as "".
        IconRequest pairs;
        {
            std::lock_guard<std::mutex> lock(connectionStatesMutex);
            for (const auto& entry : connectionStates) {
                if (!entry.accessResource || !entry.accessResource->allowedDevices) continue;
                for (const auto& device : *entry.accessResource->allowedDevices)
                    if (device.model && !device.model->empty())
                        pairs.emplace_back(*device.model, device.modelVersion.value_or(""));
            }
        }
        // Without the list lock: this may fetch from the cloud and wait.
        IconPaths icons = ResourceIconService::getInstance().ensureIcons(pairs);
        QLOG_DEBUG << safeFormat("[VPN] Resource icons retrieved, count: {}", icons.size());
        // The map from ensureIcons becomes the response data as it is.
        return OperationResponse<std::map<std::string, std::string>>::success(std::move(icons));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getResourceIcons: {}", e.what());
    }
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}
