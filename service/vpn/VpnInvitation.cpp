#include "service/vpn/VpnInvitation.h"

#include <chrono>
#include <mutex>

#include "common/JsonText.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/HttpService.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/identity/AuthInitService.h"
#include "service/core/util/Utils.h"

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns

int64_t nowTicks() {
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Held from the look-up by MAC to the write of the row.
std::mutex importMutex;

using ImportResponse = OperationResponse<InvitationImportResult>;

ImportResponse accepted(InvitationImportResult payload) {
    return {ErrorCode::SUCCESS.code, ErrorCode::SUCCESS.message, std::move(payload)};
}

ImportResponse refusedPayload(int32_t code, std::string message) {
    InvitationImportResult payload;
    payload.code = code;
    payload.message = std::move(message);
    return accepted(std::move(payload));
}

// The answer as it may be logged: the credential shortened.
std::string answerForLog(const nlohmann::json& answer) {
    nlohmann::json copy = answer;
    if (copy.is_object()) {
        auto result = copy.find("result");
        if (result != copy.end() && result->is_object()) {
            auto secret = result->find("encryptInfo");
            if (secret != result->end() && secret->is_string()) *secret = redact(secret->get<std::string>());
        }
    }
    return toLogJsonText(copy);
}

// The icon of an accepted invitation: its data URI, else the cloud's URL.
std::string iconOf(const InvitationInfo& info) {
    std::string icon = downloadAndConvertIcon(info.deviceIconUrl);
    return icon.empty() ? info.deviceIconUrl : icon;
}

}  // namespace

InvitationInfoResponse readInvitationInfoResponse(const nlohmann::json& body) {
    InvitationInfoResponse response;
    // value() refuses a body that is not an object and a member of another type.
    response.errorCode = body.value("errorCode", int32_t{0});
    response.msg = body.value("msg", std::string());
    auto result = body.find("result");
    if (result != body.end()) {
        const nlohmann::json& r = *result;  // null or another non-object throws here
        response.result.deviceName = r.value("deviceName", std::string());
        response.result.deviceType = r.value("deviceType", std::string());
        response.result.deviceMac = r.value("deviceMac", std::string());
        response.result.encryptInfo = r.value("encryptInfo", std::string());
        response.result.deviceIconUrl = r.value("deviceIconUrl", std::string());
    }
    return response;
}

std::string iconMediaType(const std::string& url) {
    if (url.find(".jpg") != std::string::npos || url.find(".jpeg") != std::string::npos) return "image/jpeg";
    if (url.find(".gif") != std::string::npos) return "image/gif";
    return "image/png";
}

std::string makeVpnId(int64_t ticks) { return "vpn" + std::to_string(ticks); }

std::string downloadAndConvertIcon(const std::string& url) {
    if (url.empty()) return {};
    try {
        QLOG_INFO << safeFormat("[VPN] Downloading device icon: {}", redactUrl(url));
        auto answer = downloadIcon(url);
        if (answer.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to download icon: {}", web::logCut(answer.message));
            return {};
        }
        if (answer.data.empty()) {
            QLOG_CRITICAL << "[VPN] Downloaded icon is empty";
            return {};
        }
        std::string uri = "data:" + iconMediaType(url) + ";base64," + base64Encode(answer.data);
        QLOG_INFO << safeFormat("[VPN] Icon converted to base64, size: {} bytes", uri.size());
        return uri;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in downloadAndConvertIcon: {}", web::logCut(e.what()));
    } catch (...) {
        QLOG_CRITICAL << "[VPN] Exception in downloadAndConvertIcon: unknown exception";
    }
    return {};
}

