/*
 * Opens a database file read-write and runs raw SQL, handing every column back as a string.
 */
#include "test_support/RawDb.h"

RawDb::RawDb(const std::filesystem::path& file) {
    // Without SQLITE_OPEN_CREATE a missing file is not created.
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    // Stepping stops at the first result that is not a row, so an error part-way returns only the
    // rows read so far.
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // Column values come back as their bytes, with numbers as text (42 gives "42"); a NULL
            // column gives an empty string.
            auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            row.emplace_back(p ? std::string(p, sqlite3_column_bytes(st, i)) : std::string());
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
}

std::string RawDb::one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

// sqlite3_exec runs every statement in `sql`, one after another.
bool RawDb::exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
