/*
 * Keeps a local cache of device-model icons: it maps each key built from a model and its version
 * to a signed download URL from the device-model service's update info, saves the downloaded
 * images as files in a cache directory and serves them under /icons/. ensureIcons drives the flow:
 * it looks for files on disk, lets learnUrls sync the URLs when keys are unknown or signatures
 * have expired, then downloads the rest in parallel on downloadPool and retries the failures once
 * after a refresh. The URL map, the key-to-file map and the set of keys known to have no URL are
 * shared under cacheMutex; syncMutex serialises sync, which backs off after failures; KeyTurn lets
 * only one download run per key. The URL map is kept as JSON in the client database and is loaded
 * before the first sync or lookup. A body is written only after the IconImage check accepts it,
 * and SVG files are served with a sandboxing content security policy.
 */
#include "service/cloud/ResourceIconService.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "common/Integers.h"
#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "platform/FileIo.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/IconImage.h"
#include "service/core/db/Database.h"
#include "service/core/http/FileUtils.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/ServiceSettings.h"
#include "service/core/settings/Constants.h"

using nlohmann::json;

namespace {

// The order matters: findCachedIcon takes the first non-empty file in this order, and
// pullUpdateInfo removes a file under each of these names.
const char* const kIconExtensions[] = {".png", ".jpg", ".gif", ".svg"};

int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Longest extension, and what the atomic writer adds for its temporary name
// ("." before, ".XXXXXX" after).
constexpr size_t kLongestExtension = 4;
// One for the "." and seven for ".XXXXXX", which the comment above names.
constexpr size_t kTemporaryNameExtra = 8;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// For example ("M", "") gives "M" and ("M", "2") gives "M 2". An empty model gives an empty key,
// which isUsableIconKey rejects, so such entries are skipped everywhere.
std::string makeIconKey(const std::string& model, const std::string& modelVersion) {
    if (model.empty()) return {};
    if (modelVersion.empty()) return model;
    return model + " " + modelVersion;
}

// Only ASCII letters are folded. Both strings are copied and lowered, then searched with a plain
// find.
bool containsIgnoreCase(const std::string& text, const std::string& part) {
    std::string a(text), b(part);
    for (char& c : a) c = lowerAscii(c);
    for (char& c : b) c = lowerAscii(c);
    return a.find(b) != std::string::npos;
}

// Picks by priority. The first pass looks for a bucket name containing "small", the second for
// "icon", and the last takes any non-empty URL. Within a pass the map's key order decides. For
// example, {"Icon": u1, "thumb_small": u2} gives u2, because the "small" pass runs first. A map
// whose URLs are all empty gives an empty string.
std::string pickIconUrl(const std::map<std::string, std::string>& imageBucketPaths) {
    for (const char* word : {"small", "icon"})
        for (const auto& [name, url] : imageBucketPaths)
            if (!url.empty() && containsIgnoreCase(name, word)) return url;
    for (const auto& [name, url] : imageBucketPaths)
        if (!url.empty()) return url;
    return {};
}

// With no '?', find returns npos and substr keeps the whole URL.
std::string stripQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::optional<std::string> getQueryParam(const std::string& url, const std::string& name) {
    return queryParameter(url, name);
}

bool isPresignedUrlExpired(const std::string& url) { return isPresignedUrlExpired(url, systemSeconds()); }

// A URL without both signature parameters, or with a date shorter than 16 characters or not
// readable as digits, never counts as expired. It then keeps being used until a download fails.
bool isPresignedUrlExpired(const std::string& url, int64_t nowSeconds) {
    auto date = getQueryParam(url, "X-Amz-Date");
    auto expiresText = getQueryParam(url, "X-Amz-Expires");
    if (!date || !expiresText || date->size() < 16) return false;
    // yyyymmdd?hhmmss? : the separator and the last character are not examined.
    const std::string_view d = *date;
    const auto year = parseInteger<int>(d.substr(0, 4)), month = parseInteger<int>(d.substr(4, 2)),
               day = parseInteger<int>(d.substr(6, 2)), hour = parseInteger<int>(d.substr(9, 2)),
               minute = parseInteger<int>(d.substr(11, 2)), second = parseInteger<int>(d.substr(13, 2));
    if (!year || !month || !day || !hour || !minute || !second) return false;
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    // timegm reads the fields as UTC. On error it returns -1, which the next line treats as not
    // expired.
    int64_t moment = timegm(&parts);
    if (moment < 0) return false;
    const auto expires = parseInteger<int64_t>(*expiresText);
    if (!expires) return false;
    // now + 300 >= moment + expires, without overflowing either side.
    __int128 end = static_cast<__int128>(moment) + *expires;
    // The 300-second margin counts a URL as expired five minutes early. For example, with
    // X-Amz-Expires 3600 the URL is expired from moment + 3300 on. The 128-bit sums keep a huge
    // expires value from wrapping into the past.
    return static_cast<__int128>(nowSeconds) + 300 >= end;
}

// Each character is replaced one for one, so the file stem has the same length as the key.
// isUsableIconKey relies on this when it checks the key's length. For example, "A/B 2" becomes
// "A_B_2".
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

// The query is removed first, so a signature parameter cannot match. The search is for a substring
// anywhere in the path, and ".jpeg" maps to ".jpg". For example, ".../icon.jpeg?X-Amz-..." gives
// ".jpg". A path that names none of these gets ".png".
std::string guessIconExtension(const std::string& url) {
    std::string path = stripQuery(url);
    if (path.find(".jpg") != std::string::npos || path.find(".jpeg") != std::string::npos) return ".jpg";
    if (path.find(".gif") != std::string::npos) return ".gif";
    if (path.find(".svg") != std::string::npos) return ".svg";
    return ".png";
}

bool isUsableIconKey(const std::string& key) {
    if (key.empty() || key.find('\0') != std::string::npos) return false;
    // The longest file written is stem, extension and the temporary suffix. Where NAME_MAX is 255,
    // a key of at most 243 bytes passes (243 + 4 + 8 = 255).
    return key.size() + kLongestExtension + kTemporaryNameExtra <= NAME_MAX;
}

std::string pathToUtf8(const std::filesystem::path& path) { return path.string(); }

uint64_t maxIconBytes(CloudHttpClient& http) {
    return positiveSetting(http.properties(), kMaxIconBytesKey, kDefaultMaxIconBytes, "[RESOURCE ICON]");
}

// ---- ResourceIconService ------------------------------------------------------

// Holds the download turn of one key; waits while another download has it.
class ResourceIconService::KeyTurn {
public:
    // Waits on turnFree until no other KeyTurn holds this key, then claims it. Different keys
    // never wait on each other.
    KeyTurn(ResourceIconService& service, std::string key) : service_(service), key_(std::move(key)) {
        std::unique_lock<std::mutex> lock(service_.turnMutex);
        service_.turnFree.wait(lock, [&] { return service_.downloading.count(key_) == 0; });
        service_.downloading.insert(key_);
    }
    // The key is erased under the lock and the waiters are woken after it is released. notify_all
    // is needed because waiters for different keys share the one condition variable.
    ~KeyTurn() {
        {
            std::lock_guard<std::mutex> lock(service_.turnMutex);
            service_.downloading.erase(key_);
        }
        service_.turnFree.notify_all();
    }
    KeyTurn(const KeyTurn&) = delete;
    KeyTurn& operator=(const KeyTurn&) = delete;

private:
    ResourceIconService& service_;
    std::string key_;
};

ResourceIconService::ResourceIconService(std::filesystem::path dir, Database& database, DeviceModelService& catalogue,
                                         CloudHttpClient& client, Clock c)
    : cacheDir(std::move(dir)),
      db(database),
      models(catalogue),
      http(client),
      clock(c ? std::move(c) : Clock(systemSeconds)) {
    std::error_code ignored;
    // A failure to create the directory is ignored here. It shows up later, when writing an icon
    // fails and is logged.
    std::filesystem::create_directories(cacheDir, ignored);
}

ResourceIconService::~ResourceIconService() { shutdown(); }

std::map<std::string, std::string> ResourceIconService::urlMapSnapshot() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return urlMap;
}

