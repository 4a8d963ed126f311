#pragma once
// Device-model icons of the web application.
//
// URLs: the map from icon key ("<model> <model version>") to a presigned
// download URL, its persisted copy in the client database's web cache
// ("resourceImgUrlCache", with the resource version in "resourceImgVersion"),
// and the synchronisation with the device-model catalogue: full on a fresh
// install, incremental once the map holds keys, with a back-off of 1, 2, 4 ...
// 64 s after failures that stops forced syncs too.
//
// Files: one image per key in the cache folder, named sanitizeFileName(key)
// plus ".png", ".jpg", ".gif" or ".svg", downloaded on demand (ensureIcons) or
// in the background (preloadIcons) and served under "/icons/<file name>".
// Downloads are https only, checked to be images, capped at maxIconBytes(),
// written to a temporary file and renamed into place, one per key at a time.
//
// Threads: start-up (warmup), the pools' workers and the local server's threads
// may call in. Lock order: syncMutex, then cacheMutex, then the database's lock;
// cacheMutex is never held across a cloud request or a file access. Preload
// tasks run on `pool` and wait only for downloads on `downloadPool`, whose
// tasks wait for nothing queued, so no task waits behind the tasks that wait
// for it. No operation throws.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ThreadPool.h"
#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/util/OperationResponse.h"
#include "service/core/web/Server.h"

class CloudHttpClient;
class Database;
class DeviceModelService;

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
// The value of the first query parameter named exactly `name`, not decoded.
std::optional<std::string> getQueryParam(const std::string& url, const std::string& name);
// True from 5 minutes before X-Amz-Date + X-Amz-Expires on; a URL lacking
// either or carrying an unreadable one never counts as expired.
bool isPresignedUrlExpired(const std::string& url);
bool isPresignedUrlExpired(const std::string& url, int64_t nowSeconds);
// File-name stem of an icon: the characters  "*/:<>?\|  become "_".
std::string sanitizeFileName(const std::string& key);
// Extension of a new download, from the URL before its "?": ".jpg" when it
// holds ".jpg" or ".jpeg", else ".gif", else ".svg", else ".png" (case-sensitive).
std::string guessIconExtension(const std::string& url);
// False for a key that cannot name a file: one holding a NUL byte, or one whose
// file name (and the temporary name it is written under) would exceed the
// folder's name limit. Such a key simply has no icon.
bool isUsableIconKey(const std::string& key);
std::string pathToUtf8(const std::filesystem::path& path);

// Settings key of the largest icon download accepted, in bytes.
inline constexpr const char* kMaxIconBytesKey = "download.maxIconBytes";
inline constexpr uint64_t kDefaultMaxIconBytes = 2ull << 20;
// The limit from the settings of `http`; the default when missing or not a
// positive number.
uint64_t maxIconBytes(CloudHttpClient& http);
// The icon at `url`, an address the cloud named, fetched with `http`: https on
// every hop, no internal address unless it is a cloud endpoint's host (see
// RequestConfig::cloudNamedTarget), capped at maxIconBytes(), and an image
// (IconImage.h). A refusal or failure has a nonzero code and the reason in its
// message.
[[nodiscard]] OperationResponse<std::string> downloadIcon(CloudHttpClient& http, const std::string& url);
// (model, model version) pairs in the caller's order.
using IconRequest = std::vector<std::pair<std::string, std::string>>;
// Icon key -> "/icons/<file name>", for the keys that have an icon.
using IconPaths = std::map<std::string, std::string>;

class ResourceIconService {
public:
    // Seconds since 1970-01-01 UTC.
    using Clock = std::function<int64_t()>;

    // An instance over `cacheDir` (created when missing) that keeps its URL map
    // in `db`'s web cache, syncs it with `models` and downloads with `http`;
    // the three must outlive it. An empty clock is the system clock.
    ResourceIconService(std::filesystem::path cacheDir, Database& db, DeviceModelService& models,
                        CloudHttpClient& http, Clock clock = {});
    // Stops the pools (as shutdown) before the members they use go.
    ~ResourceIconService();
    ResourceIconService(const ResourceIconService&) = delete;
    ResourceIconService& operator=(const ResourceIconService&) = delete;

