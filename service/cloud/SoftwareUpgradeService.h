#pragma once
// Keeps the product up to date: asks the cloud's firmware service (validate,
// then the firmware list) whether a newer version exists and remembers its
// version, installer address and installer MD5 (UpgradeState); downloads the
// installer on a pool worker (progress pushed by CloudHttpClient::downloadSoftware
// to the hub); and hands a verified installer to the desktop program by
// publishing its path on "/topic/vpn/install".
//
// Threads: the check and the install request run on the caller's thread (the
// check blocks for up to two cloud requests); the download returns once queued.
// The upgrade state has its own lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/LocalApi.h"
#include "common/ThreadPool.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/OperationResponse.h"

class CloudHttpClient;
class WebsocketContext;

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

struct [[nodiscard]] ValidateUrlResult {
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

// <programFolder>/files/temp/<installer file name>.
std::string installerFilePath(const std::filesystem::path& programFolder);
// What the last check found: the latest version (the running one before any
// check), the installer's MD5 and its download address. Safe to use from any thread.
class UpgradeState {
public:
    std::string latestVersion() const;
    std::string installerMd5() const;
    std::string downloadUrl() const;
    void setLatestVersion(const std::string& v);
    void setInstallerMd5(const std::string& v);
    void setDownloadUrl(const std::string& v);

private:
    mutable std::mutex mutex_;
    std::string latestVersion_ = appVersion;
    std::string installerMd5_;
    std::string downloadUrl_;
};

class SoftwareUpgradeService {
public:
    // Asks the firmware service of `endpoints` through `http`, publishes on
    // `hub`, keeps the installer under `programFolder`. The references must
    // outlive the service; its destructor waits for a running download.
    SoftwareUpgradeService(CloudHttpClient& http, WebsocketContext& hub, const EnvironmentEndpoints& endpoints,
                           std::filesystem::path programFolder);
    SoftwareUpgradeService(const SoftwareUpgradeService&) = delete;
    SoftwareUpgradeService& operator=(const SoftwareUpgradeService&) = delete;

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

    UpgradeState& state() { return state_; }

private:
    CloudHttpClient& http_;
    WebsocketContext& hub_;
    const EnvironmentEndpoints& endpoints_;
    const std::filesystem::path programFolder_;
    UpgradeState state_;
    ThreadPool pool_;  // last: its workers stop before the members they use go
};