void ResourceIconService::shutdown() {
    // Preload tasks wait for downloads: stop them first, while downloads still run.
    pool.shutdown();
    downloadPool.shutdown();
}

// The persisted map is loaded on the caller's thread, so knownIcons can answer from it at once.
// Only the network sync runs on the pool.
void ResourceIconService::warmup() {
    loadPersistedUrlCache();
    pool.enqueue([this] {
        try {
            // Ahead of the first use only: a failure is logged, and a later use syncs again.
            static_cast<void>(sync(false));
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[RESOURCE ICON] warmup exception: {}", qlog::logCut(e.what()));
        }
    });
}

std::string ResourceIconService::getResourceVersion() {
    auto entries = db.getWebCache({resourceImgVersionKey});
    // "0.0.0" stands for no known version, the same value sync sends for a full fetch.
    if (entries.empty() || entries.front().value.empty()) return "0.0.0";
    return entries.front().value;
}

void ResourceIconService::loadPersistedUrlCache() {
    // exchange makes only the first caller read the copy. A database error resets the flag so the
    // next caller tries again. A copy that cannot be parsed is logged, and the flag stays set.
    if (urlCacheLoaded.exchange(true)) return;
    std::vector<CacheEntry> entries;
    try {
        entries = db.getWebCache({resourceImgUrlCacheKey});
    } catch (const DatabaseError& e) {
        // Tried again at the next sync; the start-up goes on without it.
        urlCacheLoaded = false;
        QLOG_WARNING << safeFormat("[RESOURCE ICON] persisted url cache cannot be read now: {}", e.what());
        return;
    }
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
                // get<std::string> throws on a non-string value. The outer catch then leaves
                // urlMap as it was, because loaded is only moved in after every entry has been
                // read.
                for (const auto& [key, url] : map->items()) loaded[key] = url.get<std::string>();
                urlMap = std::move(loaded);
            }
            auto version = copy.find("version");
            // The version stored with the copy becomes the resource version that the next
            // incremental sync uses. saveWebCache returns non-zero on failure.
            if (version != copy.end() && version->is_string() && !version->get<std::string>().empty() &&
                db.saveWebCache(
                    {CacheEntry{resourceImgVersionKey, version->get<std::string>(), {}}}) != 0)
                QLOG_WARNING << "[RESOURCE ICON] cannot save the resource version";
        }
        QLOG_INFO << safeFormat("[RESOURCE ICON] loaded persisted url cache, count={}", urlMap.size());
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] parse persisted cache failed: {}", qlog::logCut(e.what()));
    }
}

