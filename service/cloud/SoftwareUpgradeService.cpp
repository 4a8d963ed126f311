/*
 * Asks the firmware cloud whether a newer version exists, downloads the installer in the
 * background, and hands a checked installer to the desktop program. getSecureFirewareInfo first
 * gets a server address from getValidateUrl, posts a firmware-list query there, and stores the
 * first entry's version, MD5 and decoded secure URL in state_, a mutex-guarded store.
 * downloadSoftware and installNewVersionSoftware read those values back, so a check must succeed
 * before either has anything to work with. Answers are read by strict readers that throw on a
 * mistyped member, and readAnswer turns any such throw into a null result. Progress and install
 * notices go out through the websocket hub.
 */
#include "service/cloud/SoftwareUpgradeService.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/SafeFormat.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/http/FileUtils.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/Utils.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- writers ----------------------------------------------------------------

void put(ordered_json& j, const char* key, const std::optional<std::string>& value) {
    // An unset value leaves the key out entirely rather than writing null.
    if (value) j[key] = *value;
}

// ---- strict readers ---------------------------------------------------------

[[noreturn]] void unreadable(const char* key, const char* what) {
    // For key "fwList" and what "an array" the message reads "fwList" is not an array, with the
    // key in quotes.
    throw std::runtime_error(std::string("\"") + key + "\" is not " + what);
}

// The member `key`, or null when it is missing or null.
const json* member(const json& object, const char* key) {
    // A member present as null is treated exactly like a missing one, so the readers leave their
    // output unset for both.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void readString(const json& object, const char* key, std::optional<std::string>& out) {
    const json* v = member(object, key);
    if (!v) return;
    // Any other type, such as a number where a text is expected, throws and makes the whole answer
    // unreadable.
    if (!v->is_string()) unreadable(key, "a string");
    out = v->get<std::string>();
}

// A number (a fraction cut off) or a boolean (1 or 0), within 32 bits.
void readInt(const json& object, const char* key, std::optional<int32_t>& out) {
    const json* v = member(object, key);
    if (!v) return;
    if (v->is_boolean()) {
        out = v->get<bool>() ? 1 : 0;
        return;
    }
    if (!v->is_number()) unreadable(key, "a number");
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    // The fraction is cut off before the range check: 3.9 gives 3, -2.5 gives -2, while 3e9 is
    // outside 32 bits and throws.
    double d = std::trunc(v->get<double>());
    if (!(d >= lo && d <= hi)) unreadable(key, "a 32-bit number");
    out = static_cast<int32_t>(d);
}

const json* readObject(const json& object, const char* key) {
    const json* v = member(object, key);
    // Missing or null gives nullptr without a throw; any non-object value throws.
    if (v && !v->is_object()) unreadable(key, "an object");
    return v;
}

FirmwareInfo readFirmwareInfo(const json& j) {
    // One malformed element makes readAnswer return null for the whole list answer.
    if (!j.is_object()) throw std::runtime_error("an element of \"fwList\" is not an object");
    FirmwareInfo f;
    readString(j, "hwId", f.hwId);
    readString(j, "oemId", f.oemId);
    readString(j, "currentFwVer", f.currentFwVer);
    readString(j, "currentFwAdditionVer", f.currentFwAdditionVer);
    readString(j, "errorCode", f.errorCode);
    readString(j, "fwVer", f.fwVer);
    readString(j, "fwReleaseDate", f.fwReleaseDate);
    readString(j, "fwVerUrl", f.fwVerUrl);
    readString(j, "fwTitle", f.fwTitle);
    readString(j, "fwReleaseLog", f.fwReleaseLog);
    readString(j, "fwReleaseLogUrl", f.fwReleaseLogUrl);
    readInt(j, "fwLocation", f.fwLocation);
    readInt(j, "fwType", f.fwType);
    readString(j, "fwAdditionVer", f.fwAdditionVer);
    readString(j, "fwMd5", f.fwMd5);
    readString(j, "msg", f.msg);
    readString(j, "fwSecureUrl", f.fwSecureUrl);
    readString(j, "status", f.status);
    readString(j, "channel", f.channel);
    readString(j, "isBeta", f.isBeta);
    readString(j, "isRevoked", f.isRevoked);
    readString(j, "cloudPush", f.cloudPush);
    return f;
}

// Parses `text` as a JSON object and reads it with `read`; nullptr (and one
// log line) when anything does not fit, nullptr without a log for "".
template <typename T, typename Read>
std::shared_ptr<T> readAnswer(const std::string& text, Read read) {
    // An empty answer is null without a log line, unlike unparsable text.
    if (text.empty()) return nullptr;
    try {
        json j = json::parse(text);
        if (!j.is_object()) throw std::runtime_error("the answer is not a JSON object");
        // The record is filled only after the top level is known to be an object; a throw in read
        // discards it.
        auto record = std::make_shared<T>();
        read(j, *record);
        return record;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] bean2Json error : {}", qlog::logCut(e.what()));
        return nullptr;
    }
}

