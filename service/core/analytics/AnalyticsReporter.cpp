/*
 * Collects usage events in the event store and uploads them from one worker thread. trackEvent
 * serializes the properties and inserts a row, and every batchSize-th call wakes the worker
 * through mutex_ and condition_. The worker loops over runCycle. When the user allows reporting,
 * runCycle reads the oldest batch, posts it up to settings_.attempts times with a pause after each
 * failure, and then deletes the rows it read whatever the outcome. It then sleeps until the
 * waiting period ends, the store holds a full batch, or stop_ is set. The destructor sets stop_
 * under the mutex and joins the worker.
 */
#include "service/core/analytics/AnalyticsReporter.h"

#include "common/SafeFormat.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/analytics/AnalyticsEventStore.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/util/Utils.h"
#include "service/core/log/Logging.h"

namespace {

// Source of event times for the store and the upload's "ct" field when Options supplies no clock.
int64_t systemMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Source of signature timestamps, in whole seconds, when Options supplies no nowSeconds.
int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// For a body whose MD5 in base64 is M, with timestamp 1700000000, request 7 and path P, the signed
// text is "M\n1700000000\n7\nP". The id and timestamp also go into the header in the clear, next
// to the signature. `body` must be the exact bytes posted, because any difference changes the MD5
// and so the signature.
std::string buildAuthorizationHeader(int32_t requestId, const std::string& body, const std::string& path,
                                     const std::string& accessKeyId, const std::string& accessSecret,
                                     int64_t timestampSeconds) {
    std::string contentMd5 = md5Base64(body);
    std::string toSign = safeFormat("{}\n{}\n{}\n{}", contentMd5, timestampSeconds, requestId, path);
    std::string signature = hmacSha1Hex(accessSecret, toSign);
    return safeFormat("Id={}, Timestamp={}, AccessKey={}, Signature={}", requestId, timestampSeconds, accessKeyId,
                      signature);
}

// Seeded once from std::random_device, so separate reporters draw different pause sequences.
RetryPauses::RetryPauses() : generator_(std::random_device{}()) {}

std::chrono::milliseconds RetryPauses::next() {
    // The bounds are inclusive, so each call yields one of 26 whole-second values from 5 through
    // 30, returned as milliseconds (12 s becomes 12000 ms).
    std::uniform_int_distribution<int> seconds(5, 30);
    return std::chrono::seconds(seconds(generator_));
}

AnalyticsReporter::AnalyticsReporter(AnalyticsSettings& settings, AnalyticsEventStore& store, CloudHttpClient& http,
                                     Options options)
    : settings_(settings), store_(store), http_(http), options_(std::move(options)) {
    // Every empty option is filled in before the worker starts, because workerLoop reads options_
    // without a lock. A non-positive period falls back to the settings' minutes: 30 becomes
    // 1800000 ms.
    if (options_.waitingPeriod.count() <= 0) options_.waitingPeriod = std::chrono::minutes(settings_.waitingPeriodMinutes);
    // retryPauses_ is fully built before the constructor body runs, and only the worker calls this
    // lambda, so its generator is never shared between threads.
    if (!options_.retryPause) options_.retryPause = [this] { return retryPauses_.next(); };
    if (!options_.nowMilliseconds) options_.nowMilliseconds = &systemMilliseconds;
    if (!options_.nowSeconds) options_.nowSeconds = &systemSeconds;
    // Started last, so the thread sees every member and option already set.
    worker_ = std::thread([this] { workerLoop(); });
}

AnalyticsReporter::~AnalyticsReporter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set while mutex_ is held, so it cannot land between the worker's predicate
        // check and its wait. Otherwise the notify would be lost and the join would block until
        // the waiting period ran out.
        stop_.store(true);
    }
    condition_.notify_all();
    // The join also waits through a retry pause: runCycle's sleep_for is not interrupted by the
    // notify.
    if (worker_.joinable()) worker_.join();
}

