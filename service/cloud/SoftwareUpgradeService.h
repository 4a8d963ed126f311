#pragma once
// Keeps the product up to date: asks the cloud's firmware service (validate,
// then the firmware list) whether a newer version exists and remembers its
// version, installer address and installer MD5 in AppSettings; downloads the
// installer on a pool worker (progress pushed by HttpService::downloadSoftware);
// and hands a verified installer to the desktop program by publishing its path
// on "/topic/vpn/install".
//
// Threads: the check and the install request run on the caller's thread (the
// check blocks for up to two cloud requests); the download returns once queued.
// The upgrade state lives in AppSettings under its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ThreadPool.h"
#include "service/core/util/OperationResponse.h"

inline constexpr const char* kInstallTopic = "/topic/vpn/install";

// Body of the validate request; each field is written only when present.
struct DeviceInfo {
    std::optional<std::string> deviceType, deviceModel, hwId, deviceHwVer, fwVer, fwId, controllerVersion, trevadcId,
        oemId, deviceName, deviceMac;
};

struct FirmwareQuery {
    std::optional<std::string> hwId, oemId, currentFwVer, fwId, locale;
};

// Body of the firmware list request; queryList is always written.
struct FirmwareListRequest {
    std::vector<FirmwareQuery> queryList;
    std::optional<std::string> bizId;
};

struct ValidateUrlResult {
    std::optional<std::string> serverUrlV2, serverUrl;
};

struct ValidateUrlResponse {
    std::optional<int32_t> error_code;
    std::optional<ValidateUrlResult> result;
};

// One element of "fwList"; every member but fwLocation and fwType is a string.
struct FirmwareInfo {
    std::optional<std::string> hwId, oemId, currentFwVer, currentFwAdditionVer, errorCode, fwVer, fwReleaseDate,
        fwVerUrl, fwTitle, fwReleaseLog, fwReleaseLogUrl;
    std::optional<int32_t> fwLocation, fwType;
    std::optional<std::string> fwAdditionVer, fwMd5, msg, fwSecureUrl, status, channel, isBeta, isRevoked, cloudPush;
};

struct FirewareInfoListResponse {
    std::optional<int32_t> error_code;
    std::optional<std::string> msg;
    std::optional<std::vector<FirmwareInfo>> fwList;  // "result"."fwList"
};

// Result of the check; its JSON form leaves absent fields out.
struct UpgradeInfo {
    std::optional<std::string> currentVersion, latestVersion, releaseLog;
    std::optional<bool> needUpgrade, hasDownload;
};
void to_json(nlohmann::json& j, const UpgradeInfo& info);

// Compact JSON of the two request bodies, members in declaration order.
std::string bean2Json(const DeviceInfo& info);
std::string bean2Json(const FirmwareListRequest& request);

// Strict readers of the two answers: a member of the wrong JSON type makes the
// whole answer unreadable (nullptr, logged); missing or null members stay absent.
std::shared_ptr<ValidateUrlResponse> parseValidateUrlResponse(const std::string& text);
std::shared_ptr<FirewareInfoListResponse> parseFirewareInfoListResponse(const std::string& text);

// <program folder>/files/temp/<installer file name>.
std::string installerFilePath();

class SoftwareUpgradeService {
public:
    static SoftwareUpgradeService& getInstance();

    // The firmware server's base address from the validate request.
    OperationResponse<std::string> getValidateUrl();
    // Asks the cloud for the latest version. A failed step answers its code and
    // message with only currentVersion in the info. Throws std::invalid_argument
    // for a firmware address that is no URL.
    OperationResponse<UpgradeInfo> getSecureFirewareInfo();
    // Queues the installer download of the last check; INVALID_PARAMETER
    // without an address. Throws when the pool has stopped.
    OperationResponse<void> downloadSoftware();
    // Publishes the installer's path when `version` is the checked latest
    // version and the installer file's MD5 equals the checked one; then the
    // file is made executable. INVALID_PARAMETER otherwise.
    OperationResponse<void> installNewVersionSoftware(const std::optional<std::string>& version);

private:
    SoftwareUpgradeService();
    ThreadPool pool_;
};
