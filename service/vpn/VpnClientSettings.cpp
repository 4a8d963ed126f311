/*
 * Serves the settings operations from values held in memory under mutex_, while writeMutex_ keeps
 * the consent and autostart writes one at a time. The constructor reads the consent from the
 * client cache and the autostart value from the registry. Later reads answer from memory and go
 * back to storage only when nothing is held, the system facts are older than their lifetime, or a
 * stat stamp of the autostart value's file differs from the one taken at the last read. Reads that
 * would need storage on a thread that may not block throw web::WouldBlock first. Exceptions become
 * the internal-error reply.
 */
#include "service/vpn/VpnClientSettings.h"

#include <sys/stat.h>

#include <cstdint>

#include "common/SafeFormat.h"
#include "platform/Opener.h"
#include "platform/Registry.h"
#include "service/core/db/Database.h"
#include "service/core/http/FileUtils.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"
#include "service/core/util/Utils.h"
#include "service/core/web/Server.h"

namespace {

constexpr const char* kUserExperienceKey = "userExperience";

// "dark" only for a 4-byte value of 0; anything unreadable is "light".
std::string readTheme(const platform::Registry& registry) {
    // Opened read-only under the current user; a missing key gives light.
    auto key = registry.open(platform::Hive::CurrentUser, kThemeKeyPath, platform::RegistryKey::Access::Read);
    if (!key) return "light";
    auto value = key->getString(kThemeValueName);
    if (!value || value->size() != 4) return "light";
    uint32_t word = 0;
    // Byte 0 is the lowest: bytes 01 00 00 00 give the word 1 and so light; only four zero bytes
    // give dark.
    for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>((*value)[i]);  // little-endian
    return word == 0 ? "dark" : "light";
}

template <typename T>
OperationResponse<T> internalError(const char* operation, const std::exception& e) {
    QLOG_CRITICAL << safeFormat("[VPN] Exception in {}: {}", operation, e.what());
    // Logs the exception and answers the internal-error code with a fixed message, so e.what()
    // does not go into the reply.
    return OperationResponse<T>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error");
}

}  // namespace

VpnClientSettings::VpnClientSettings(Database& db, WebsocketContext& hub, const platform::Registry& registry,
                                     std::filesystem::path programFolder,
                                     std::function<void(bool allowed)> setAnalyticsAllowed, SysInfoSources sources)
    : db_(db),
      hub_(hub),
      registry_(registry),
      programFolder_(std::move(programFolder)),
      setAnalyticsAllowed_(std::move(setAnalyticsAllowed)),
      sources_(std::move(sources)) {
    // A failed read leaves userExperience_ empty, so getUserExperience reads the store at its
    // first call.
    try {
        userExperience_ = readUserExperience();
    } catch (const std::exception& e) {
        // Read again at the first question.
        QLOG_WARNING << safeFormat("[VPN] Cannot read the usage-analytics consent yet: {}", e.what());
    }
    // The value's file is looked up once here; autoBootStamp stats it at each getAutoBoot.
    autoBootFile_ = registry_.valueFile(platform::Hive::LocalMachine, kAutoStartKeyPath, kAutoStartValueName);
    try {
        refreshAutoBoot();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getAutoBoot: {}", e.what());
    }
}