void AnalyticsReporter::trackEvent(const std::string& eventName, const nlohmann::json& properties) {
    // Returns before storing anything, so nothing is queued while consent is absent.
    if (!settings_.isAllowed() || eventName.empty()) return;
    std::string text;
    try {
        // With the default error handler, dump throws when a string in the properties is not valid
        // UTF-8.
        text = properties.dump();
    } catch (const std::exception& e) {
        // Text that is not UTF-8 cannot be reported; the caller goes on.
        QLOG_CRITICAL << safeFormat("[Event] track event failed: {}", e.what());
        return;
    }
    QLOG_INFO << safeFormat("[Event] track event: {}.", text);
    // A failed insert is logged by the store; the event still counts towards the wake-up.
    static_cast<void>(store_.insertEvent(options_.nowMilliseconds(), eventName, text));
    // fetch_add returns the previous value, so the first event gives count 1. With batchSize 50,
    // the 50th, 100th, 150th and later multiples wake the worker.
    uint32_t count = trackedCount_.fetch_add(1) + 1;
    if (count % settings_.batchSize == 0) {
        // Through the worker's lock: between its check of the queue and its
        // wait the wake-up would be lost.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wakeups_.fetch_add(1);
        }
        condition_.notify_one();
    }
}

std::shared_ptr<AnalyticsReporter::RequestResult> AnalyticsReporter::parseUploadResult(const std::string& body) {
    // An empty body gives nullptr, which uploadEvents counts as a failed attempt.
    if (body.empty()) return nullptr;
    try {
        auto json = nlohmann::json::parse(body);
        const auto& code = json.at("error_code");
        // Booleans are accepted as well: get<int32_t> turns false into 0 and true into 1.
        if (!code.is_number() && !code.is_boolean())
            throw std::invalid_argument("error_code is not a number");
        auto result = std::make_shared<RequestResult>();
        // A float code is truncated toward zero, so 2.7 becomes 2.
        if (code.is_number_float()) {
            result->errorCode = static_cast<int32_t>(code.get<double>());
        } else {
            result->errorCode = code.get<int32_t>();
        }
        return result;
    } catch (const std::exception& e) {
        // Every missing key or wrong type ends here as nullptr; at() throws when "error_code" is
        // absent.
        QLOG_CRITICAL << safeFormat("[VPN] bean2Json error : {}", e.what());
        return nullptr;
    }
}

bool AnalyticsReporter::uploadEvents(const std::vector<AnalyticsEvent>& events) {
    // Each event becomes an object with ct, eid, ep and usi, and every entry carries the same user
    // id. The machine facts go once, in "srp".
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : events) {
        list.push_back({{"ct", e.time}, {"eid", e.eventName}, {"ep", e.properties}, {"usi", settings_.userId}});
    }
    nlohmann::json body = {{"el", std::move(list)},
                           {"pclt", settings_.appKey},
                           {"sr", settings_.operatingSystem},
                           {"srp", settings_.systemProperties()},
                           {"uvi", settings_.clientUUID}};
    // This text is built before the credential check, and it is the exact body that is both signed
    // and posted.
    std::string text = body.dump();

    // Without its credentials the request could only be refused: not sent.
    std::string missing = settings_.missingCredential();
    if (!missing.empty()) {
        QLOG_CRITICAL << safeFormat("[Event] report {} event[{}] not sent: {}", settings_.endpoint, events.size(),
                                    missing);
        return false;
    }

    // Ids start at 1 and count every signed request in this process, retries included.
    int32_t requestId = requestCounter_.fetch_add(1) + 1;
    RequestConfig config;
    config.headers["X-Authorization"] = buildAuthorizationHeader(
        requestId, text, analyticsUploadPath, settings_.accessKeyId, settings_.accessSecret, options_.nowSeconds());
    config.timeoutMs = options_.requestTimeoutMs;
    config.contentType = "application/json;charset=UTF-8";
    auto answer = http_.post(settings_.endpoint + analyticsUploadPath, text, config);
    // Only code 0 from the HTTP client leads to parsing the body. Any other code, or a body
    // without a readable error_code, is logged with that code and returns false.
    if (answer.code == 0) {
        if (auto result = parseUploadResult(answer.data)) {
            QLOG_INFO << safeFormat("[Event] report {} event[{}] result: {}.", settings_.endpoint, events.size(),
                                    result->errorCode);
            // A parsed non-zero error_code also fails the attempt, so runCycle tries the batch
            // again.
            return result->errorCode == 0;
        }
    }
    QLOG_INFO << safeFormat("[Event] report {} event[{}] error: {}.", settings_.endpoint, events.size(), answer.code);
    return false;
}

