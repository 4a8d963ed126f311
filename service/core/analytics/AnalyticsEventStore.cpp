/*
 * Keeps analytics events in one SQLite table, analytics_events, until they are uploaded. The
 * constructor opens the file, setting its modes first, and creates the table and its time index.
 * If either step fails, connection_ stays null, and insertEvent, deleteEvents, getOldestEvents and
 * getEventCount answer false, false, empty and 0. Each call holds mutex_ for its whole statement.
 * A reader takes the oldest rows by ocurr_time and then deletes them by their ids.
 */
#include "service/core/analytics/AnalyticsEventStore.h"

#include <iostream>

#include "common/SafeFormat.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/db/Database.h"
#include "service/core/db/DatabaseFiles.h"
#include "service/core/log/Logging.h"

namespace {

// The AUTOINCREMENT id is what deleteEvents matches on. The ocurr_time index serves the ORDER BY
// of getOldestEvents.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS analytics_events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ocurr_time INTEGER NOT NULL,\n"
    "    event_name TEXT NOT NULL,\n"
    "    properties TEXT NOT NULL\n"
    ");";
const char* const kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_analytics_events_time ON analytics_events(ocurr_time);";
const char* const kInsert = "INSERT INTO analytics_events(ocurr_time, event_name, properties) VALUES(?, ?, ?);";

// The length is read after the text, so it is the byte count of that UTF-8 text. A NULL column
// gives an empty string, and embedded zero bytes are kept.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

AnalyticsEventStore::AnalyticsEventStore(std::filesystem::path file, std::string group)
    : file_(std::move(file)), group_(std::move(group)) {
    open();
}

AnalyticsEventStore::~AnalyticsEventStore() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) sqlite3_close_v2(connection_);
    connection_ = nullptr;
}

std::string AnalyticsEventStore::errorMessage() const {
    if (!connection_) return "database not open";
    const char* msg = sqlite3_errmsg(connection_);
    return msg ? msg : "unknown error";
}

void AnalyticsEventStore::open() {
    // A damaged queue is moved aside and a new one started (see DatabaseFiles.h).
    // The files get their modes before the open, never while it is open.
    std::string error;
    sqlite3* connection = openDatabaseFile(file_, 0, error, [this] { restrictDatabaseFiles(file_, group_); });
    if (!connection) {
        QLOG_CRITICAL << safeFormat("[DB] Cannot open database: {}", error);
        return;
    }
    connection_ = connection;
    QLOG_INFO << "[DB] Database opened successfully";
    // Without its table the queue is of no use: as one that did not open.
    if (!createTable()) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
    }
}

// mutex_ is handed to Database::execute rather than held here; it is taken only around
// errorMessage to read the failure.
bool AnalyticsEventStore::createTable() {
    for (const char* sql : {kCreateTable, kCreateIndex}) {
        int32_t rc = Database::execute(connection_, mutex_, sql);
        // Both SQLITE_OK and SQLITE_DONE count as success for these DDL statements.
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            std::string error;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                error = errorMessage();
            }
            QLOG_CRITICAL << safeFormat("[DB] Failed to create analytics_events table: {}", error);
            return false;
        }
    }
    QLOG_INFO << "[DB] Tables created successfully";
    return true;
}

bool AnalyticsEventStore::insertEvent(int64_t time, const std::string& eventName, const std::string& properties) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_) return false;
    // The statement is prepared anew on each insert. sqlite3_finalize on a statement that was
    // never prepared (null) does nothing.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_, kInsert, -1, &statement, nullptr) != SQLITE_OK) {
        QLOG_INFO << safeFormat("[Event] prepare failed: {}", errorMessage());
        sqlite3_finalize(statement);
        return false;
    }
    // The else-if chain stops at the first failing bind or step, and its message is logged once.
    // SQLITE_TRANSIENT makes SQLite copy both strings, and passing their sizes keeps any embedded
    // zero bytes.
    const char* failure = nullptr;
    if (sqlite3_bind_int64(statement, 1, time) != SQLITE_OK) {
        failure = "[Event] bind ocurr_time failed: {}";
    } else if (sqlite3_bind_text(statement, 2, eventName.data(), static_cast<int>(eventName.size()),
                                 SQLITE_TRANSIENT) != SQLITE_OK) {
        failure = "[Event] bind event_name failed: {}";
    } else if (sqlite3_bind_text(statement, 3, properties.data(), static_cast<int>(properties.size()),
                                 SQLITE_TRANSIENT) != SQLITE_OK) {
        failure = "[Event] bind properties failed: {}";
    } else if (sqlite3_step(statement) != SQLITE_DONE) {
        failure = "[Event] step failed: {}";
    }
    if (failure) QLOG_INFO << safeFormat(failure, errorMessage());
    sqlite3_finalize(statement);
    return failure == nullptr;
}

// n is written into the SQL as a number, so n = 50 gives "... LIMIT 50;" and n = 0 gives no rows.
// Any step result other than SQLITE_ROW, an error included, ends the loop with the rows read so
// far.
std::vector<AnalyticsEventRow> AnalyticsEventStore::getOldestEvents(uint32_t n) {
    std::vector<AnalyticsEventRow> rows;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_) return rows;
    const std::string sql =
        "SELECT id, ocurr_time, event_name, properties FROM analytics_events ORDER BY ocurr_time ASC LIMIT " +
        std::to_string(n) + ";";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        AnalyticsEventRow row;
        row.id = sqlite3_column_int64(statement, 0);
        row.time = sqlite3_column_int64(statement, 1);
        row.eventName = columnText(statement, 2);
        row.properties = columnText(statement, 3);
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

bool AnalyticsEventStore::deleteEvents(const std::vector<int64_t>& ids) {
    // An empty list succeeds without touching the database, even when it is not open. The SQL is
    // built before locking: ids {3, 7} give "DELETE FROM analytics_events WHERE id IN (3,7);".
    if (ids.empty()) return true;
    std::string sql = "DELETE FROM analytics_events WHERE id IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) sql += ",";
        sql += std::to_string(ids[i]);
    }
    sql += ");";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_) return false;
    char* err = nullptr;
    if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // When sqlite3_exec gave no message, the connection's last error is shown instead. err is
        // freed with sqlite3_free in both cases.
        std::cerr << "SQL error: " << (err ? err : errorMessage().c_str()) << std::endl;
        sqlite3_free(err);
        return false;
    }
    return true;
}

// Answers 0 both for an empty queue and for a closed connection or a failed query; callers cannot
// tell these apart.
int32_t AnalyticsEventStore::getEventCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_) return 0;
    sqlite3_stmt* statement = nullptr;
    int32_t count = 0;
    if (sqlite3_prepare_v2(connection_, "SELECT COUNT(*) FROM analytics_events", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
}