VpnClientSettings::FileStamp VpnClientSettings::autoBootStamp() const {
    FileStamp stamp;
    struct stat st{};
    // With no file path or a failed stat, the stamp has exists false and every field zero, so it
    // equals any other missing-file stamp.
    if (!autoBootFile_ || ::stat(autoBootFile_->c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    // Times are kept in nanoseconds: 2 s and 500 ns become 2000000500, so two writes within the
    // same second still give different stamps.
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

bool VpnClientSettings::refreshAutoBoot() {
    // Stamped first: a write that comes during the read is seen at the next look.
    const FileStamp stamp = autoBootStamp();
    // A missing file skips the registry read and counts as off.
    const bool on = stamp.exists && readAutoBoot();
    std::lock_guard<std::mutex> lock(mutex_);
    autoBoot_ = on;
    autoBootRead_ = stamp;
    return on;
}

std::optional<bool> VpnClientSettings::readUserExperience() {
    auto entries = db_.getClientCache({kUserExperienceKey});
    // An absent entry, or any value other than "true", reads as off; the optional returned always
    // holds a value.
    return !entries.empty() && entries.front().value == "true";
}

bool VpnClientSettings::readAutoBoot() {
    // A read makes no key: the settings are built at every start.
    auto key = registry_.open(platform::Hive::LocalMachine, kAutoStartKeyPath, platform::RegistryKey::Access::Read);
    if (!key) return false;
    auto value = key->getString(kAutoStartValueName);
    // A missing value is off, and so is one longer than kAutoStartValueLimit.
    return value && value->size() <= kAutoStartValueLimit;
}

OperationResponse<SysInfo> VpnClientSettings::getSysInfo() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<SysInfo> known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The age is measured on the steady clock, so a change of the system clock does not make
        // the facts older or newer.
        if (facts_ && now - factsAt_ < sources_.factsLifetime) known = facts_;
    }
    // Gathering facts or waiting for the database's client values could block, so a thread that
    // may not block hands the request on; this throw is outside the try below and reaches the
    // caller.
    if (!web::mayBlock() && (!known || !db_.clientValuesLoaded())) throw web::WouldBlock();
    try {
        QLOG_DEBUG << "[VPN] Getting system info";
        SysInfo info;
        if (known) {
            info = std::move(*known);
        } else {
            // The computer's name may take a name look-up.
            const SysInfoSources& sources = sources_;
            info.language = platform::localeLanguageTag(sources.locale).value_or("en-US");
            info.theme = readTheme(registry_);
            // An injected computerName source takes precedence over getComputerFqdn; either way an
            // empty name becomes "Unknown".
            info.pcName = sources.computerName ? sources.computerName().value_or("") : getComputerFqdn();
            if (info.pcName.empty()) info.pcName = "Unknown";
            info.pcType = "win";  // the web application may branch on it
            std::lock_guard<std::mutex> lock(mutex_);
            facts_ = info;
            factsAt_ = now;
        }
        // The language is added after caching, so facts_ never holds it and each call reads it
        // again from the database.
        info.userLanguage = db_.getLanguage().value_or("en_US");
        QLOG_DEBUG << safeFormat("[VPN] System info retrieved: pcName={}, pcType={}", info.pcName, info.pcType);
        return OperationResponse<SysInfo>::success(std::move(info));
    } catch (const std::exception& e) {
        return internalError<SysInfo>("getSysInfo", e);
    }
}

OperationResponse<std::string> VpnClientSettings::downloadLog() {
    try {
        QLOG_INFO << "[VPN] Downloading log";
        std::string path = createLogBundle(programFolder_, std::chrono::system_clock::now());
        // An empty path from createLogBundle is the only failure sign here; nothing is published
        // then.
        if (path.empty()) {
            QLOG_CRITICAL << "[VPN] Failed to copy logs";
            return ErrorCode::COPY_LOGS_FAILED;
        }
        QLOG_INFO << safeFormat("[VPN] Log downloaded to: {}", path);
        hub_.publish(kOpenFolderTopic, path);
        return OperationResponse<std::string>::success(std::move(path));
    } catch (const std::exception& e) {
        return internalError<std::string>("downloadLog", e);
    }
}

OperationResponse<void> VpnClientSettings::openLicense() {
    try {
        hub_.publish(kOpenFolderTopic, "license");
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("openLicense", e);
    }
}

OperationResponse<void> VpnClientSettings::openUrl(const std::string& url) {
    try {
        // The desktop program hands the text to the system's opener: only web
        // addresses go there.
        if (!platform::isOpenableAddress(url)) {
            QLOG_CRITICAL << "[VPN] openUrl refused an address that is not http or https";
            return ErrorCode::INVALID_PARAMETER;
        }
        hub_.publish(kOpenUrlTopic, url);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("openUrl", e);
    }
}

OperationResponse<void> VpnClientSettings::setWebCache(const std::vector<CacheEntry>& entries) {
    try {
        int32_t result = db_.saveWebCache(entries);
        // A negative database result is passed through as the reply's code.
        if (result < 0) return OperationResponse<void>(result, "setWebCache error");
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("setWebCache", e);
    }
}

OperationResponse<std::vector<CacheEntry>> VpnClientSettings::getWebCache(const std::vector<std::string>& keys) {
    try {
        return OperationResponse<std::vector<CacheEntry>>::success(db_.getWebCache(keys));
    } catch (const std::exception& e) {
        return internalError<std::vector<CacheEntry>>("getWebCache", e);
    }
}

OperationResponse<void> VpnClientSettings::setUserExperience(bool enabled) {
    try {
        // writeMutex_ is taken before mutex_, as in every method here that takes both, and keeps
        // the compare-then-store of two writers from interleaving.
        std::lock_guard<std::mutex> write(writeMutex_);
        bool held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An empty userExperience_ never equals enabled, so a consent that was never read is
            // always stored.
            held = userExperience_ == enabled;
        }
        if (!held) {
            CacheEntry entry{kUserExperienceKey, enabled ? "true" : "false", std::nullopt};
            int32_t result = db_.saveClientCache({entry});
            if (result < 0) return OperationResponse<void>(result, "setUserExperience error");
            std::lock_guard<std::mutex> lock(mutex_);
            userExperience_ = enabled;
        }
        // Runs even when nothing was stored, so the analytics flag follows every request; a failed
        // store has already returned and skips it.
        if (setAnalyticsAllowed_) setAnalyticsAllowed_(enabled);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("setUserExperience", e);
    }
}

