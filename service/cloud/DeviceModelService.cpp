/*
 * Fetches the cloud's device-model image catalogue with one signed GET and turns the JSON answer
 * into DeviceModelUpdateInfo. updateInfo drives the whole path: buildRequestParams reads both keys
 * from the settings, stamps the time, draws an id from the shared generator and signs five of the
 * fields through GenerateHMACSignature; the signature travels as a header, and readUpdateInfo
 * parses the body, using readImgInfo for each entry and readCode for the answer's code. The
 * generator is the only state shared between calls and is guarded by its mutex. Every failure,
 * thrown or returned, comes back from updateInfo as a non-zero code.
 */
#include "service/cloud/DeviceModelService.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"

using nlohmann::json;

namespace {

const char* const kCurrentVersion = "5.15.24";
const char* const kControllerVersion = "6.3.0.79";
const char* const kImageInfo = "imageInfo";

// A key of the settings file; empty when missing.
std::string keySetting(ProgramSettings& properties, const std::string& name) {
    // properties.get gives an optional, so a missing key and a key set to nothing both come back
    // as an empty string.
    auto value = properties.get(name);
    return value ? *value : std::string();
}

std::string textMember(const json& element, const char* name) {
    // A missing member and a member of another type both give an empty string, so one malformed
    // field never rejects the whole entry.
    auto it = element.find(name);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optionalTextMember(const json& element, const char* name) {
    auto it = element.find(name);
    if (it != element.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

void addStringMembers(const json& element, const char* name, std::map<std::string, std::string>& into) {
    auto it = element.find(name);
    if (it == element.end() || !it->is_object()) return;
    // Entries whose value is not a string are skipped; for a repeated name, the later of the two
    // collection calls overwrites the earlier one.
    for (const auto& [imageName, url] : it->items())
        if (url.is_string()) into[imageName] = url.get<std::string>();
}

ImgInfo readImgInfo(const json& element) {
    ImgInfo info;
    // A non-object element still yields an ImgInfo with every field empty, and readUpdateInfo
    // pushes it, so it counts in imgInfos.size().
    if (!element.is_object()) return info;
    info.model = textMember(element, "model");
    info.modelVersion = textMember(element, "modelVersion");
    info.compoundModel = optionalTextMember(element, "compoundModel");
    info.type = textMember(element, "type");
    info.imgName = optionalTextMember(element, "imgName");
    // The app collection first, so that a shared name keeps the other one's URL.
    addStringMembers(element, "imageBucketPathAppCollection", info.imageBucketPaths);
    addStringMembers(element, "imageBucketPathCollection", info.imageBucketPaths);
    return info;
}

// The answer's "code" as a 32-bit integer. A fraction or a value beyond 32 bits
// is refused rather than cut down (a cut 4294967296 would read as success).
int32_t readCode(const json& code) {
    if (!code.is_number()) throw std::invalid_argument("\"code\" is not a number");
    if (code.is_number_integer()) {
        if (code.is_number_unsigned()) {
            auto v = code.get<uint64_t>();
            // A value in the unsigned branch cannot be negative, so only the upper bound needs
            // checking.
            if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(v);
        } else {
            auto v = code.get<int64_t>();
            if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
                return static_cast<int32_t>(v);
        }
    } else {
        double v = code.get<double>();
        // A double such as 7.0 passes as 7, while 7.5 fails the trunc test; NaN fails every
        // comparison and reaches the throw.
        if (std::trunc(v) == v && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
            return static_cast<int32_t>(v);
    }
    throw std::out_of_range("\"code\" is not a 32-bit integer");
}

}  // namespace

DeviceModelService::DeviceModelService(CloudHttpClient& http, ProgramSettings& properties,
                                       const EnvironmentEndpoints& endpoints)
    : http_(http), properties_(properties), endpoints_(endpoints), generator_(std::random_device{}()) {}

DeviceModelUpdateInfo DeviceModelService::readUpdateInfo(const std::string& body) {
    json answer = json::parse(body);
    if (!answer.is_object()) throw std::invalid_argument("answer is not a JSON object");
    DeviceModelUpdateInfo info;
    // Without a "code" member the default of -1 stays, and updateInfo then reports it as a
    // business error.
    if (auto it = answer.find("code"); it != answer.end()) info.code = readCode(*it);
    // get<std::string> throws on a non-string message; updateInfo catches that and answers -2.
    if (auto it = answer.find("message"); it != answer.end()) info.message = it->get<std::string>();
    if (auto data = answer.find("data"); data != answer.end()) {
        if (!data->is_object()) throw std::invalid_argument("\"data\" is not an object");
        if (auto list = data->find("imgInfos"); list != data->end()) {
            if (!list->is_array()) throw std::invalid_argument("\"imgInfos\" is not an array");
            for (const auto& element : *list) info.imgInfos.push_back(readImgInfo(element));
        }
    }
    return info;
}

std::string DeviceModelService::GenerateHMACSignature(const std::string& key, const std::string& message) {
    try {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // HMAC returns null on failure; the key length is passed as int, as that API takes it.
        if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length)) {
            QLOG_CRITICAL << "[DEVICE MODEL] HMAC(EVP_sha256) failed";
            return {};
        }
        static const char* const hex = "0123456789abcdef";
        std::string out;
        // SHA-256 gives 32 bytes, so the text is 64 characters.
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first: a byte 0xa5 becomes "a5".
            out += hex[digest[i] >> 4];
            out += hex[digest[i] & 0x0f];
        }
        return out;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[DEVICE MODEL] GenerateHMACSignature exception: {}", qlog::logCut(e.what()));
        return {};
    }
}

std::string DeviceModelService::generateRequestId() {
    // Calls may come from several threads, and mt19937_64 must not be advanced concurrently.
    std::lock_guard<std::mutex> lock(generatorMutex_);
    return std::to_string(generator_());
}

bool DeviceModelService::buildRequestParams(DeviceModelRequestParams& params) {
    params.currentVersion = kCurrentVersion;
    params.accessKey = keySetting(properties_, deviceModelAccessKeySetting);
    // Wall-clock milliseconds since the epoch, as decimal text.
    params.timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    params.id = generateRequestId();
    params.controllerVersion = kControllerVersion;
    params.includeDataTypes = kImageInfo;
    params.fullDataTypes = kImageInfo;

    std::string signingKey = keySetting(properties_, deviceModelSigningKeySetting);
    // With either key absent no signature is made; clearing it makes the check below return false.
    if (params.accessKey.empty() || signingKey.empty()) {
        QLOG_CRITICAL << safeFormat("[DEVICE MODEL] {} or {} missing in {}", deviceModelAccessKeySetting,
                                    deviceModelSigningKeySetting, properties_.file().string());
        params.signature.clear();
    } else {
        // Only these five fields, in this order, are signed; includeDataTypes and fullDataTypes
        // are sent in the query but stay outside the signature.
        std::string signedText =
            safeFormat("currentVersion={}&accessKey={}&timestamp={}&id={}&controllerVersion={}", params.currentVersion,
                       params.accessKey, params.timestamp, params.id, params.controllerVersion);
        params.signature = GenerateHMACSignature(signingKey, signedText);
    }
    if (params.signature.empty()) {
        QLOG_CRITICAL << "[DEVICE MODEL] Failed to generate signature";
        return false;
    }
    // Only the signature's length and first 8 characters are logged, never the access key.
    QLOG_INFO << safeFormat("[DEVICE MODEL] buildRequestParams: timestamp={}, id={}, signature_len={}, "
                            "signature_preview={}***",
                            params.timestamp, params.id, params.signature.size(), params.signature.substr(0, 8));
    return true;
}

OperationResponse<DeviceModelUpdateInfo> DeviceModelService::updateInfo() {
    using Response = OperationResponse<DeviceModelUpdateInfo>;
    try {
        DeviceModelRequestParams params;
        // Signing failure maps to -1 before any network traffic.
        if (!buildRequestParams(params)) return Response(-1, "Device model updateInfo request params invalid");

        std::string query = safeFormat(
            "currentVersion={}&accessKey={}&timestamp={}&id={}&controllerVersion={}&includeDataTypes={}&"
            "fullDataTypes={}",
            params.currentVersion, params.accessKey, params.timestamp, params.id, params.controllerVersion,
            params.includeDataTypes, params.fullDataTypes);
        // The query repeats the signed fields in the same order, followed by the two data-type
        // fields.
        std::string url = endpoints_.commonDataBaseUrl + deviceModelUpdateInfoPath + "?" + query;

        RequestConfig config;
        config.headers = {{"Accept", "application/json"}, {"Signature", params.signature}};
        config.timeoutMs = 60000;
        config.contentType = "application/json;charset=UTF-8";

        QLOG_INFO << safeFormat("[DEVICE MODEL] updateInfo request prepared: endpoint={}, currentVersion={}, "
                                "controllerVersion={}, includeDataTypes={}, fullDataTypes={}",
                                deviceModelUpdateInfoPath, params.currentVersion, params.controllerVersion,
                                params.includeDataTypes, params.fullDataTypes);

        auto answer = http_.get(url, config);
        // An unreachable cloud is only a warning, and the client's own code and message are passed
        // through.
        if (isUnreachable(answer)) {
            QLOG_WARNING << safeFormat("[DEVICE MODEL] updateInfo: cloud not reachable: {}", hostOfUrl(url));
            return Response(answer.code, answer.message);
        }
        if (answer.code != 0) {
            QLOG_CRITICAL << safeFormat("[DEVICE MODEL] updateInfo http error: {}", qlog::logCut(answer.message));
            return Response(answer.code, answer.message);
        }

        // readUpdateInfo throws on a body that is not a JSON object or has a mistyped top-level
        // member; the catch below turns that into -2.
        DeviceModelUpdateInfo info = readUpdateInfo(answer.data);
        if (info.code != 0) {
            QLOG_CRITICAL << safeFormat("[DEVICE MODEL] updateInfo biz error: code={} message={}", info.code,
                                        qlog::logCut(info.message));
            return Response(info.code, info.message);
        }
        QLOG_INFO << safeFormat("[DEVICE MODEL] updateInfo ok, imgInfos count={}", info.imgInfos.size());
        // On success the message is taken from ErrorCode::SUCCESS rather than from the answer.
        return Response(0, ErrorCode::SUCCESS.message, std::move(info));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[DEVICE MODEL] updateInfo exception: {}", qlog::logCut(e.what()));
        // Any std::exception, including JSON parse errors, ends here as -2 with its text, which
        // keeps updateInfo from throwing.
        return Response(-2, e.what());
    }
}
