/*
 * Converts the peer-link records to and from nlohmann::json, pulls the code, message and
 * replacement encryptInfo out of the cloud's error answer, and builds redacted log texts. Each
 * writer starts from an empty object and sets every member. Each reader first demands an object,
 * then fills the fields through the jsonfields helpers. The log writers redact a copy of the
 * record, serialize it with toLogJsonText and turn any exception into an empty text.
 */
#include "common/P2PMessages.h"

#include <algorithm>

#include "common/JsonFields.h"
#include "common/JsonText.h"
#include "common/Redact.h"

using nlohmann::json;
using namespace jsonfields;

namespace {

// An absent optional becomes JSON null, so the key is still written.
template <typename T>
json orNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

void to_json(json& j, const P2PTaskRequest& r) {
    j = json::object();
    j["clientId"] = r.clientId;
    j["deviceType"] = r.deviceType;
    j["encryptInfo"] = r.encryptInfo;
    j["stunUrl"] = r.stunUrl;
    j["iceCloudUrl"] = r.iceCloudUrl;
}

void to_json(json& j, const P2PDisconnectRequest& r) {
    j = json::object();
    j["encryptInfo"] = r.encryptInfo;
}

void to_json(json& j, const PunchResult& r) {
    j = json::object();
    j["listenPort"] = r.listenPort;
    j["endPointAddress"] = r.endPointAddress;
    j["endPointPort"] = r.endPointPort;
    j["cloudResponseJson"] = r.cloudResponseJson;
}

void to_json(json& j, const P2PRequestResult& r) {
    j = json::object();
    j["errorCode"] = r.errorCode;
    j["msg"] = r.msg;
    j["punchResult"] = orNull(r.punchResult);
    j["cloudErrorResult"] = orNull(r.cloudErrorResult);
    // Already json, so it is copied as it stands, or null when absent.
    j["eventTracking"] = r.eventTracking ? *r.eventTracking : json(nullptr);
}

void to_json(json& j, const EventTracking& r) {
    j = json::object();
    j["errorCode"] = r.errorCode;
    j["stage"] = r.stage;
    j["startTime"] = r.startTime;
    j["endTime"] = r.endTime;
    j["getStunIpTime"] = r.getStunIpTime;
    j["getAddressTime"] = r.getAddressTime;
    j["getNatTypeTime"] = r.getNatTypeTime;
    j["prepareP2PReqTime"] = r.prepareP2PReqTime;
    j["prepareP2PRespTime"] = r.prepareP2PRespTime;
    j["sendReadyTimes"] = r.sendReadyTimes;
    j["prepareReadyTime"] = r.prepareReadyTime;
    j["punchStartTime"] = r.punchStartTime;
    j["punchStopTime"] = r.punchStopTime;
    j["punchType"] = r.punchType;
    j["appNATType"] = r.appNATType;
    j["ipNum"] = r.ipNum;
    j["wanNum"] = r.wanNum;
    // The count is clamped so the copy never reads past the arrays. For example, wanNum 20 writes
    // 12 elements and wanNum 3 writes 3; zero or a negative count leaves both keys out.
    if (r.wanNum > 0) {
        auto n = static_cast<size_t>(std::min<int32_t>(r.wanNum, EventTracking::kMaxPeers));
        j["devNATType"] = std::vector<int32_t>(r.devNATType.begin(), r.devNATType.begin() + n);
        j["devIpNum"] = std::vector<int32_t>(r.devIpNum.begin(), r.devIpNum.begin() + n);
    }
    j["devImplVersion"] = r.devImplVersion;
}

void from_json(const json& j, P2PTaskRequest& r) {
    requireObject(j);
    readString(j, "clientId", r.clientId);
    readString(j, "deviceType", r.deviceType);
    readString(j, "encryptInfo", r.encryptInfo);
    readString(j, "stunUrl", r.stunUrl);
    readString(j, "iceCloudUrl", r.iceCloudUrl);
}

void from_json(const json& j, PunchResult& r) {
    requireObject(j);
    readInt32(j, "listenPort", r.listenPort);
    readString(j, "endPointAddress", r.endPointAddress);
    readInt32(j, "endPointPort", r.endPointPort);
    readString(j, "cloudResponseJson", r.cloudResponseJson);
}

void from_json(const json& j, P2PRequestResult& r) {
    requireObject(j);
    readInt32(j, "errorCode", r.errorCode);
    readString(j, "msg", r.msg);
    // A null punchResult counts as absent; any other value must be an object.
    if (auto it = j.find("punchResult"); it != j.end() && !it->is_null()) {
        requireObject(*it);
        PunchResult punch;
        from_json(*it, punch);
        r.punchResult = std::move(punch);
    }
    readOptionalString(j, "cloudErrorResult", r.cloudErrorResult);
    // Copied unread, whatever its JSON type, so the service forwards exactly what the agent sent.
    if (auto it = j.find("eventTracking"); it != j.end() && !it->is_null()) r.eventTracking = *it;
}

P2PTaskRequest readP2PTaskRequest(const json& data) {
    P2PTaskRequest r;
    from_json(data, r);
    return r;
}

P2PRequestResult readP2PRequestResult(const json& data) {
    P2PRequestResult r;
    from_json(data, r);
    return r;
}

// Parses with parseJsonText's default depth bound; its exceptions propagate to the caller.
CloudError readCloudError(std::string_view cloudErrorResult) {
    return cloudErrorOf(parseJsonText(cloudErrorResult));
}

CloudError cloudErrorOf(const json& answer) {
    CloudError out;
    if (!answer.is_object()) return out;
    // Read only when present, so an answer without errorCode leaves the optional empty.
    if (auto code = answer.find("errorCode"); code != answer.end()) out.errorCode = toInt32(*code);
    readString(answer, "msg", out.msg);
    return out;
}

std::optional<std::string> readNewEncryptInfo(std::string_view cloudErrorResult) {
    return newEncryptInfoOf(parseJsonText(cloudErrorResult));
}

std::optional<std::string> newEncryptInfoOf(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return std::nullopt;
    // contains separates a missing member, which gives nullopt, from one that is present but null.
    if (!result->contains("encryptInfo")) return std::nullopt;
    std::string info;
    readString(*result, "encryptInfo", info);  // null or any non-text fails
    return info;
}

// Redacts a copy, so the caller's record is untouched; deviceType and the two URLs stay readable.
std::string toLogText(const P2PTaskRequest& r) noexcept {
    try {
        P2PTaskRequest shown = r;
        shown.clientId = redact(r.clientId);
        shown.encryptInfo = redact(r.encryptInfo);
        return toLogJsonText(json(shown));
    } catch (...) {
        return {};
    }
}

std::string toLogText(const P2PDisconnectRequest& r) noexcept {
    try {
        // Builds the shown record directly from the redacted encryptInfo, its only member.
        return toLogJsonText(json(P2PDisconnectRequest{redact(r.encryptInfo)}));
    } catch (...) {
        return {};
    }
}

namespace {

// Keeps the cloud's code and message readable, hides a replacement encryptInfo;
// a text that cannot be read is hidden whole.
std::string redactCloudError(const std::string& text) {
    try {
        json answer = parseJsonText(text);
        if (answer.is_object()) {
            auto result = answer.find("result");
            if (result != answer.end() && result->is_object()) {
                auto info = result->find("encryptInfo");
                // Only a string encryptInfo is replaced; errorCode, msg and the rest stay as the
                // cloud sent them.
                if (info != result->end() && info->is_string()) *info = redact(info->get<std::string>());
            }
        }
        return toLogJsonText(answer);
    } catch (...) {
        // A text that fails to parse or to serialize is redacted whole.
        return redact(text);
    }
}

}  // namespace

std::string toLogText(const P2PRequestResult& r) noexcept {
    try {
        P2PRequestResult shown = r;
        // The whole configuration text is redacted as one string because it holds the private key;
        // the port and endpoint stay readable.
        if (shown.punchResult) shown.punchResult->cloudResponseJson = redact(r.punchResult->cloudResponseJson);
        if (shown.cloudErrorResult) shown.cloudErrorResult = redactCloudError(*r.cloudErrorResult);
        return toLogJsonText(json(shown));
    } catch (...) {
        return {};
    }
}