void ResourceIconService::persistUrlCache() {
    try {
        json copy;
        // getResourceVersion reads the database and is called before cacheMutex is taken, so the
        // lock is held only while the map is copied.
        copy["version"] = getResourceVersion();
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            copy["urlMap"] = json::object();
            for (const auto& [key, url] : urlMap) copy["urlMap"][key] = url;
        }
        // nlohmann's object keeps its keys in order: "urlMap" before "version".
        if (db.saveWebCache({CacheEntry{resourceImgUrlCacheKey, copy.dump(), {}}}) != 0)
            throw std::runtime_error("the client database refused the copy");
        QLOG_INFO << safeFormat("[RESOURCE ICON] persisted url cache, count={}", copy["urlMap"].size());
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] save persisted cache failed: {}", qlog::logCut(e.what()));
    }
}

bool ResourceIconService::sync(bool force) {
    // syncMutex makes concurrent callers wait for one sync, and a non-forced caller then returns
    // true if that sync succeeded.
    std::lock_guard<std::mutex> syncLock(syncMutex);
    if (synced.load() && !force) return true;
    int64_t now = clock();
    int64_t retry = nextRetryAt.load();
    // Inside the back-off window every sync fails at once, including the forced ones from
    // refreshExpiredUrls and learnUrls.
    if (retry > 0 && now < retry) return false;

    loadPersistedUrlCache();
    bool hasKeys = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        hasKeys = !urlMap.empty();
    }
    // With URLs already known, the update is merged into them. Without any, the answer replaces
    // the empty map in a full fetch.
    bool ok = hasKeys ? pullUpdateInfo(getResourceVersion(), true) : pullUpdateInfo("0.0.0", false);
    if (ok) {
        synced.store(true);
        syncFailures.store(0);
        nextRetryAt.store(0);
        return true;
    }
    int32_t before = syncFailures.fetch_add(1);
    // The delay doubles with each failure and is capped at 64 seconds. Failures 0, 1, 2 and 6 or
    // more wait 1, 2, 4 and 64 seconds.
    int64_t delay = before <= 0 ? 1 : int64_t{1} << std::min(before, 6);
    nextRetryAt.store(now + delay);
    return false;
}