OperationResponse<bool> VpnClientSettings::getUserExperience() {
    std::optional<bool> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held = userExperience_;
    }
    if (held) return OperationResponse<bool>::success(*held);
    // Nothing is held and the store must be read, which a thread that may not block hands on.
    if (!web::mayBlock()) throw web::WouldBlock();
    try {
        std::lock_guard<std::mutex> write(writeMutex_);
        std::optional<bool> allowed = readUserExperience();
        std::lock_guard<std::mutex> lock(mutex_);
        // A value already held is kept; readUserExperience never answers empty, so the dereference
        // below always has a value.
        if (!userExperience_) userExperience_ = allowed;
        return OperationResponse<bool>::success(*userExperience_);
    } catch (const std::exception& e) {
        return internalError<bool>("getUserExperience", e);
    }
}

OperationResponse<void> VpnClientSettings::setAutoBoot(bool enabled) {
    try {
        // Always written: the entry and its desktop files may have been
        // changed outside the service.
        std::lock_guard<std::mutex> write(writeMutex_);
        // Any nonzero answer from setAutoStart counts as a failure.
        const bool failed = setAutoStart(registry_, enabled) != 0;
        // Memory follows the entry as it is now (a failed write may have done
        // part of its work).
        refreshAutoBoot();
        if (failed) return ErrorCode::AUTO_BOOT_FAILED;
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        return internalError<void>("setAutoBoot", e);
    }
}

OperationResponse<bool> VpnClientSettings::getAutoBoot() {
    const FileStamp stamp = autoBootStamp();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The same stamp as at the last read answers from memory without touching the registry;
        // before the first read, autoBootRead_ is empty and never matches.
        if (autoBootRead_ == stamp) return OperationResponse<bool>::success(autoBoot_);
        // Gone: off, without a read.
        if (!stamp.exists) {
            autoBoot_ = false;
            autoBootRead_ = stamp;
            return OperationResponse<bool>::success(false);
        }
    }
    // Written outside the service since it was read: read again.
    if (!web::mayBlock()) throw web::WouldBlock();
    try {
        std::lock_guard<std::mutex> write(writeMutex_);
        // Under writeMutex_, no setAutoBoot can run between the stamp and the read.
        return OperationResponse<bool>::success(refreshAutoBoot());
    } catch (const std::exception& e) {
        return internalError<bool>("getAutoBoot", e);
    }
}
