/*
 * Answers the web service's settings and help operations: system facts, a log bundle, requests to
 * open folders or addresses, the web and client caches, the user-experience flag and the autostart
 * state. The system facts come from a SysInfoSources that setSysInfoSources may replace under
 * sourcesMutex, and getSysInfo takes its own copy on each call through currentSources. Folders and
 * addresses are not opened here: the request is published on a hub topic for the desktop program.
 * Every operation logs a caught exception and answers SYSTEM_INTERNAL_ERROR through internalError.
 */
#include "service/vpn/VpnSystemInfo.h"

#include <cstdint>
#include <mutex>

#include "common/SafeFormat.h"
#include "platform/Opener.h"
#include "platform/Registry.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/db/Database.h"
#include "service/core/http/FileUtils.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"
#include "service/core/util/Utils.h"
#include "service/vpn/VpnWebService.h"

namespace {

// Key under which the user-experience choice is stored in the client cache, as the text "true" or
// "false".
constexpr const char* kUserExperienceKey = "userExperience";

// Guards sourcesOverride against a setSysInfoSources running on another thread during a
// getSysInfo.
std::mutex sourcesMutex;
// nullopt means a default SysInfoSources{} is used.
std::optional<SysInfoSources> sourcesOverride;

// Returns a copy, so getSysInfo then uses the sources without holding the lock.
SysInfoSources currentSources() {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return sourcesOverride.value_or(SysInfoSources{});
}

// "dark" only for a 4-byte value of 0; anything unreadable is "light".
std::string readTheme() {
    auto key = platform::RegistryKey::open(platform::Hive::CurrentUser, kThemeKeyPath,
                                           platform::RegistryKey::Access::Read);
    if (!key) return "light";
    auto value = key->getString(kThemeValueName);
    if (!value || value->size() != 4) return "light";
    uint32_t word = 0;
    // Byte 3 is shifted in first and byte 0 last, so bytes 01 00 00 00 give word 1, which reads as
    // light.
    for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>((*value)[i]);  // little-endian
    return word == 0 ? "dark" : "light";
}

// The exception text reaches only the log; the caller gets the generic message with
// SYSTEM_INTERNAL_ERROR.
template <typename T>
OperationResponse<T> internalError(const char* operation, const std::exception& e) {
    QLOG_CRITICAL << safeFormat("[VPN] Exception in {}: {}", operation, e.what());
    return OperationResponse<T>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error");
}

}  // namespace

// Takes effect from the next getSysInfo; passing nullopt brings back the default sources.
void setSysInfoSources(std::optional<SysInfoSources> sources) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    sourcesOverride = std::move(sources);
}

OperationResponse<SysInfo> VpnWebService::getSysInfo() {
    try {
        QLOG_DEBUG << "[VPN] Getting system info";
        SysInfoSources sources = currentSources();
        SysInfo info;
        info.language = platform::localeLanguageTag(sources.locale).value_or("en-US");
        info.theme = readTheme();
        // A set computerName that yields nullopt gives "" and so "Unknown"; an empty std::function
        // falls back to getComputerFqdn.
        info.pcName = sources.computerName ? sources.computerName().value_or("") : getComputerFqdn();
        if (info.pcName.empty()) info.pcName = "Unknown";
        info.pcType = "win";  // the web application may branch on it
        // Written with an underscore ("en_US"), unlike the hyphenated locale tag above.
        info.userLanguage = Database::getInstance().getLanguage().value_or("en_US");
        QLOG_DEBUG << safeFormat("[VPN] System info retrieved: pcName={}, pcType={}", info.pcName, info.pcType);
        return OperationResponse<SysInfo>::success(std::move(info));
    } catch (const std::exception& e) {
        return internalError<SysInfo>("getSysInfo", e);
    }
}

OperationResponse<std::string> VpnWebService::downloadLog() {
    try {
        QLOG_INFO << "[VPN] Downloading log";
        // An empty path marks a bundle that could not be made.
        std::string path = createLogBundle();
        if (path.empty()) {
            QLOG_CRITICAL << "[VPN] Failed to copy logs";
            return ErrorCode::COPY_LOGS_FAILED;
        }
        QLOG_INFO << safeFormat("[VPN] Log downloaded to: {}", path);
        // The desktop side receives the bundle's path to open; the same path is also the response
        // data.
        WebsocketContext::getInstance().publish(kOpenFolderTopic, path);
        return OperationResponse<std::string>::success(std::move(path));
    } catch (const std::exception& e) {
        return internalError<std::string>("downloadLog", e);
    }
}

OperationResponse<void> VpnWebService::openLicense() {
    try {
        // Same topic as a log folder, with "license" sent in place of a path.
        WebsocketContext::getInstance().publish(kOpenFolderTopic, "license");
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("openLicense", e);
    }
}

OperationResponse<void> VpnWebService::openUrl(const std::string& url) {
    try {
        // The desktop program hands the text to the system's opener: only web
        // addresses go there.
        if (!platform::isOpenableAddress(url)) {
            QLOG_CRITICAL << "[VPN] openUrl refused an address that is not http or https";
            // A refused address is never published.
            return ErrorCode::INVALID_PARAMETER;
        }
        WebsocketContext::getInstance().publish(kOpenUrlTopic, url);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("openUrl", e);
    }
}

OperationResponse<void> VpnWebService::setWebCache(const std::vector<CacheEntry>& entries) {
    try {
        int32_t result = Database::getInstance().saveWebCache(entries);
        // Only a negative result counts as an error and becomes the response code; zero or more is
        // success.
        if (result < 0) return OperationResponse<void>(result, "setWebCache error");
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("setWebCache", e);
    }
}

OperationResponse<std::vector<CacheEntry>> VpnWebService::getWebCache(const std::vector<std::string>& keys) {
    try {
        return OperationResponse<std::vector<CacheEntry>>::success(Database::getInstance().getWebCache(keys));
    } catch (const std::exception& e) {
        return internalError<std::vector<CacheEntry>>("getWebCache", e);
    }
}

OperationResponse<void> VpnWebService::setUserExperience(bool enabled) {
    try {
        CacheEntry entry{kUserExperienceKey, enabled ? "true" : "false", std::nullopt};
        // Analytics changes only after the value is stored, so a failed save leaves both the
        // stored and the live setting as they were.
        int32_t result = Database::getInstance().saveClientCache({entry});
        if (result < 0) return OperationResponse<void>(result, "setUserExperience error");
        AnalyticsSettings::getInstance().setAllowed(enabled);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("setUserExperience", e);
    }
}

OperationResponse<bool> VpnWebService::getUserExperience() {
    try {
        auto entries = Database::getInstance().getClientCache({kUserExperienceKey});
        // A missing entry or any value other than "true" reads as off.
        bool allowed = !entries.empty() && entries.front().value == "true";
        return OperationResponse<bool>::success(allowed);
    } catch (const std::exception& e) {
        return internalError<bool>("getUserExperience", e);
    }
}

OperationResponse<bool> VpnWebService::getAutoBoot() {
    try {
        // A key that cannot be opened leaves the answer at off.
        auto key = platform::RegistryKey::open(platform::Hive::LocalMachine, kAutoStartKeyPath,
                                               platform::RegistryKey::Access::ReadWrite);
        bool on = false;
        if (key) {
            auto value = key->getString(kAutoStartValueName);
            // On needs a value of at most kAutoStartValueLimit characters: a 600-character value
            // reads as off.
            on = value && value->size() <= kAutoStartValueLimit;
        }
        return OperationResponse<bool>::success(on);
    } catch (const std::exception& e) {
        return internalError<bool>("getAutoBoot", e);
    }
}