bool ResourceIconService::refreshExpiredUrls() {
    QLOG_INFO << "[RESOURCE ICON] refreshing expired presigned urls";
    return sync(true);
}

bool ResourceIconService::pullUpdateInfo(const std::string& version, bool incremental) {
    auto answer = models.updateInfo();
    if (isUnreachable(answer)) {
        // Retried later; the device-model client has named the host.
        QLOG_WARNING << safeFormat("[RESOURCE ICON] pullUpdateInfo: cloud not reachable: {}",
                                   hostOfUrl(models.endpoints().commonDataBaseUrl));
        return false;
    }
    if (answer.code != 0) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] pullUpdateInfo failed: {}", qlog::logCut(answer.message));
        return false;
    }
    std::map<std::string, std::string> fresh;
    // Entries with an empty model are dropped, and so are entries whose buckets hold no non-empty
    // URL.
    for (const ImgInfo& info : answer.data.imgInfos) {
        std::string key = makeIconKey(info.model, info.modelVersion);
        if (key.empty()) continue;
        std::string url = pickIconUrl(info.imageBucketPaths);
        if (!url.empty()) fresh[key] = url;
    }
    // A full answer with no icons fails the sync and leaves the current map untouched, so the
    // caller retries later.
    if (!incremental && fresh.empty()) {
        QLOG_INFO << safeFormat("[RESOURCE ICON] full updateInfo returned no icons for version {}",
                                qlog::logCut(version));
        return false;
    }
    size_t total = 0;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (incremental) {
            for (const auto& [key, url] : fresh) {
                auto old = urlMap.find(key);
                // Only a change in the path counts. A URL that differs only in its signature query
                // keeps the files already downloaded.
                if (old != urlMap.end() && stripQuery(old->second) != stripQuery(url)) {
                    // Another file behind the key: its icons on disk are stale.
                    for (const char* extension : kIconExtensions) {
                        std::error_code ignored;
                        std::filesystem::remove(cacheDir / (sanitizeFileName(key) + extension), ignored);
                    }
                    iconFiles.erase(key);
                }
                urlMap[key] = url;
            }
        } else {
            // A full fetch replaces the map whole. Files on disk and iconFiles are left as they
            // are.
            urlMap = fresh;
        }
        // Every answer can bring URLs for keys that had none, so each of them is asked about
        // again.
        noUrlKeys.clear();
        total = urlMap.size();
    }
    // persistUrlCache takes cacheMutex itself, so it must run after this block has released it.
    persistUrlCache();
    QLOG_INFO << safeFormat("[RESOURCE ICON] updateInfo {} sync done, fetched={}, total={}",
                            incremental ? "incremental" : "full", fresh.size(), total);
    return true;
}

// ---- icon files ------------------------------------------------------------------

std::string ResourceIconService::findCachedIcon(const std::string& key) {
    // A key that cannot name a file is not looked up, and iconFiles is not touched for it.
    if (!isUsableIconKey(key)) return {};
    std::string stem = sanitizeFileName(key);
    for (const char* extension : kIconExtensions) {
        std::string name = stem + extension;
        std::error_code error;
        if (!std::filesystem::exists(cacheDir / name, error)) continue;
        auto size = std::filesystem::file_size(cacheDir / name, error);
        // A size that cannot be read counts as not empty.
        if (error || size != 0) {
            rememberIconFile(key, name);
            return name;
        }
    }
    // No non-empty file under any extension: a name kept from before is dropped, so knownIcons no
    // longer reports it.
    rememberIconFile(key, {});
    return {};
}

