#pragma once
// Usage analytics of one service: the settings, the event queue and the
// reporter, each made at its first use and not before. The settings read (and
// may create) the client UUID and collect the machine's facts; the queue opens
// analytics_events.db; the reporter starts its worker. Until then nothing of
// this exists, so a service that is never asked to connect leaves no trace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/analytics/AnalyticsSettings.h"

class AnalyticsEventStore;
class CloudHttpClient;
class Database;
class ProgramSettings;

struct AnalyticsOptions {
    // The machine's facts for the settings; empty: collected from this machine.
    std::function<AnalyticsSystemFacts()> systemFacts;
    AnalyticsReporterOptions reporter;
};

class Analytics {
public:
    // `clientDatabase` holds the consent and the client UUID, `programSettings`
    // the endpoint and credentials of `environment`; `eventsFile` is the queue;
    // the reporter uploads through `http`. Builds nothing yet.
    Analytics(Database& clientDatabase, ProgramSettings& programSettings, int32_t environment,
              std::filesystem::path eventsFile, CloudHttpClient& http, AnalyticsOptions options = {});
    // The reporter first (its worker is joined, an upload under way finishes),
    // then the queue and the settings.
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Each built at its first call, from any thread; the same object after.
    AnalyticsSettings& settings();
    AnalyticsEventStore& store();
    // With the settings and the queue it uses.
    AnalyticsReporter& reporter();

    const std::filesystem::path& eventsFile() const { return eventsFile_; }

private:
    AnalyticsSettings& settingsLocked();
    AnalyticsEventStore& storeLocked();

    Database& clientDatabase_;
    ProgramSettings& programSettings_;
    const int32_t environment_;
    const std::filesystem::path eventsFile_;
    CloudHttpClient& http_;
    AnalyticsOptions options_;

    std::mutex mutex_;
    std::unique_ptr<AnalyticsSettings> settings_;
    std::unique_ptr<AnalyticsEventStore> store_;
    std::unique_ptr<AnalyticsReporter> reporter_;
};
