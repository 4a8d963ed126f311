/*
 * Implements the site-list routes over the database, the connection table, the icon service and
 * the cloud client. addVpn wraps importInvitation, which gets the client id, posts the link to the
 * cloud, checks the answer, then stores or updates the row by MAC under importMutex_ and fetches
 * the device icon after the lock is released. getVpnStatus posts the stored credentials of the
 * queried VPNs and reads back their online states. getConnectionStatus and getResourceIcons read
 * the table without waiting first, and fall back to a blocking read only where the calling thread
 * may block. An exception in any route ends as SYSTEM_INTERNAL_ERROR with a fixed message, so the
 * exception text only reaches the log.
 */
#include "service/vpn/VpnSiteList.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/JsonText.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/web/Server.h"
#include "service/core/identity/AuthInitService.h"
#include "service/core/util/Utils.h"
#include "service/vpn/ConnectionTable.h"

namespace {

// The one message callers see after a caught exception; the details stay in the log.
constexpr const char* kInternalError = "Internal system error";

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns

// Counts 100 ns ticks since the system clock's epoch; for example, 1.5 s after the epoch is
// 15,000,000 ticks. The count feeds both the new vpnId and the row's creation time.
int64_t nowTicks() {
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using ImportResponse = OperationResponse<InvitationImportResult>;

// The outer code is success even when the payload refuses, so the payload's own code says whether
// the invitation took effect.
ImportResponse accepted(InvitationImportResult payload) {
    return {ErrorCode::SUCCESS.code, ErrorCode::SUCCESS.message, std::move(payload)};
}

// A refusal carried inside a successful response, so callers such as addVpn must check both the
// outer code and the payload's code.
ImportResponse refusedPayload(int32_t code, std::string message) {
    InvitationImportResult payload;
    payload.code = code;
    payload.message = std::move(message);
    return accepted(std::move(payload));
}

// The answer as it may be logged: the credential shortened.
std::string answerForLog(const nlohmann::json& answer) {
    // Works on a copy, so the caller's answer keeps its full credential; only the logged text is
    // redacted.
    nlohmann::json copy = answer;
    if (copy.is_object()) {
        auto result = copy.find("result");
        if (result != copy.end() && result->is_object()) {
            auto secret = result->find("encryptInfo");
            // Only a string result.encryptInfo is shortened; any other shape is logged as it
            // stands.
            if (secret != result->end() && secret->is_string()) *secret = redact(secret->get<std::string>());
        }
    }
    return toLogJsonText(copy);
}

// The icon of an accepted invitation: its data URI, else the cloud's URL.
std::string iconOf(CloudHttpClient& http, const InvitationInfo& info) {
    // An empty conversion result, such as after a failed download, makes the caller get the
    // cloud's URL instead of a data URI.
    std::string icon = downloadAndConvertIcon(http, info.deviceIconUrl);
    return icon.empty() ? info.deviceIconUrl : icon;
}

}  // namespace

VpnSiteList::VpnSiteList(Database& db, const ConnectionTable& table, ResourceIconService& icons, AuthInitService& auth,
                         CloudHttpClient& http, EndpointsSource endpoints)
    : db_(db), table_(table), icons_(icons), auth_(auth), http_(http), endpoints_(std::move(endpoints)) {}

// The two levels of failure stay apart: the outer code for the call itself, and the payload's code
// for the cloud's or the database's refusal.
OperationResponse<DeviceInvitation> VpnSiteList::addVpn(const std::string& invitationUrl) {
    try {
        QLOG_INFO << safeFormat("[VPN] Adding VPN with invitation: {}", redact(invitationUrl));
        auto imported = importInvitation(invitationUrl);
        // Outer failures cover the client id, the HTTP call, an unreadable answer, a missing MAC
        // or credential, and any exception inside the import.
        if (imported.code != 0) {
            // Without the cloud the import waits for the user to try again.
            if (isUnreachable(imported))
                QLOG_WARNING << safeFormat("[VPN] Invitation import failed: {}", imported.message);
            else
                QLOG_CRITICAL << safeFormat("[VPN] Invitation import failed: {}", imported.message);
            return {imported.code, imported.message};
        }
        const InvitationImportResult& result = imported.data;
        // A payload refusal is either the cloud's errorCode or a failed database write, and both
        // are passed on unchanged.
        if (result.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Invitation error: {}", result.message);
            return {result.code, result.message};
        }
        // Only the device fields are copied; the payload's "success" code and message are not part
        // of the answer.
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
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}

OperationResponse<std::vector<DeviceStatus>> VpnSiteList::getVpnStatus(const std::vector<DeviceStatusQuery>& queries) {
    try {
        QLOG_INFO << safeFormat("[VPN] Getting VPN status for {} devices", queries.size());
        Database& db = db_;
        // The stored client credentials give the clientId the cloud needs; without them no request
        // is sent.
        auto credentials = db.getClientInfo();
        if (!credentials) {
            QLOG_CRITICAL << "[VPN] No client credentials found";
            return ErrorCode::NO_CLIENT_CREDENTIALS;
        }

        nlohmann::json devices = nlohmann::json::array();
        for (const auto& query : queries) {
            auto stored = db.findVpnConnectionByVpnId(query.vpnId);
            // Queries whose vpnId has no stored row are dropped silently; for example, with 3
            // queries and 1 stored row, the body lists one device, and with none it still posts an
            // empty list.
            if (!stored) continue;
            devices.push_back({{"deviceMac", query.deviceMac}, {"encryptInfo", stored->encryptInfo}});
        }
        // Compact, the keys of every object in ascending order.
        const std::string body =
            toJsonText(nlohmann::json{{"clientId", credentials->clientId}, {"deviceInfoList", std::move(devices)}});

        RequestConfig config;
        // 10 s bound on the cloud call, so a slow cloud ends as an error instead of holding the
        // route.
        config.timeoutMs = 10000;
        config.contentType = "application/json;charset=UTF-8";
        // The endpoints source is called on each request, so the current base URL is used every
        // time.
        auto posted = http_.post(endpoints_().cloudBaseUrl + kDeviceStatusPath, body, config);
        // A failed call is reported as such, not as an empty success.
        if (posted.code != 0) return {posted.code, posted.message};

        std::vector<DeviceStatus> statuses;
        // A body that is not JSON throws here and ends as SYSTEM_INTERNAL_ERROR.
        const nlohmann::json answer = parseJsonText(posted.data);
        const nlohmann::json empty = nlohmann::json::array();
        // Starts as an empty array, so an answer lacking "result" or "deviceStatusList" yields
        // success with an empty list.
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
            // A member of the wrong type throws instead of being skipped; for example,
            // onlineStatus "1" as a string fails the whole call with SYSTEM_INTERNAL_ERROR.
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

OperationResponse<std::vector<VpnStatusInfo>> VpnSiteList::getConnectionStatus() {
    try {
        QLOG_DEBUG << "[VPN] Getting connection status";
        // trySnapshot gives nothing while another holder has the table, so the first try never
        // waits.
        std::optional<std::vector<VpnStatusInfo>> taken = table_.trySnapshot();
        if (!taken) {
            // An outbound-mode change holds the table across a tunnel
            // restart: not a wait for a thread that serves other connections.
            if (!web::mayBlock()) throw web::WouldBlock();
            taken = table_.snapshot();
        }
        std::vector<VpnStatusInfo> list = std::move(*taken);
        QLOG_DEBUG << safeFormat("[VPN] Connection status list size: {}", list.size());
        return OperationResponse<std::vector<VpnStatusInfo>>::success(std::move(list));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getConnectionStatus: {}", e.what());
    }
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}

OperationResponse<std::map<std::string, std::string>> VpnSiteList::getResourceIcons() {
    try {
        // Read once, so the table check and the icon check decide the same way within one call.
        const bool mayBlock = web::mayBlock();
        std::optional<std::vector<AccessResource>> resources = table_.tryAccessResources();
        if (!resources) {
            if (!mayBlock) throw web::WouldBlock();
            resources = table_.accessResources();
        }
        IconRequest pairs;
        for (const auto& resource : *resources) {
            // Resources without an allowedDevices list add nothing, and devices without a
            // non-empty model are skipped; a missing modelVersion is sent as "".
            if (!resource.allowedDevices) continue;
            for (const auto& device : *resource.allowedDevices)
                if (device.model && !device.model->empty())
                    pairs.emplace_back(*device.model, device.modelVersion.value_or(""));
        }
        // Icons known to be on disk answer at once; any other may take a
        // download (without the table's lock), which waits on the pool.
        std::optional<IconPaths> known = icons_.knownIcons(pairs);
        // knownIcons gives nothing when at least one icon is not yet on disk, which would need the
        // pool.
        if (!known && !mayBlock) throw web::WouldBlock();
        QLOG_DEBUG << "[VPN] Getting resource icons";
        // ensureIcons may download the missing icons, which is why a thread that may not block
        // never reaches it.
        IconPaths icons = known ? std::move(*known) : icons_.ensureIcons(pairs);
        QLOG_DEBUG << safeFormat("[VPN] Resource icons retrieved, count: {}", icons.size());
        return OperationResponse<std::map<std::string, std::string>>::success(std::move(icons));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getResourceIcons: {}", e.what());
    }
    return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, kInternalError};
}

std::optional<OperationResponse<InvitationImportResult>> VpnSiteList::storeConnection(const InvitationInfo& info,
                                                                                  InvitationImportResult& payload,
                                                                                  bool& existed) {
    // Held across the look-up and the write, so two imports of one MAC cannot both find no row and
    // each insert one.
    std::lock_guard<std::mutex> lock(importMutex_);
    if (auto existing = db_.findVpnConnectionByDeviceMac(info.deviceMac)) {
        existed = true;
        // The existing row is copied and only its credential replaced, so the device keeps its
        // vpnId across invitations.
        VpnConnection updated = *existing;
        updated.encryptInfo = info.encryptInfo;
        if (!db_.updateEncryptInfo(updated)) {
            QLOG_CRITICAL << "[VPN] Failed to update existing VPN connection";
            return refusedPayload(ErrorCode::DB_OPERATION_FAILED.code, "Failed to update existing VPN connection");
        }
        payload.vpnId = existing->vpnId;
    } else {
        VpnConnection fresh;
        // The id comes from the current ticks; createTime is in seconds, e.g.
        // 17,000,000,000,000,000 ticks / 10,000,000 = 1,700,000,000. The clock is read twice, so
        // the two values may come from slightly different moments.
        fresh.vpnId = makeVpnId(nowTicks());
        fresh.encryptInfo = info.encryptInfo;
        fresh.deviceMac = info.deviceMac;
        fresh.createTime = nowTicks() / 10000000;
        if (!db_.saveVpnConnection(fresh)) {
            QLOG_CRITICAL << "[VPN] Failed to save VPN connection";
            return refusedPayload(ErrorCode::DB_OPERATION_FAILED.code, "Failed to save VPN connection");
        }
        payload.vpnId = fresh.vpnId;
    }
    // No value means the row was written and payload.vpnId names it.
    return std::nullopt;
}

OperationResponse<InvitationImportResult> VpnSiteList::importInvitation(const std::string& link) {
    try {
        QLOG_INFO << safeFormat("[VPN] Importing invitation from URL: {}", redact(link));
        // The client id is sent to the cloud together with the link; if it cannot be had, the
        // import stops before any request.
        auto clientId = auth_.getOrGenerateClientId();
        if (clientId.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to get clientId: {}", qlog::logCut(clientId.message));
            return {clientId.code, clientId.message};
        }

        // Members in this order, compact; written as JSON strings, so no text of
        // the link can change the body's shape.
        const std::string body = "{\"clientId\":" + nlohmann::json(clientId.data).dump() +
                                 ",\"url\":" + nlohmann::json(link).dump() + "}";
        // The base URL is read per call, like the status route.
        const std::string url = endpoints_().cloudBaseUrl + kInvitationInfoPath;
        QLOG_INFO << safeFormat("[VPN] [CLOUD REQ] URL: {}", qlog::logCut(url));
        // The doubled braces print literal braces in the format; both values are redacted in the
        // log line.
        QLOG_INFO << safeFormat("[VPN] [CLOUD REQ BODY] {{\"clientId\":\"{}\",\"url\":\"{}\"}}", redact(clientId.data),
                                redact(link));

        RequestConfig config;
        config.headers = {{"Accept", "application/json"}};
        config.contentType = "application/json";
        config.timeoutMs = 10000;
        // Same 10 s bound as the status call, with an explicit JSON Accept header.
        auto posted = http_.post(url, body, config);
        // Checked before the general failure, so an unreachable cloud logs only a warning, which
        // matches what addVpn does.
        if (isUnreachable(posted)) {
            QLOG_WARNING << safeFormat("[VPN] [CLOUD RES ERROR] cloud not reachable: {}", hostOfUrl(url));
            return {posted.code, posted.message};
        }
        if (posted.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] [CLOUD RES ERROR] {}", qlog::logCut(posted.message));
            return {posted.code, posted.message};
        }

        nlohmann::json answer;
        try {
            // Only a parse error is handled here, logging the redacted raw body; any other
            // exception reaches the outer catch.
            answer = parseJsonText(posted.data);
        } catch (const nlohmann::json::parse_error& e) {
            QLOG_INFO << safeFormat("[VPN] [CLOUD RES BODY] {}", redact(posted.data));
            QLOG_CRITICAL << safeFormat("[VPN] JSON parse error in importInvitation: {}", qlog::logCut(e.what()));
            return {ErrorCode::GENERAL_ERROR.code, "Invalid JSON response"};
        }
        // The logged body has its credential redacted and is cut to kLogBodyBytes.
        QLOG_INFO << safeFormat("[VPN] [CLOUD RES BODY] {}", qlog::logCut(answerForLog(answer), qlog::kLogBodyBytes));
        // The whole answer is read before any value of it is used.
        const InvitationInfoResponse response = readInvitationInfoResponse(answer);
        // A cloud refusal becomes a payload refusal with outer success, carrying the cloud's code
        // and msg.
        if (response.errorCode != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Cloud invitation failed: {} - {}", response.errorCode,
                                        qlog::logCut(response.msg));
            return refusedPayload(response.errorCode, response.msg);
        }
        const InvitationInfo& info = response.result;
        // A row without a MAC or credential could never be connected, and every
        // later answer lacking them would land on it.
        if (info.deviceMac.empty() || info.encryptInfo.empty()) {
            QLOG_CRITICAL << "[VPN] Invitation answer lacks deviceMac or encryptInfo";
            // An outer failure, unlike the cloud's own refusals, so addVpn reports it through the
            // first branch.
            return ErrorCode::SYSTEM_INTERNAL_ERROR;
        }

        InvitationImportResult payload;
        // Success values set in advance; a failed store returns its own refusal instead of this
        // payload.
        payload.code = 0;
        payload.message = "success";
        payload.deviceName = info.deviceName;
        payload.deviceMac = info.deviceMac;
        payload.deviceType = info.deviceType;

        bool existed = false;
        // On a refused store the icon is never fetched and the refusal is returned as it is.
        if (auto refused = storeConnection(info, payload, existed)) return *refused;

        // Runs after storeConnection has released the import lock, so a slow icon download does
        // not hold up other imports.
        payload.deviceIconUrl = iconOf(http_, info);
        if (existed)
            QLOG_INFO << safeFormat("[VPN] VPN connection updated for existing MAC, vpnId: {}",
                                    qlog::logCut(payload.vpnId));
        else
            QLOG_INFO << safeFormat("[VPN] Invitation processed successfully, vpnId: {}", qlog::logCut(payload.vpnId));
        return accepted(std::move(payload));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in importInvitation: {}", qlog::logCut(e.what()));
    } catch (...) {
        QLOG_CRITICAL << "[VPN] Exception in importInvitation: unknown exception";
    }
    return ErrorCode::SYSTEM_INTERNAL_ERROR;
}