void ResourceIconService::rememberIconFile(const std::string& key, const std::string& name) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (name.empty())
        iconFiles.erase(key);
    else
        iconFiles[key] = name;
}

// Answers from memory only, with no disk or network access. It returns nullopt as soon as one
// usable key would need ensureIcons, so callers get either a full answer or none. Unusable keys
// are left out of the result.
std::optional<IconPaths> ResourceIconService::knownIcons(const IconRequest& request) {
    IconPaths result;
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const auto& [model, modelVersion] : request) {
        std::string key = makeIconKey(model, modelVersion);
        if (!isUsableIconKey(key)) continue;
        if (auto file = iconFiles.find(key); file != iconFiles.end()) {
            result[key] = "/icons/" + file->second;
            continue;
        }
        // Known to have no icon: ensureIcons would neither sync nor download for it.
        if (urlCacheLoaded.load() && noUrlKeys.count(key) && !urlMap.count(key)) continue;
        return std::nullopt;
    }
    return result;
}

std::string ResourceIconService::downloadAndSaveIcon(const std::string& key, const std::string& url) {
    if (url.empty() || !isUsableIconKey(key)) return {};
    KeyTurn turn(*this, key);
    return saveIcon(key, url);
}

// The second check, made under the key's turn, means concurrent requests for one key download
// once. A waiter finds the file the first holder wrote and returns its name.
std::string ResourceIconService::downloadMissingIcon(const std::string& key, const std::string& url) {
    if (url.empty() || !isUsableIconKey(key)) return {};
    KeyTurn turn(*this, key);
    std::string present = findCachedIcon(key);
    if (!present.empty()) return present;
    return saveIcon(key, url);
}

OperationResponse<std::string> downloadIcon(CloudHttpClient& http, const std::string& url) {
    // Only https URLs are fetched. Any other scheme fails with code -1 before a request is made.
    if (url.rfind("https://", 0) != 0) return {-1, "not an https URL"};
    RequestConfig config;
    config.timeoutMs = 10000;
    config.contentType = "application/json;charset=UTF-8";
    // The body size is capped by the icon limit setting, so an oversized answer does not arrive as
    // an icon.
    config.maxBodyBytes = maxIconBytes(http);
    config.cloudNamedTarget = true;
    auto answer = http.get(url, config);
    // Whatever else came back is no icon, and never reaches a page.
    if (answer.code == 0 && !answer.data.empty() && iconImageKind(answer.data) == IconImageKind::None) {
        return {-1, "the answer is not an image"};
    }
    return answer;
}

// Returns the file name, or an empty string on any failure. Failures are logged and never thrown,
// so batch tasks return normally.
std::string ResourceIconService::saveIcon(const std::string& key, const std::string& url) {
    try {
        // The URL itself stays out of the log (it is signed).
        auto answer = downloadIcon(http, url);
        if (isUnreachable(answer)) {
            QLOG_WARNING << safeFormat("[RESOURCE ICON] download icon for {}: server not reachable: {}",
                                       qlog::logCut(key), hostOfUrl(url));
            return {};
        }
        if (answer.code != 0) {
            QLOG_CRITICAL << safeFormat("[RESOURCE ICON] download icon failed for {}: {}", qlog::logCut(key),
                                        qlog::logCut(answer.message));
            return {};
        }
        if (answer.data.empty()) return {};
        // The extension comes from the URL, not from the image kind found in the body. For
        // example, key "X 1.0" with ".../a.png?sig" is saved as "X_1.0.png".
        std::string name = sanitizeFileName(key) + guessIconExtension(url);
        std::filesystem::path file = cacheDir / name;
        // Written beside its place and renamed over it: a reader sees no half icon.
        if (!platform::writeFileAtomic(file, answer.data, 0644)) {
            QLOG_CRITICAL << safeFormat("[RESOURCE ICON] cannot open file for writing: {}",
                                        qlog::logCut(pathToUtf8(file)));
            return {};
        }
        // Recording the name lets knownIcons report the file without going to disk again.
        rememberIconFile(key, name);
        return name;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] downloadAndSaveIcon exception for {}: {}", qlog::logCut(key),
                                    qlog::logCut(e.what()));
        return {};
    }
}

