/*
 * Builds the settings, the event queue and the reporter lazily, each guarded by the one mutex_.
 * The public getters lock it and call the private *Locked builders. The reporter is made from the
 * settings and queue those builders return, so asking for it first builds all three.
 */
#include "service/core/analytics/Analytics.h"

#include <optional>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "service/core/analytics/AnalyticsEventStore.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/SystemUtils.h"

Analytics::Analytics(Database& clientDatabase, ProgramSettings& programSettings, int32_t environment,
                     std::filesystem::path eventsFile, CloudHttpClient& http, AnalyticsOptions options)
    : clientDatabase_(clientDatabase),
      programSettings_(programSettings),
      environment_(environment),
      eventsFile_(std::move(eventsFile)),
      http_(http),
      options_(std::move(options)) {}

// The reporter holds references to the settings and the queue, so it is reset before them.
Analytics::~Analytics() {
    reporter_.reset();
    store_.reset();
    settings_.reset();
}

AnalyticsSettings& Analytics::settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settingsLocked();
}

AnalyticsEventStore& Analytics::store() {
    std::lock_guard<std::mutex> lock(mutex_);
    return storeLocked();
}

AnalyticsReporter& Analytics::reporter() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The *Locked builders are called because mutex_ is already held here; calling settings() or
    // store() would lock the non-recursive mutex a second time and deadlock.
    if (!reporter_) {
        AnalyticsSettings& settings = settingsLocked();
        AnalyticsEventStore& store = storeLocked();
        reporter_ = std::make_unique<AnalyticsReporter>(settings, store, http_, options_.reporter);
    }
    return *reporter_;
}

// Needs mutex_ held. A systemFacts option, when set, replaces collecting the facts from this
// machine.
AnalyticsSettings& Analytics::settingsLocked() {
    if (!settings_) {
        AnalyticsSystemFacts facts = options_.systemFacts ? options_.systemFacts() : collectAnalyticsSystemFacts();
        settings_ = std::make_unique<AnalyticsSettings>(clientDatabase_, programSettings_, environment_, std::move(facts));
    }
    return *settings_;
}

AnalyticsEventStore& Analytics::storeLocked() {
    // The file group is read from the program settings only when the queue is first built.
    if (!store_)
        store_ = std::make_unique<AnalyticsEventStore>(eventsFile_, StorageProtection::fromSettings(programSettings_).group);
    return *store_;
}
