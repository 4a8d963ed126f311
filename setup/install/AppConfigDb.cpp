/*
 * Keeps the automatic-update choice in an SQLite file in the user's product folder.
 * OpenAppConfigDb opens or creates the file, makes the table and the BlobValue column, and
 * allocates a lock. Every statement runs through runStatement under that lock, and
 * CloseAppConfigDb frees both and clears the struct. WriteAutoUpgradeSetting counts the matching
 * keys, then updates or inserts, all as the invoking user so that the folder and file belong to
 * them.
 */
#include "setup/install/AppConfigDb.h"

#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"

namespace {

// Runs one prepared statement to its end under the database's lock; counts
// the rows it returns. False when it cannot be prepared or fails.
bool runStatement(AppConfigDb& config, const char* sql, int* rows,
                  const std::function<void(sqlite3_stmt*)>& bind) {
    // Held from prepare to finalize, so statements on one connection do not interleave.
    sqlite3_mutex_enter(config.mutex);
    sqlite3_stmt* statement = nullptr;
    bool ok = sqlite3_prepare_v2(config.db, sql, -1, &statement, nullptr) == SQLITE_OK;
    if (ok) {
        if (bind) bind(statement);
        int r;
        while ((r = sqlite3_step(statement)) == SQLITE_ROW)
            if (rows) ++*rows;
        // Only reaching SQLITE_DONE is success; an error partway through gives false.
        ok = r == SQLITE_DONE;
    }
    // After a failed prepare the statement is null, and finalizing null is a no-op.
    sqlite3_finalize(statement);
    sqlite3_mutex_leave(config.mutex);
    return ok;
}

}  // namespace

bool OpenAppConfigDb(AppConfigDb& config, const std::string& path) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, so it is closed here.
        sqlite3_close(db);
        return false;
    }
    if (sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS ArdNVRAM (ArdKEY TEXT PRIMARY KEY, IntValue INTEGER, "
                     "StringValue TEXT)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    config.db = db;
    config.mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
    // Fails once the column exists.
    sqlite3_exec(db, "ALTER TABLE ArdNVRAM ADD COLUMN BlobValue BLOB", nullptr, nullptr, nullptr);
    return true;
}

void CloseAppConfigDb(AppConfigDb& config) {
    if (config.db) sqlite3_close(config.db);
    if (config.mutex) sqlite3_mutex_free(config.mutex);
    // Resets both pointers, so a second close does nothing.
    config = {};
}

std::string AppConfigDbPath() {
    std::string folder;
    GetAppDataProductFolderA(folder);
    return folder + "//" + kAppConfigDbName;
}

namespace {

bool writeAutoUpgrade(const std::string& path, int choice) {
    AppConfigDb config;
    if (!OpenAppConfigDb(config, path)) return false;

    // LIKE with a trailing % matches every key that begins with "AutoUpgrade", ignoring ASCII
    // case.
    const std::string pattern = std::string(kAutoUpgradeKey) + "%";
    int count = 0;
    // The result is ignored; a failed count leaves 0 and leads to an insert.
    runStatement(config, "SELECT * FROM ArdNVRAM WHERE ArdKEY like ?", &count, [&](sqlite3_stmt* s) {
        sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    });

    bool ok;
    // One match: update the key "AutoUpgrade". With 0 or 2+ matches it inserts, which the primary
    // key refuses when "AutoUpgrade" itself exists.
    if (count == 1) {
        ok = runStatement(config, "UPDATE ArdNVRAM SET IntValue = ? WHERE ArdKEY = ?", nullptr, [&](sqlite3_stmt* s) {
            sqlite3_bind_int(s, 1, choice);
            sqlite3_bind_text(s, 2, kAutoUpgradeKey, -1, SQLITE_STATIC);
        });
    } else {
        ok = runStatement(config, "INSERT INTO ArdNVRAM (ArdKEY, IntValue) VALUES(?, ?)", nullptr,
                          [&](sqlite3_stmt* s) {
                              sqlite3_bind_text(s, 1, kAutoUpgradeKey, -1, SQLITE_STATIC);
                              sqlite3_bind_int(s, 2, choice);
                          });
    }
    CloseAppConfigDb(config);
    return ok;
}

}  // namespace

bool WriteAutoUpgradeSetting(const RunChoices& choices) {
    const std::string folder = platform::productFolder(platform::KnownFolder::RoamingAppData).string();
    const std::string path = folder + "//" + kAppConfigDbName;
    // Copied before the closure runs as the user.
    const int choice = choices.AutoUpgradeChoice;
    // The user's file, made and written by the user.
    return platform::runAsInvokingUser([&](std::string&) {
               // The folder is made first, and && skips the write when that fails. The closure's 0
               // or 1 becomes the run's code.
               return platform::makeFolders(folder) && writeAutoUpgrade(path, choice) ? 0 : 1;
           }).code == 0;
}