// All downloads are queued before any result is awaited, so they run in parallel on downloadPool.
// Each key appears in the result only when its file was saved.
IconPaths ResourceIconService::downloadIconsBatch(const std::vector<std::pair<std::string, std::string>>& list) {
    IconPaths saved;
    if (list.empty()) return saved;
    std::vector<std::future<std::pair<std::string, std::string>>> futures;
    futures.reserve(list.size());
    for (const auto& [key, url] : list) {
        try {
            futures.push_back(downloadPool.enqueue([this, key = key, url = url] {
                return std::make_pair(key, downloadMissingIcon(key, url));
            }));
        } catch (const std::exception& e) {
            // enqueue can throw, for example after shutdown. That key is then simply missing from
            // the result.
            QLOG_CRITICAL << safeFormat("[RESOURCE ICON] download future exception: {}", e.what());
        }
    }
    for (auto& future : futures) {
        try {
            auto [key, name] = future.get();
            if (!name.empty()) saved[key] = "/icons/" + name;
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[RESOURCE ICON] download future exception: {}", e.what());
        }
    }
    return saved;
}

namespace {

// The request's keys that can name a file, each once, in the request's order.
std::vector<std::string> usableKeys(const IconRequest& request) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& [model, modelVersion] : request) {
        std::string key = makeIconKey(model, modelVersion);
        // A key that cannot name a file has no icon; nothing to ask for.
        if (isUsableIconKey(key) && seen.insert(key).second) keys.push_back(key);
    }
    return keys;
}

}  // namespace

void ResourceIconService::learnUrls(const std::vector<std::string>& missing) {
    bool needSync = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        // A sync is needed when nothing is known yet, or when some key is neither mapped to a URL
        // nor known to have none.
        needSync = urlMap.empty() || std::any_of(missing.begin(), missing.end(), [&](const std::string& key) {
                       return urlMap.count(key) == 0 && noUrlKeys.count(key) == 0;
                   });
    }
    if (needSync && sync(true)) {
        // Only an answer that came leaves these keys known to have no URL; a
        // failed request says nothing about them.
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (const auto& key : missing)
            if (urlMap.count(key) == 0) noUrlKeys.insert(key);
    }
    bool anyExpired = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        // One clock reading serves every key in this check.
        int64_t now = clock();
        for (const auto& key : missing) {
            auto it = urlMap.find(key);
            if (it != urlMap.end() && isPresignedUrlExpired(it->second, now)) anyExpired = true;
        }
    }
    // A failed refresh is logged; the downloads then fail on the old addresses.
    if (anyExpired) static_cast<void>(refreshExpiredUrls());
}

std::vector<std::pair<std::string, std::string>> ResourceIconService::urlsOf(const std::vector<std::string>& keys,
                                                                            const IconPaths& skip) {
    std::vector<std::pair<std::string, std::string>> list;
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const auto& key : keys) {
        // skip leaves out keys already saved, so the retry in ensureIcons fetches only the
        // failures.
        if (skip.count(key)) continue;
        auto it = urlMap.find(key);
        if (it != urlMap.end() && !it->second.empty()) list.emplace_back(key, it->second);
    }
    return list;
}

