/*
 * Supplies the STUN host. getStunUrl returns at once with the cached or default host and queues
 * fetchStunUrl on the pool. A fetch try-locks fetchMutex_ so that only one runs, waits out delay_
 * on wake_, posts to the cloud, and stores a non-empty host in cachedHost_ under hostMutex_. Once
 * a host is cached it is only ever replaced. The destructor sets exiting_ and wakes a waiting
 * fetch so that it returns without a request, and then joins the pool.
 */
#include "service/vpn/StunHostSource.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "common/VpnInfo.h"

namespace {

// Used when the settings name no STUN host.
constexpr const char* kBuiltInStunHost = "stun.ardenta.example";

}  // namespace

StunHostSource::StunHostSource(CloudHttpClient& http, ProgramSettings& settings, EndpointsSource endpoints,
                               StunHostOptions options)
    : http_(http),
      settings_(settings),
      endpoints_(std::move(endpoints)),
      delay_(options.fetchDelay),
      pool_(std::max(1u, std::thread::hardware_concurrency())) {}

StunHostSource::~StunHostSource() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        // Set under waitMutex_, so a fetch between its exiting_ check and its wait cannot miss the
        // notify.
        exiting_ = true;
    }
    wake_.notify_all();
    pool_.shutdown();
}

std::string StunHostSource::defaultStunHost() {
    auto host = settings_.get(kDefaultStunHostKey);
    // An empty settings value counts as no value.
    return host && !host->empty() ? *host : std::string(kBuiltInStunHost);
}

// The deadline is fixed from `start`, so an early wakeup waits again only for the time left. With
// a delay of 10000 ms, a wakeup at 3 s waits about 7 s more.
bool StunHostSource::waitBeforeFetch() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(waitMutex_);
    while (!exiting_) {
        const auto until = start + delay_;
        if (std::chrono::steady_clock::now() >= until) return true;
        wake_.wait_until(lock, until);  // cut short by the exit
    }
    return false;
}

std::string StunHostSource::getStunUrl() {
    pool_.enqueue([this] { fetchStunUrl(); });  // not waited for
    std::lock_guard<std::mutex> lock(hostMutex_);
    return cachedHost_ ? *cachedHost_ : defaultStunHost();
}

std::string StunHostSource::currentHost() {
    std::lock_guard<std::mutex> lock(hostMutex_);
    return cachedHost_ ? *cachedHost_ : defaultStunHost();
}

void StunHostSource::fetchStunUrl() {
    // While one fetch waits or runs, any other fetch returns at once; it is dropped, not delayed.
    std::unique_lock<std::mutex> fetching(fetchMutex_, std::try_to_lock);
    if (!fetching.owns_lock()) return;
    if (!waitBeforeFetch()) return;
    try {
        const EnvironmentEndpoints endpoints = endpoints_();
        const std::string& base = endpoints.cloudBaseUrl;
        // The access key is written as a JSON string, so no character of it can
        // change the body's shape.
        const std::string body =
            "{\"accessKey\": " + nlohmann::json(endpoints.cloudAccessKey).dump() + ", \"version\": \"1.0\"}";
        QLOG_INFO << safeFormat("[CLOUD REQ] URL: {}{}", base, kStunHostPath);
        RequestConfig config;
        config.headers = {{"Accept", "application/json"}, {"X-Client-Origin", "pc-win"}};
        config.timeoutMs = 10000;
        config.contentType = "application/json";
        auto response = http_.post(base + kStunHostPath, body, config);
        if (isUnreachable(response)) {
            // The host in use stays; the next connect asks again.
            QLOG_WARNING << safeFormat("[CLOUD RES ERROR] cloud not reachable: {}", hostOfUrl(base));
            return;
        }
        if (response.code != 0) {
            QLOG_CRITICAL << safeFormat("[CLOUD RES ERROR] {}", response.message);
            return;
        }
        nlohmann::json answer = parseJsonText(response.data);
        int32_t errorCode = 0;
        // A missing errorCode counts as 0. A non-zero code leaves the cached host unchanged even
        // when a host was read.
        if (answer.is_object() && answer.contains("errorCode")) errorCode = answer.at("errorCode").get<int32_t>();
        std::string host = readStunHost(answer);
        if (errorCode != 0) return;
        QLOG_INFO << safeFormat("[CLOUD RES OK] : {}", response.data);
        // An answer without a host keeps the host in use: an empty one would
        // reach every later connect.
        if (host.empty()) return;
        std::lock_guard<std::mutex> lock(hostMutex_);
        cachedHost_ = host;
    } catch (const std::exception& e) {
        std::string what = e.what();
        QLOG_CRITICAL << safeFormat("[GET STUN EXCEPTION] {}", what.empty() ? "Unknown exception" : what);
    } catch (...) {
        QLOG_CRITICAL << "[GET STUN EXCEPTION] Unknown exception";
    }
}