void AnalyticsReporter::runCycle() {
    if (settings_.isAllowed()) {
        // Reads at most batchSize rows, oldest time first.
        auto rows = store_.getOldestEvents(settings_.batchSize);
        std::vector<AnalyticsEvent> events;
        std::vector<int64_t> ids;
        for (auto& row : rows) {
            // The id is kept even when the row fails to parse, so the delete below removes that
            // row together with the sent ones.
            ids.push_back(row.id);
            try {
                events.push_back({row.time, row.eventName, nlohmann::json::parse(row.properties)});
            } catch (const std::exception& e) {
                // A row that cannot be read would otherwise hold up the queue for good.
                QLOG_INFO << safeFormat("[Event] drop stored event {}: {}", row.id, e.what());
            }
        }
        if (!events.empty()) {
            // With attempts 3, the batch is posted at most three times; an exception from
            // uploadEvents counts as a failed attempt.
            for (int32_t attempt = 0; attempt < settings_.attempts; ++attempt) {
                bool accepted = false;
                try {
                    accepted = uploadEvents(events);
                } catch (const std::exception& e) {
                    QLOG_INFO << safeFormat("[Event] report event cause exception {}", e.what());
                }
                if (accepted) break;
                // A pause follows every failed attempt, the last one included: 5 to 30 s by
                // default. mutex_ is not held during the pause, so trackEvent is not blocked.
                std::this_thread::sleep_for(options_.retryPause());
            }
        }
        // Kept rows are sent again with the next batch.
        if (!store_.deleteEvents(ids)) QLOG_CRITICAL << safeFormat("[Event] delete of {} sent events failed", ids.size());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool counted = false;
    // wait_until checks the predicate before sleeping, so a stop or a full queue that is already
    // present skips the sleep. steady_clock keeps the deadline unaffected by changes to the wall
    // clock. The first false result counts one cycle; later spurious wake-ups within the same wait
    // do not add to it.
    condition_.wait_until(lock, std::chrono::steady_clock::now() + options_.waitingPeriod, [&] {
        if (waitCondition()) return true;
        if (!counted) cycles_.fetch_add(1);
        counted = true;
        return false;
    });
}

// Runs with mutex_ held, inside the wait predicate, and asks the store for its row count on every
// evaluation.
bool AnalyticsReporter::waitCondition() {
    if (stop_.load()) return true;
    // While the user does not allow reporting a full queue is no reason to wake:
    // nothing would be sent and the worker would spin.
    if (!settings_.isAllowed()) return false;
    // With batchSize 50, a store of 50 or more rows ends the wait early, while 49 rows wait out
    // the full period.
    return store_.getEventCount() >= static_cast<int32_t>(settings_.batchSize);
}

void AnalyticsReporter::workerLoop() {
    // stop_ is checked between cycles, so the loop ends after the wait in which the destructor's
    // notify arrived.
    while (!stop_.load()) {
        try {
            runCycle();
        } catch (const std::exception& e) {
            QLOG_INFO << safeFormat("[Event] report event cause exception {}", e.what());
        } catch (...) {
            QLOG_INFO << "[Event] report event cause exception Unknown exception";
        }
    }
}