IconPaths ResourceIconService::ensureIcons(const IconRequest& request) {
    IconPaths result;
    const std::vector<std::string> keys = usableKeys(request);
    if (keys.empty()) return result;

    loadPersistedUrlCache();
    std::vector<std::string> missing;
    for (const auto& key : keys) {
        // Disk comes first. Only keys with no non-empty file go on to the URL and download steps.
        std::string name = findCachedIcon(key);
        if (name.empty()) {
            missing.push_back(key);
        } else {
            result[key] = "/icons/" + name;
        }
    }
    const size_t hits = result.size();
    if (missing.empty()) {
        QLOG_INFO << safeFormat("[RESOURCE ICON] ensureIcons done, requested={}, hit_cache={}, downloaded=0",
                                keys.size(), hits);
        return result;
    }

    learnUrls(missing);
    // Keys with no URL after learnUrls, or with an empty one, drop out here and get no entry in
    // the result.
    const auto list = urlsOf(missing, {});
    if (list.empty()) {
        QLOG_INFO << safeFormat(
            "[RESOURCE ICON] ensureIcons done, requested={}, hit_cache={}, downloaded=0 (no url for {} keys)",
            keys.size(), hits, missing.size());
        return result;
    }

    IconPaths saved = downloadIconsBatch(list);
    // The retry runs only when the refresh succeeds, since without new URLs the same failures
    // would repeat. failed holds every listed key, and urlsOf then leaves out those already saved.
    if (saved.size() < list.size() && refreshExpiredUrls()) {
        // One more try for the failures, with the URLs the refresh brought.
        std::vector<std::string> failed;
        for (const auto& entry : list) failed.push_back(entry.first);
        const auto retry = urlsOf(failed, saved);
        if (!retry.empty()) saved.merge(downloadIconsBatch(retry));
    }
    result.insert(saved.begin(), saved.end());
    QLOG_INFO << safeFormat("[RESOURCE ICON] ensureIcons done, requested={}, hit_cache={}, downloaded={}",
                            keys.size(), hits, saved.size());
    return result;
}

void ResourceIconService::preloadIcons(const IconRequest& request) {
    if (request.empty()) return;
    try {
        // The request is copied into the task, so the caller's object may go away before the task
        // runs.
        pool.enqueue([this, copy = request] {
            try {
                ensureIcons(copy);
            } catch (const std::exception& e) {
                QLOG_CRITICAL << safeFormat("[RESOURCE ICON] preloadIcons exception: {}", qlog::logCut(e.what()));
            }
        });
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[RESOURCE ICON] preloadIcons exception: {}", qlog::logCut(e.what()));
    }
}

void ResourceIconService::registerIconRoute(web::App<SecurityHeadersMiddleware>& app) {
    // The <string> segment is passed to serveIcon as the file name.
    app.route("/icons/<string>", {web::Method::Get},
              [this](const web::Request&, const std::string& name) { return serveIcon(name); });
    QLOG_INFO << safeFormat("[RESOURCE ICON] registered /icons/ static route, cache dir: {}", pathToUtf8(cacheDir));
}

web::Response ResourceIconService::serveIcon(const std::string& name) {
    auto empty = [](int status) {
        web::Response res(status);
        res.setHeader("X-Content-Type-Options", "nosniff");
        return res;
    };
    // Names with path separators, "..", or NUL get 400, so the lookup stays inside cacheDir.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
        return empty(400);
    std::filesystem::path file = cacheDir / name;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return empty(404);
    auto bytes = platform::readFile(file);
    // A file that cannot be read, or that is not a regular file, gets 500.
    if (!bytes || !std::filesystem::is_regular_file(file, error)) return empty(500);

    // The type follows the file name's extension, and a name with none of these is served as PNG.
    std::string type = "image/png";
    if (endsWith(name, ".jpg") || endsWith(name, ".jpeg")) {
        type = "image/jpeg";
    } else if (endsWith(name, ".gif")) {
        type = "image/gif";
    } else if (endsWith(name, ".svg")) {
        type = "image/svg+xml";
    }
    web::Response res(200, std::move(*bytes));
    res.setHeader("Content-Type", type);
    // 604800 seconds is seven days.
    res.setHeader("Cache-Control", "public, max-age=604800");
    res.setHeader("X-Content-Type-Options", "nosniff");
    // An SVG from the cloud may carry script; in the service's origin it must not run.
    if (type == "image/svg+xml")
        res.setHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    return res;
}
