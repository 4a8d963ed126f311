#include "service/cloud/ResourceIconService.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/SafeFormat.h"
#include "service/cloud/DeviceModelService.h"
#include "service/core/db/Database.h"
#include "service/core/http/FileUtils.h"
#include "service/core/log/Logging.h"

using nlohmann::json;

namespace {

const char* const kIconExtensions[] = {".png", ".jpg", ".gif", ".svg"};

int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A whole text of decimal digits (an optional leading '-' for signed types).
template <typename T>
bool readNumber(const std::string& text, T& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string makeIconKey(const std::string& model, const std::string& modelVersion) {
    if (model.empty()) return {};
    if (modelVersion.empty()) return model;
    return model + " " + modelVersion;
}

bool containsIgnoreCase(const std::string& text, const std::string& part) {
    std::string a(text), b(part);
    for (char& c : a) c = lowerAscii(c);
    for (char& c : b) c = lowerAscii(c);
    return a.find(b) != std::string::npos;
}

std::string pickIconUrl(const std::map<std::string, std::string>& imageBucketPaths) {
    for (const char* word : {"small", "icon"})
        for (const auto& [name, url] : imageBucketPaths)
            if (!url.empty() && containsIgnoreCase(name, word)) return url;
    for (const auto& [name, url] : imageBucketPaths)
        if (!url.empty()) return url;
    return {};
}

std::string stripQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::optional<std::string> getQueryParam(const std::string& url, const std::string& name) {
    std::string head = name + "=";
    size_t at = url.find(head);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + head.size();
    size_t end = url.find('&', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isPresignedUrlExpired(const std::string& url) { return isPresignedUrlExpired(url, systemSeconds()); }

bool isPresignedUrlExpired(const std::string& url, int64_t nowSeconds) {
    auto date = getQueryParam(url, "X-Amz-Date");
    auto expiresText = getQueryParam(url, "X-Amz-Expires");
    if (!date || !expiresText || date->size() < 16) return false;
    // yyyymmdd?hhmmss? : the separator and the last character are not examined.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readNumber(date->substr(0, 4), year) || !readNumber(date->substr(4, 2), month) ||
        !readNumber(date->substr(6, 2), day) || !readNumber(date->substr(9, 2), hour) ||
        !readNumber(date->substr(11, 2), minute) || !readNumber(date->substr(13, 2), second))
        return false;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    int64_t moment = timegm(&parts);
    if (moment < 0) return false;
    int64_t expires = 0;
    if (!readNumber(*expiresText, expires)) return false;
    // now + 300 >= moment + expires, without overflowing either side.
    __int128 end = static_cast<__int128>(moment) + expires;
    return static_cast<__int128>(nowSeconds) + 300 >= end;
}

std::string sanitizeFileName(const std::string& key) {
    std::string out(key);
    for (char& c : out) {
        switch (c) {
            case ' ': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                c = '_';
                break;
            default: break;
        }
    }
    return out;
}

// ---- ResourceIconService ------------------------------------------------------

ResourceIconService& ResourceIconService::getInstance() {
    // The database first, so that it outlives the instance (and its pool) at exit.
    Database::getInstance();
    static ResourceIconService instance(programFolder() / "icon_cache");
    return instance;
}

ResourceIconService::ResourceIconService(std::filesystem::path dir, Clock c)
    : cacheDir(std::move(dir)), clock(c ? std::move(c) : Clock(systemSeconds)) {
    std::error_code ignored;
    std::filesystem::create_directories(cacheDir, ignored);
}

std::map<std::string, std::string> ResourceIconService::urlMapSnapshot() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return urlMap;
}

void ResourceIconService::warmup() {
    loadPersistedUrlCache();
    pool.enqueue([this] {
        try {
            sync(false);
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[RESOURCE ICON] warmup exception: {}", e.what());
        }
    });
}

std::string ResourceIconService::getResourceVersion() {
    auto entries = Database::getInstance().getWebCache({resourceImgVersionKey});
    if (entries.empty() || entries.front().value.empty()) return "0.0.0";
    return entries.front().value;
}

void ResourceIconService::loadPersistedUrlCache() {
    if (urlCacheLoaded.exchange(true)) return;
    auto entries = Database::getInstance().getWebCache({resourceImgUrlCacheKey});
    if (entries.empty() || entries.front().value.empty()) {
        QLOG_INFO << "[RESOURCE ICON] no persisted url cache, will full-fetch on sync";
        return;
    }
    try {
        json copy = json::parse(entries.front().value);
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (copy.is_object()) {
            auto map = copy.find("urlMap");
            if (map != copy.end() && map->is_object()) {
                // Every URL must be a string; one that is not rejects the copy whole.
                std::map<std::string, std::string> loaded;
                for (const auto& [key, url] : map->items()) loaded[key] = url.get<std::string>();
                urlMap = std::move(loaded);
            }
            auto version = copy.find("version");
            if (version != copy.end() && version->is_string() && !version->get<std::string>().empty())
                Database::getInstance().saveWebCache(
                    {CacheEntry{resourceImgVersionKey, version->get<std::string>(), {}}});
        }
        QLOG_INFO << safeFormat("[RESOURCE ICON] loaded persisted url cache, count={}", urlMap.size());
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] parse persisted cache failed: {}", e.what());
    }
}

void ResourceIconService::persistUrlCache() {
    try {
        json copy;
        copy["version"] = getResourceVersion();
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            copy["urlMap"] = json::object();
            for (const auto& [key, url] : urlMap) copy["urlMap"][key] = url;
        }
        // nlohmann's object keeps its keys in order: "urlMap" before "version".
        Database::getInstance().saveWebCache({CacheEntry{resourceImgUrlCacheKey, copy.dump(), {}}});
        QLOG_INFO << safeFormat("[RESOURCE ICON] persisted url cache, count={}", copy["urlMap"].size());
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] save persisted cache failed: {}", e.what());
    }
}

