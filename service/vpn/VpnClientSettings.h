#pragma once
// The settings and help operations behind the local routes of the same names:
// system facts, the log bundle, the licence, opening a web address, the web
// application's cache, the usage-analytics consent and the autostart entry.
// None touches the connection table. Each catches its exceptions and answers
// -2 with an empty payload.
//
// The values the reads answer are kept in memory: the consent and the
// autostart entry are read at construction and follow each write (a consent
// write of the value held writes nothing); the autostart entry is read again
// when one look at its file (a stat) finds it changed outside the service
// (the setup programs write it too); the system facts are gathered at the first
// read and again once they are older than SysInfoSources::factsLifetime; the
// stored language is the database's memory. On a thread that may not block
// (web::mayBlock), a read whose value is not in memory throws web::WouldBlock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnModels.h"
#include "service/vpn/VpnSystemInfo.h"

class Database;
class WebsocketContext;
namespace platform {
class Registry;
}

class VpnClientSettings {
public:
    // `registry` holds the autostart value and the theme; `programFolder` the
    // logs the bundle is made of; `setAnalyticsAllowed` turns the usage
    // analytics on or off; `sources` (default: the system's) give the locale
    // and the computer's name.
    VpnClientSettings(Database& db, WebsocketContext& hub, const platform::Registry& registry,
                      std::filesystem::path programFolder, std::function<void(bool allowed)> setAnalyticsAllowed,
                      SysInfoSources sources = {});

    OperationResponse<SysInfo> getSysInfo();
    // Publishes the new log bundle's folder on "/topic/vpn/open/folder".
    OperationResponse<std::string> downloadLog();
    // Publishes "license" on "/topic/vpn/open/folder".
    OperationResponse<void> openLicense();
    // Publishes an http or https address on "/topic/vpn/open/url"; any other
    // text answers -1102400 and publishes nothing.
    OperationResponse<void> openUrl(const std::string& url);
    OperationResponse<void> setWebCache(const std::vector<CacheEntry>& entries);
    OperationResponse<std::vector<CacheEntry>> getWebCache(const std::vector<std::string>& keys);
    // Stores the consent, then sets the usage-analytics flag.
    OperationResponse<void> setUserExperience(bool enabled);
    OperationResponse<bool> getUserExperience();
    // Adds or removes the autostart entry.
    OperationResponse<void> setAutoBoot(bool enabled);
    OperationResponse<bool> getAutoBoot();

private:
    // What one stat of a file says of its content: a write replaces the
    // file by rename (a new inode) or changes its size or times.
    struct FileStamp {
        bool exists = false;
        uint64_t device = 0, inode = 0;
        int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp autoBootStamp() const;

    std::optional<bool> readUserExperience();
    bool readAutoBoot();
    // Reads the entry and records it with the stamp taken before the read.
    bool refreshAutoBoot();

    Database& db_;
    WebsocketContext& hub_;
    const platform::Registry& registry_;
    std::filesystem::path programFolder_;
    std::function<void(bool)> setAnalyticsAllowed_;
    SysInfoSources sources_;

    std::mutex writeMutex_;  // one write of the consent or autostart at a time; before mutex_
    mutable std::mutex mutex_;  // the values below; held for copies only
    std::optional<bool> userExperience_;  // empty until read
    bool autoBoot_ = false;
    std::optional<FileStamp> autoBootRead_;  // the entry's file when autoBoot_ was read; empty: not read
    std::optional<std::filesystem::path> autoBootFile_;  // the autostart value's file
    // The system facts without the stored language, and when they were gathered.
    std::optional<SysInfo> facts_;
    std::chrono::steady_clock::time_point factsAt_;
};
