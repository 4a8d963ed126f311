#pragma once
// Usage reporting: events are kept in the event store while the user allows it,
// and one worker thread uploads them in batches of up to 50, signed in the
// "X-Authorization" header, with up to 3 attempts per batch. A batch is deleted
// once attempted, successful or not.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

class AnalyticsSettings;
class AnalyticsEventStore;
class CloudHttpClient;

struct AnalyticsEvent {
    int64_t time = 0;  // milliseconds since 1970-01-01 UTC
    std::string eventName;
    nlohmann::json properties;
};

inline const std::string analyticsUploadPath = "/api/data/web/uploadBasicData";

// "Id=<id>, Timestamp=<s>, AccessKey=<key>, Signature=<hex>": the signature is
// HMAC-SHA1 under the access secret of "<md5 base64 of body>\n<s>\n<id>\n<path>".
std::string buildAuthorizationHeader(int32_t requestId, const std::string& body, const std::string& path,
                                     const std::string& accessKeyId, const std::string& accessSecret,
                                     int64_t timestampSeconds);

// Pauses of 5 to 30 whole seconds, uniformly drawn; one generator per owner.
class RetryPauses {
public:
    RetryPauses();
    std::chrono::milliseconds next();

private:
    std::mt19937 generator_;
};

struct AnalyticsReporterOptions {
    // How long a partial batch waits; zero: the settings' period (30 minutes).
    std::chrono::milliseconds waitingPeriod{0};
    // Pause after a failed upload attempt; empty: the reporter's RetryPauses.
    std::function<std::chrono::milliseconds()> retryPause;
    // Event times (milliseconds) and signature timestamps (seconds) since
    // 1970; empty: the system clock.
    std::function<int64_t()> nowMilliseconds;
    std::function<int64_t()> nowSeconds;
    int32_t requestTimeoutMs = 10000;
};

class AnalyticsReporter {
public:
    struct [[nodiscard]] RequestResult {
        int32_t errorCode = 0;
    };

    using Options = AnalyticsReporterOptions;

    // Uploads through `http`; the three must outlive the reporter. Starts the
    // worker at once.
    AnalyticsReporter(AnalyticsSettings& settings, AnalyticsEventStore& store, CloudHttpClient& http,
                      Options options = {});
    // Stops and joins the worker; an upload under way finishes first.
    ~AnalyticsReporter();
    AnalyticsReporter(const AnalyticsReporter&) = delete;
    AnalyticsReporter& operator=(const AnalyticsReporter&) = delete;

    // Stores the event when the user allows it and the name is not empty; every
    // 50th tracked event wakes the worker. Any thread.
    void trackEvent(const std::string& eventName, const nlohmann::json& properties);

    // One signed upload request; true when the service accepted the batch.
    [[nodiscard]] bool uploadEvents(const std::vector<AnalyticsEvent>& events);

    // The "error_code" of an answer body, or nullptr.
    static std::shared_ptr<RequestResult> parseUploadResult(const std::string& body);

    // Worker cycles that ended asleep in their wait: with no reason to wake
    // (stop, or a full batch the user allows) at that moment. A cycle that goes
    // straight on to the next one is not counted.
    uint64_t cycles() const { return cycles_.load(); }
    // Wake-ups sent to the worker by tracked events (every 50th).
    uint64_t wakeups() const { return wakeups_.load(); }

private:
    void workerLoop();
    void runCycle();
    bool waitCondition();

    AnalyticsSettings& settings_;
    AnalyticsEventStore& store_;
    CloudHttpClient& http_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> trackedCount_{0};
    std::atomic<int32_t> requestCounter_{0};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> wakeups_{0};
    RetryPauses retryPauses_;  // the worker's only
    std::thread worker_;
};