    // Loads the persisted copy and queues one sync on the pool without waiting.
    void warmup();
    // At service stop: waits for the running preloads and their downloads,
    // drops the queued ones; later preloads do nothing. Keeps background work
    // from running on while the program's statics are destroyed.
    void shutdown();
    // True when the map is up to date: at once when an earlier sync succeeded
    // (unless forced); false without a request inside the back-off window.
    [[nodiscard]] bool sync(bool force);
    [[nodiscard]] bool refreshExpiredUrls();
    // One catalogue request; incremental keeps keys the answer leaves out and
    // deletes a key's icon files when its URL path changed.
    [[nodiscard]] bool pullUpdateInfo(const std::string& version, bool incremental);
    // At most once per instance, even when the copy is missing or unreadable.
    void loadPersistedUrlCache();
    void persistUrlCache();
    // "resourceImgVersion" of the web cache, "0.0.0" when it has none.
    std::string getResourceVersion();

    // The icons of the request's keys (empty and repeated keys dropped): from
    // the cache folder, else downloaded. Keys the map lacks cause one forced
    // sync; once a successful one leaves them without URL they are remembered
    // and cause none until the next successful pull. Expired URLs are
    // refreshed first; failed downloads get one more try after a refresh.
    // Blocks for any sync and download.
    IconPaths ensureIcons(const IconRequest& request);
    // What ensureIcons would answer, from memory alone: the icons this
    // instance has found on disk or saved, keys known to have no URL left
    // out. Nullopt when a key needs more (a look at the folder, a sync or a
    // download). Touches no file.
    std::optional<IconPaths> knownIcons(const IconRequest& request);
    // ensureIcons on `pool` without waiting; an empty request does nothing.
    void preloadIcons(const IconRequest& request);
    // GET the URL and store the body as the key's icon; the file name, or an
    // empty text on any failure.
    [[nodiscard]] std::string downloadAndSaveIcon(const std::string& key, const std::string& url);
    // The first non-empty file of the key in extension order, or an empty text.
    std::string findCachedIcon(const std::string& key);
    // GET "/icons/<string>" -> serveIcon.
    void registerIconRoute(web::App<SecurityHeadersMiddleware>& app);
    // 400 for a name holding "/", "\", ".." or NUL; 404 when no file; 500 when
    // unreadable; else 200 with the bytes, a content type by suffix, a 7-day
    // Cache-Control, nosniff, and for SVG a policy that keeps its scripts from
    // running. Error answers have an empty body.
    web::Response serveIcon(const std::string& name);

    std::map<std::string, std::string> urlMapSnapshot();
    int32_t failureCount() const { return syncFailures.load(); }
    int64_t retryAt() const { return nextRetryAt.load(); }

private:
    // Syncs when a missing key's URL is not known yet, and refreshes the
    // known URLs when one of them has expired.
    void learnUrls(const std::vector<std::string>& missing);
    // The keys that have a URL, with it, those in skip aside.
    std::vector<std::pair<std::string, std::string>> urlsOf(const std::vector<std::string>& keys,
                                                            const IconPaths& skip);
    IconPaths downloadIconsBatch(const std::vector<std::pair<std::string, std::string>>& list);
    // A download for ensureIcons: none when the key's icon appeared while this
    // one waited for its turn.
    std::string downloadMissingIcon(const std::string& key, const std::string& url);
    std::string saveIcon(const std::string& key, const std::string& url);  // the caller holds the key's turn

    // One download per key at a time.
    class KeyTurn;
    std::mutex turnMutex;
    std::condition_variable turnFree;
    std::unordered_set<std::string> downloading;  // under turnMutex

    // The key's icon file is (or is no longer) in the folder, as this instance saw it.
    void rememberIconFile(const std::string& key, const std::string& name);

    std::mutex cacheMutex;  // guards urlMap, noUrlKeys and iconFiles
    std::mutex syncMutex;   // held for the whole of one sync
    std::map<std::string, std::string> urlMap;
    std::atomic<bool> urlCacheLoaded{false};
    std::atomic<bool> synced{false};  // read and written under syncMutex
    std::atomic<int32_t> syncFailures{0};
    std::atomic<int64_t> nextRetryAt{0};  // no sync before this second; 0: none
    std::unordered_set<std::string> noUrlKeys;
    std::map<std::string, std::string> iconFiles;  // key -> file name in the folder
    std::filesystem::path cacheDir;
    Database& db;
    DeviceModelService& models;
    CloudHttpClient& http;
    Clock clock;
    // Downloads only; declared before `pool`, so it still runs while `pool`'s
    // preload tasks that wait for it finish at destruction.
    ThreadPool downloadPool{6};
    ThreadPool pool{6};  // warm-up and preload tasks; last, so its workers stop before the members they use go
};