RequestConfig firmwareRequestConfig() {
    RequestConfig config;
    config.headers = {{"Accept", "application/json"}};
    config.contentType = "application/json";
    return config;
}

const OperationResponse<std::string> kInternalError(ErrorCode::SYSTEM_INTERNAL_ERROR);

size_t poolSize() {
    // hardware_concurrency may report 0 when the count is unknown, so the pool gets at least one
    // worker.
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

void to_json(json& j, const UpgradeInfo& info) {
    // Members that are unset are left out, so a failed check's reply carries only currentVersion.
    j = json::object();
    if (info.currentVersion) j["currentVersion"] = *info.currentVersion;
    if (info.latestVersion) j["latestVersion"] = *info.latestVersion;
    if (info.releaseLog) j["releaseLog"] = *info.releaseLog;
    if (info.needUpgrade) j["needUpgrade"] = *info.needUpgrade;
    if (info.hasDownload) j["hasDownload"] = *info.hasDownload;
}

std::string bean2Json(const DeviceInfo& d) {
    // ordered_json keeps insertion order, so the keys go out in exactly this order.
    ordered_json j = ordered_json::object();
    put(j, "deviceType", d.deviceType);
    put(j, "deviceModel", d.deviceModel);
    put(j, "hwId", d.hwId);
    put(j, "deviceHwVer", d.deviceHwVer);
    put(j, "fwVer", d.fwVer);
    put(j, "fwId", d.fwId);
    put(j, "controllerVersion", d.controllerVersion);
    put(j, "trevadcId", d.trevadcId);
    put(j, "oemId", d.oemId);
    put(j, "deviceName", d.deviceName);
    put(j, "deviceMac", d.deviceMac);
    return j.dump();
}

std::string bean2Json(const FirmwareListRequest& r) {
    ordered_json j = ordered_json::object();
    ordered_json list = ordered_json::array();
    for (const auto& q : r.queryList) {
        ordered_json item = ordered_json::object();
        put(item, "hwId", q.hwId);
        put(item, "oemId", q.oemId);
        put(item, "currentFwVer", q.currentFwVer);
        put(item, "fwId", q.fwId);
        put(item, "locale", q.locale);
        list.push_back(std::move(item));
    }
    // An empty queryList still produces "queryList": [].
    j["queryList"] = std::move(list);
    put(j, "bizId", r.bizId);
    return j.dump();
}

std::shared_ptr<ValidateUrlResponse> parseValidateUrlResponse(const std::string& text) {
    return readAnswer<ValidateUrlResponse>(text, [](const json& j, ValidateUrlResponse& r) {
        readInt(j, "error_code", r.error_code);
        // result is set only when "result" is an object; a missing or null one leaves it unset,
        // which getValidateUrl reports as a failure.
        if (const json* result = readObject(j, "result")) {
            ValidateUrlResult v;
            readString(*result, "serverUrlV2", v.serverUrlV2);
            readString(*result, "serverUrl", v.serverUrl);
            r.result = std::move(v);
        }
    });
}

std::shared_ptr<FirewareInfoListResponse> parseFirewareInfoListResponse(const std::string& text) {
    return readAnswer<FirewareInfoListResponse>(text, [](const json& j, FirewareInfoListResponse& r) {
        readInt(j, "error_code", r.error_code);
        readString(j, "msg", r.msg);
        const json* result = readObject(j, "result");
        // fwList stays unset when "result" or "fwList" is missing or null; getSecureFirewareInfo
        // treats that as a failed check.
        if (!result) return;
        const json* list = member(*result, "fwList");
        if (!list) return;
        if (!list->is_array()) unreadable("fwList", "an array");
        std::vector<FirmwareInfo> items;
        for (const auto& item : *list) items.push_back(readFirmwareInfo(item));
        r.fwList = std::move(items);
    });
}

std::string installerFilePath(const fs::path& programFolder) {
    // The folder names come from the settings constants; both the check's digest and the install
    // step read this same path.
    return (programFolder / makeFilesPath() / installerFolderName / installerFileName).string();
}

// Each getter returns a copy taken under mutex_, so callers never hold a reference into the shared
// state.
#define UPGRADE_FIELD(getter, setter, field)                  \
    std::string UpgradeState::getter() const {                \
        std::lock_guard<std::mutex> lock(mutex_);             \
        return field;                                         \
    }                                                         \
    void UpgradeState::setter(const std::string& v) {         \
        std::lock_guard<std::mutex> lock(mutex_);             \
        field = v;                                            \
    }
UPGRADE_FIELD(latestVersion, setLatestVersion, latestVersion_)
UPGRADE_FIELD(installerMd5, setInstallerMd5, installerMd5_)
UPGRADE_FIELD(downloadUrl, setDownloadUrl, downloadUrl_)
#undef UPGRADE_FIELD

SoftwareUpgradeService::SoftwareUpgradeService(CloudHttpClient& http, WebsocketContext& hub,
                                               const EnvironmentEndpoints& endpoints, fs::path programFolder)
    : http_(http), hub_(hub), endpoints_(endpoints), programFolder_(std::move(programFolder)), pool_(poolSize()) {}

OperationResponse<std::string> SoftwareUpgradeService::getValidateUrl() {
    // A fixed description of this software, not of a real device, is what the validate request
    // sends.
    DeviceInfo info;
    info.deviceType = softwareDeviceType;
    info.deviceModel = "default";
    info.hwId = hardwareId;
    info.deviceHwVer = "default";
    info.fwVer = "";
    info.fwId = "";
    info.controllerVersion = "";
    info.trevadcId = "xxx";
    info.oemId = oemId;
    info.deviceName = "default";
    info.deviceMac = "default";

    std::string url = endpoints_.firmwareApiBaseUrl + validateForSoftwarePath;
    auto answer = http_.post(url, bean2Json(info), firmwareRequestConfig());
    if (!answer.ok()) {
        QLOG_WARNING << "[Upgrade] getValidateUrl faild, cloudResponse error";
        // The transport's code and message are passed on unchanged.
        return OperationResponse<std::string>(answer.code, answer.message);
    }
    if (answer.data.empty()) {
        QLOG_WARNING << "[Upgrade] getValidateUrl faild, result is empty";
        return kInternalError;
    }
    auto response = parseValidateUrlResponse(answer.data);
    if (!response || !response->result) {
        QLOG_WARNING << "[Upgrade] getValidateUrl faild, validateUrlResponse is null";
        return kInternalError;
    }
    const ValidateUrlResult& result = *response->result;
    // serverUrlV2 is preferred; an empty text counts as absent, so an empty serverUrlV2 falls back
    // to serverUrl.
    if (result.serverUrlV2 && !result.serverUrlV2->empty()) return makeSuccessResponse(*result.serverUrlV2);
    if (result.serverUrl && !result.serverUrl->empty()) return makeSuccessResponse(*result.serverUrl);
    QLOG_WARNING << "[Upgrade] getValidateUrl faild, validateUrl is null";
    return kInternalError;
}

OperationResponse<UpgradeInfo> SoftwareUpgradeService::getSecureFirewareInfo() {
    UpgradeInfo info;
    info.currentVersion = appVersion;
    // A failed step is answered with its code; the info keeps only currentVersion.
    auto failed = [&info](const char* line, int32_t code, const std::string& message) {
        QLOG_WARNING << "[Upgrade] getSecureFirewareInfo faild, " << line;
        return OperationResponse<UpgradeInfo>(code, message, info);
    };
    const std::string internal = ErrorCode::SYSTEM_INTERNAL_ERROR.message;
    const int32_t internalCode = ErrorCode::SYSTEM_INTERNAL_ERROR.code;

    // On success server.data is the base address that firmwareListPath is appended to.
    auto server = getValidateUrl();
    if (!server.ok()) return failed("validateUrlResponse is error", server.code, server.message);

    FirmwareQuery query;
    query.hwId = hardwareId;
    query.oemId = oemId;
    query.currentFwVer = appVersion;
    query.fwId = "";
    query.locale = "en_US";
    FirmwareListRequest request;
    request.queryList.push_back(query);
    request.bizId = "xxx";

    auto answer = http_.post(server.data + firmwareListPath, bean2Json(request), firmwareRequestConfig());
    if (!answer.ok()) return failed("getSecureFirewareInfoResponse error", answer.code, answer.message);
    if (answer.data.empty()) return failed("result is empty", internalCode, internal);
    auto list = parseFirewareInfoListResponse(answer.data);
    if (!list || !list->fwList) return failed("validateUrlResponse is null", internalCode, internal);
    // A missing error_code is accepted; only a present nonzero one fails the check.
    if (list->error_code && *list->error_code != 0) return failed("error_code is invalid", internalCode, internal);
    if (list->fwList->empty()) return failed("fwList is empty", internalCode, internal);

    // Only the first entry of the list is used; any further entries are ignored.
    const FirmwareInfo& first = list->fwList->front();
    UpgradeState& settings = state_;
    // Without fwVer the stored latest version keeps the value of an earlier check, and the install
    // step compares against that.
    if (first.fwVer) {
        info.latestVersion = *first.fwVer;
        settings.setLatestVersion(*first.fwVer);
    }
    if (first.fwMd5) {
        // The announced digest is stored even when empty; installNewVersionSoftware then refuses
        // to install.
        settings.setInstallerMd5(*first.fwMd5);
        try {
            // Two empty digests (no file, no expected value) are no match.
            std::string digest = calculateFileMD5(installerFilePath(programFolder_));
            // hasDownload stays unset when fwMd5 is absent or hashing throws, so the reply then
            // lacks that member.
            info.hasDownload = !first.fwMd5->empty() && !digest.empty() && equalsIgnoreCase(digest, *first.fwMd5);
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[HTTP] getSecureFirewareInfo error: {}", qlog::logCut(e.what()));
        }
    }
    // The URL is stored decoded, and downloadSoftware uses it as stored.
    if (first.fwSecureUrl) settings.setDownloadUrl(urlDecode(*first.fwSecureUrl));
    info.releaseLog = first.fwReleaseLog.value_or("");
    // The running version is never offered again.
    info.needUpgrade = first.fwVer.has_value() && *first.fwVer != appVersion;
    return OperationResponse<UpgradeInfo>::success(info);
}

OperationResponse<void> SoftwareUpgradeService::downloadSoftware() {
    std::string url = state_.downloadUrl();
    // The URL stays empty until a check has stored one.
    if (url.empty()) {
        QLOG_WARNING << "[Upgrade] downloadSoftware faild, downloadUrl is empty";
        return OperationResponse<void>(ErrorCode::INVALID_PARAMETER);
    }
    DownloadTarget target;
    target.programFolder = programFolder_;
    target.folderName = installerFolderName;
    target.fileName = installerFileName;
    target.expectedMd5 = state_.installerMd5();
    // Progress messages are forwarded to the hub with their topic and text unchanged.
    target.progress = [this](const std::string& topic, const std::string& text) { hub_.publish(topic, text); };
    // The outcome reaches the web application through the progress pushes.
    pool_.enqueue([this, url, target = std::move(target)] {
        try {
            // The outcome was pushed already; nothing more to tell.
            static_cast<void>(http_.downloadSoftware(url, target, RequestConfig{}));
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware error: {}", qlog::logCut(e.what()));
        }
    });
    // Success means only that the download was queued, not that it finished.
    return OperationResponse<void>::success();
}

OperationResponse<void> SoftwareUpgradeService::installNewVersionSoftware(const std::optional<std::string>& version) {
    const OperationResponse<void> invalid(ErrorCode::INVALID_PARAMETER);
    if (!version) return invalid;
    UpgradeState& settings = state_;
    // The requested version must equal, character for character, the one the last check stored.
    if (*version != settings.latestVersion()) {
        QLOG_WARNING << "[Upgrade] installNewVersionSoftware faild, version is not the latest";
        return invalid;
    }
    try {
        // The desktop program runs whatever the path names: only an installer
        // whose digest is the one the cloud announced is handed over.
        std::string expected = settings.installerMd5();
        fs::path file = installerFilePath(programFolder_);
        std::error_code ec;
        // symlink_status does not follow a link, so a symlink at the installer path is not a
        // regular file and is refused; a status error gives the same refusal.
        if (expected.empty() || !fs::is_regular_file(fs::symlink_status(file, ec))) {
            QLOG_WARNING << "[Upgrade] installNewVersionSoftware faild, no installer downloaded";
            return invalid;
        }
        std::string digest = calculateFileMD5(file);
        // The file is hashed again here, so a change since the check or since download is caught;
        // the comparison ignores hex letter case.
        if (digest.empty() || !equalsIgnoreCase(digest, expected)) {
            QLOG_WARNING << "[Upgrade] installNewVersionSoftware faild, installer MD5 does not match";
            return invalid;
        }
        // Only when running as root is the file given to root; a failed chown throws and ends as
        // the invalid-parameter answer.
        if (geteuid() == 0 && ::chown(file.c_str(), 0, 0) != 0) {
            throw std::runtime_error("cannot make the installer root-owned");
        }
        // 0755 replaces all bits: the owner may write, group and others may only read and execute.
        fs::permissions(file, fs::perms(0755), fs::perm_options::replace);
        // The desktop program is told the path relative to the program folder, not the absolute
        // one.
        hub_.publish(kInstallTopic, installerRelativePath);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[HTTP] installNewVersionSoftware error: {}", qlog::logCut(e.what()));
        // Any exception on the way, including a permissions failure, is answered as an invalid
        // parameter.
        return invalid;
    }
}