bool ResourceIconService::sync(bool force) {
    std::lock_guard<std::mutex> syncLock(syncMutex);
    if (synced.load() && !force) return true;
    int64_t now = clock();
    int64_t retry = nextRetryAt.load();
    if (retry > 0 && now < retry) return false;

    loadPersistedUrlCache();
    bool hasKeys = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        hasKeys = !urlMap.empty();
    }
    bool ok = hasKeys ? pullUpdateInfo(getResourceVersion(), true) : pullUpdateInfo("0.0.0", false);
    if (ok) {
        synced.store(true);
        syncFailures.store(0);
        nextRetryAt.store(0);
        return true;
    }
    int32_t before = syncFailures.fetch_add(1);
    int64_t delay = before <= 0 ? 1 : int64_t{1} << std::min(before, 6);
    nextRetryAt.store(now + delay);
    return false;
}

bool ResourceIconService::refreshExpiredUrls() {
    QLOG_INFO << "[RESOURCE ICON] refreshing expired presigned urls";
    return sync(true);
}

bool ResourceIconService::pullUpdateInfo(const std::string& version, bool incremental) {
    auto answer = DeviceModelService::updateInfo();
    if (answer.code != 0) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] pullUpdateInfo failed: {}", answer.message);
        return false;
    }
    std::map<std::string, std::string> fresh;
    for (const ImgInfo& info : answer.data.imgInfos) {
        std::string key = makeIconKey(info.model, info.modelVersion);
        if (key.empty()) continue;
        std::string url = pickIconUrl(info.imageBucketPaths);
        if (!url.empty()) fresh[key] = url;
    }
    if (!incremental && fresh.empty()) {
        QLOG_INFO << safeFormat("[RESOURCE ICON] full updateInfo returned no icons for version {}", version);
        return false;
    }
    size_t total = 0;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (incremental) {
            for (const auto& [key, url] : fresh) {
                auto old = urlMap.find(key);
                if (old != urlMap.end() && stripQuery(old->second) != stripQuery(url)) {
                    // Another file behind the key: its icons on disk are stale.
                    for (const char* extension : kIconExtensions) {
                        std::error_code ignored;
                        std::filesystem::remove(cacheDir / (sanitizeFileName(key) + extension), ignored);
                    }
                }
                urlMap[key] = url;
            }
        } else {
            urlMap = fresh;
        }
        noUrlKeys.clear();
        total = urlMap.size();
    }
    persistUrlCache();
    QLOG_INFO << safeFormat("[RESOURCE ICON] updateInfo {} sync done, fetched={}, total={}",
                            incremental ? "incremental" : "full", fresh.size(), total);
    return true;
}
