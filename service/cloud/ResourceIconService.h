#pragma once
// Device-model icons of the web application. This part keeps the URLs: the map
// from icon key ("<model> <model version>") to a presigned download URL, its
// persisted copy in the client database's web cache ("resourceImgUrlCache",
// with the resource version in "resourceImgVersion"), and the synchronisation
// with the device-model catalogue: full on a fresh install, incremental once
// the map holds keys, with a back-off of 1, 2, 4 ... 64 s after failures that
// stops forced syncs too.
//
// Threads: start-up (warmup), the pool's workers and the local server's threads
// may call in. Lock order: syncMutex, then cacheMutex, then the database's lock;
// cacheMutex is never held across a cloud request. No operation throws.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/ThreadPool.h"

// Web-cache keys of the persisted copy and of the resource version.
inline const std::string resourceImgUrlCacheKey = "resourceImgUrlCache";
inline const std::string resourceImgVersionKey = "resourceImgVersion";

// Empty for an empty model; the model alone without a version; else model, one
// blank and version.
std::string makeIconKey(const std::string& model, const std::string& modelVersion);
// One URL of an entry's images: the first non-empty one whose name contains
// "small" (ASCII case ignored), else "icon", else the first non-empty one.
std::string pickIconUrl(const std::map<std::string, std::string>& imageBucketPaths);
bool containsIgnoreCase(const std::string& text, const std::string& part);
// The URL before its first "?".
std::string stripQuery(const std::string& url);
// The text after the first "<name>=" up to the next "&", not decoded.
std::optional<std::string> getQueryParam(const std::string& url, const std::string& name);
// True from 5 minutes before X-Amz-Date + X-Amz-Expires on; a URL lacking
// either or carrying an unreadable one never counts as expired.
bool isPresignedUrlExpired(const std::string& url);
bool isPresignedUrlExpired(const std::string& url, int64_t nowSeconds);
// File-name stem of an icon: the characters  "*/:<>?\|  become "_".
std::string sanitizeFileName(const std::string& key);

class ResourceIconService {
public:
    // Seconds since 1970-01-01 UTC.
    using Clock = std::function<int64_t()>;

    // The process-wide instance over "icon_cache" in the program folder.
    static ResourceIconService& getInstance();

    // An instance over `cacheDir` (created when missing); an empty clock is the
    // system clock.
    explicit ResourceIconService(std::filesystem::path cacheDir, Clock clock = {});
    ~ResourceIconService() = default;
    ResourceIconService(const ResourceIconService&) = delete;
    ResourceIconService& operator=(const ResourceIconService&) = delete;

    // Loads the persisted copy and queues one sync on the pool without waiting.
    void warmup();
    // True when the map is up to date: at once when an earlier sync succeeded
    // (unless forced); false without a request inside the back-off window.
    bool sync(bool force);
    bool refreshExpiredUrls();
    // One catalogue request; incremental keeps keys the answer leaves out and
    // deletes a key's icon files when its URL path changed.
    bool pullUpdateInfo(const std::string& version, bool incremental);
    // At most once per instance, even when the copy is missing or unreadable.
    void loadPersistedUrlCache();
    void persistUrlCache();
    // "resourceImgVersion" of the web cache, "0.0.0" when it has none.
    std::string getResourceVersion();

    const std::filesystem::path& cacheDirectory() const { return cacheDir; }
    std::map<std::string, std::string> urlMapSnapshot();
    int32_t failureCount() const { return syncFailures.load(); }
    int64_t retryAt() const { return nextRetryAt.load(); }

private:
    std::mutex cacheMutex;  // guards urlMap and noUrlKeys
    std::mutex syncMutex;   // held for the whole of one sync
    std::map<std::string, std::string> urlMap;
    std::atomic<bool> urlCacheLoaded{false};
    std::atomic<bool> synced{false};  // read and written under syncMutex
    std::atomic<int32_t> syncFailures{0};
    std::atomic<int64_t> nextRetryAt{0};  // no sync before this second; 0: none
    std::unordered_set<std::string> noUrlKeys;
    std::filesystem::path cacheDir;
    Clock clock;
    ThreadPool pool{6};  // last, so its workers stop before the members they use go
};
