/*
 * Turns the cloud's invitation answer into records and a device icon into a data URI for an
 * invitation import. readInvitationInfoResponse reads the JSON answer, using defaults for missing
 * members. downloadAndConvertIcon fetches the icon through downloadIcon, takes its media type from
 * the URL alone with iconMediaType, and base64-encodes the bytes. makeVpnId builds a site id from
 * a tick count.
 */
#include "service/vpn/VpnInvitation.h"

#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "service/core/util/Utils.h"
#include "service/core/web/Server.h"

InvitationInfoResponse readInvitationInfoResponse(const nlohmann::json& body) {
    InvitationInfoResponse response;
    // value() refuses a body that is not an object and a member of another type.
    response.errorCode = body.value("errorCode", int32_t{0});
    response.msg = body.value("msg", std::string());
    // A missing "result" leaves every InvitationInfo member at "", so an absent result reads the
    // same as an empty one.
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

std::string downloadAndConvertIcon(CloudHttpClient& http, const std::string& url) {
    if (url.empty()) return {};
    // Every failure, whether reported in the answer or thrown, is logged and ends in "", so no
    // exception reaches the caller.
    try {
        QLOG_INFO << safeFormat("[VPN] Downloading device icon: {}", redactUrl(url));
        auto answer = downloadIcon(http, url);
        if (answer.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to download icon: {}", qlog::logCut(answer.message));
            return {};
        }
        if (answer.data.empty()) {
            QLOG_CRITICAL << "[VPN] Downloaded icon is empty";
            return {};
        }
        // The media type comes from the URL, not from the downloaded bytes.
        std::string uri = "data:" + iconMediaType(url) + ";base64," + base64Encode(answer.data);
        QLOG_INFO << safeFormat("[VPN] Icon converted to base64, size: {} bytes", uri.size());
        return uri;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in downloadAndConvertIcon: {}", qlog::logCut(e.what()));
    } catch (...) {
        QLOG_CRITICAL << "[VPN] Exception in downloadAndConvertIcon: unknown exception";
    }
    return {};
}
