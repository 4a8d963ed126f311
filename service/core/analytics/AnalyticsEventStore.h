#pragma once
// The queue of usage events: analytics_events.db in the program folder, on a
// connection of its own (separate from the client database), so that events
// survive a restart until their batch has been attempted. Its files (the
// -wal and -shm included) take the client database's modes: 0640 with the
// product group, or 0600 without one.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ProductGroup.h"

struct AnalyticsEventRow {
    int64_t id = 0;
    int64_t time = 0;  // milliseconds since 1970-01-01 UTC
    std::string eventName;
    std::string properties;  // JSON text
};

class AnalyticsEventStore {
public:
    // Opens (and creates when missing) `file` at once, its files restricted
    // to `group` first; on failure every operation answers false, an empty
    // list or 0.
    explicit AnalyticsEventStore(std::filesystem::path file, std::string group = platform::kDefaultProductGroup);
    ~AnalyticsEventStore();
    AnalyticsEventStore(const AnalyticsEventStore&) = delete;
    AnalyticsEventStore& operator=(const AnalyticsEventStore&) = delete;

    [[nodiscard]] bool insertEvent(int64_t time, const std::string& eventName, const std::string& properties);
    // The n rows of smallest time, oldest first.
    std::vector<AnalyticsEventRow> getOldestEvents(uint32_t n);
    // True for an empty list without touching the file.
    [[nodiscard]] bool deleteEvents(const std::vector<int64_t>& ids);
    int32_t getEventCount();

    bool isOpen() const { return connection_ != nullptr; }
    const std::filesystem::path& file() const { return file_; }

private:
    void open();
    [[nodiscard]] bool createTable();
    std::string errorMessage() const;

    std::filesystem::path file_;
    std::string group_;
    sqlite3* connection_ = nullptr;
    std::mutex mutex_;
};