OperationResponse<InvitationImportResult> importInvitation(const std::string& link) {
    try {
        QLOG_INFO << safeFormat("[VPN] Importing invitation from URL: {}", redact(link));
        auto clientId = AuthInitService::getInstance().getOrGenerateClientId();
        if (clientId.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to get clientId: {}", web::logCut(clientId.message));
            return {clientId.code, clientId.message};
        }

        // Members in this order, compact; written as JSON strings, so no text of
        // the link can change the body's shape.
        const std::string body = "{\"clientId\":" + nlohmann::json(clientId.data).dump() +
                                 ",\"url\":" + nlohmann::json(link).dump() + "}";
        const std::string url = cloudBaseUrl + kInvitationInfoPath;
        QLOG_INFO << safeFormat("[VPN] [CLOUD REQ] URL: {}", web::logCut(url));
        QLOG_INFO << safeFormat("[VPN] [CLOUD REQ BODY] {{\"clientId\":\"{}\",\"url\":\"{}\"}}", redact(clientId.data),
                                redact(link));

        RequestConfig config;
        config.headers = {{"Accept", "application/json"}};
        config.contentType = "application/json";
        config.timeoutMs = 10000;
        auto posted = HttpService::post(url, body, config);
        if (isUnreachable(posted)) {
            QLOG_WARNING << safeFormat("[VPN] [CLOUD RES ERROR] cloud not reachable: {}", hostOfUrl(url));
            return {posted.code, posted.message};
        }
        if (posted.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] [CLOUD RES ERROR] {}", web::logCut(posted.message));
            return {posted.code, posted.message};
        }

        nlohmann::json answer;
        try {
            answer = parseJsonText(posted.data);
        } catch (const nlohmann::json::parse_error& e) {
            QLOG_INFO << safeFormat("[VPN] [CLOUD RES BODY] {}", redact(posted.data));
            QLOG_CRITICAL << safeFormat("[VPN] JSON parse error in importInvitation: {}", web::logCut(e.what()));
            return {ErrorCode::GENERAL_ERROR.code, "Invalid JSON response"};
        }
        QLOG_INFO << safeFormat("[VPN] [CLOUD RES BODY] {}", web::logCut(answerForLog(answer), web::kLogBodyBytes));
        // The whole answer is read before any value of it is used.
        const InvitationInfoResponse response = readInvitationInfoResponse(answer);
        if (response.errorCode != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Cloud invitation failed: {} - {}", response.errorCode,
                                        web::logCut(response.msg));
            return refusedPayload(response.errorCode, response.msg);
        }
        const InvitationInfo& info = response.result;
        // A row without a MAC or credential could never be connected, and every
        // later answer lacking them would land on it.
        if (info.deviceMac.empty() || info.encryptInfo.empty()) {
            QLOG_CRITICAL << "[VPN] Invitation answer lacks deviceMac or encryptInfo";
            return ErrorCode::SYSTEM_INTERNAL_ERROR;
        }

        InvitationImportResult payload;
        payload.code = 0;
        payload.message = "success";
        payload.deviceName = info.deviceName;
        payload.deviceMac = info.deviceMac;
        payload.deviceType = info.deviceType;

        Database& db = Database::getInstance();
        bool existed = false;
        {
            std::lock_guard<std::mutex> lock(importMutex);
            if (auto existing = db.findVpnConnectionByDeviceMac(info.deviceMac)) {
                existed = true;
                VpnConnection updated = *existing;
                updated.encryptInfo = info.encryptInfo;
                if (!db.updateEncryptInfo(updated)) {
                    QLOG_CRITICAL << "[VPN] Failed to update existing VPN connection";
                    return refusedPayload(ErrorCode::DB_OPERATION_FAILED.code, "Failed to update existing VPN connection");
                }
                payload.vpnId = existing->vpnId;
            } else {
                VpnConnection fresh;
                fresh.vpnId = makeVpnId(nowTicks());
                fresh.encryptInfo = info.encryptInfo;
                fresh.deviceMac = info.deviceMac;
                fresh.createTime = nowTicks() / 10000000;
                if (!db.saveVpnConnection(fresh)) {
                    QLOG_CRITICAL << "[VPN] Failed to save VPN connection";
                    return refusedPayload(ErrorCode::DB_OPERATION_FAILED.code, "Failed to save VPN connection");
                }
                payload.vpnId = fresh.vpnId;
            }
        }

        payload.deviceIconUrl = iconOf(info);
        if (existed)
            QLOG_INFO << safeFormat("[VPN] VPN connection updated for existing MAC, vpnId: {}",
                                    web::logCut(payload.vpnId));
        else
            QLOG_INFO << safeFormat("[VPN] Invitation processed successfully, vpnId: {}", web::logCut(payload.vpnId));
        return accepted(std::move(payload));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in importInvitation: {}", web::logCut(e.what()));
    } catch (...) {
        QLOG_CRITICAL << "[VPN] Exception in importInvitation: unknown exception";
    }
    return ErrorCode::SYSTEM_INTERNAL_ERROR;
}
