/*
 * Reads the service's client database read-only and turns stored client-cache values into plain
 * text. queryClientCache takes the mutex, opens the connection lazily through openLocked, and
 * passes each found row to unprotectLocalMachine. That function returns the raw bytes, or
 * unprotects them with the object's StorageProtection. Separately, unreadableSecretsMessage checks
 * whether the settings file, the database or the machine key file exists but is denied to the
 * current user, and names the group that may read it.
 */
#include "shell/ClientDatabase.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "common/ClientLogger.h"
#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "common/SafeFormat.h"
#include "platform/ProductGroup.h"
#include "platform/Protect.h"

namespace fs = std::filesystem;

namespace desktop {

namespace {

constexpr const char* kSelectCacheValue = "SELECT data_value, is_encrypted FROM client_cache WHERE data_key = ?";

}  // namespace

ClientDatabase::ClientDatabase(fs::path file, StorageProtection protection, ClientLogger& log)
    : file_(std::move(file)), protection_(std::move(protection)), log_(log) {}

ClientDatabase::~ClientDatabase() { sqlite3_close_v2(db_); }

// Must be called with mutex_ held. It replaces db_ in every case and leaves it null on failure.
bool ClientDatabase::openLocked() {
    sqlite3_close_v2(db_);  // an earlier connection, open or not
    db_ = nullptr;
    sqlite3* db = nullptr;
    // A read-only open never creates the file, so a missing database fails here instead of leaving
    // an empty one behind.
    int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // On most failures SQLite still returns a handle that carries a detailed message, so that
        // message is preferred over the bare code text.
        log_.log(ClientLogger::Error, safeFormat("[Db] Failed to open db: {}", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        // No connection is kept, so the next query tries again: the service
        // may create the database after this program started.
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    // When the service holds a lock, queries wait up to 5000 ms instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    return true;
}

std::vector<CacheEntry> ClientDatabase::queryClientCache(const std::vector<std::string>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_ && !openLocked()) return {};
    sqlite3_stmt* statement = nullptr;
    // One statement serves all keys: each pass binds the key, steps once and resets.
    if (sqlite3_prepare_v2(db_, kSelectCacheValue, -1, &statement, nullptr) != SQLITE_OK) {
        log_.log(ClientLogger::Error, safeFormat("[Db] Prepare failed: {}", sqlite3_errmsg(db_)));
        sqlite3_finalize(statement);
        return {};
    }
    std::vector<CacheEntry> entries;
    for (const std::string& key : keys) {
        // SQLITE_TRANSIENT makes SQLite copy the key, since the string's buffer is only borrowed
        // for this pass.
        sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        // Only the first row per key is read. SQLITE_DONE or an error skips the key, so for keys
        // {"a", "b"} with only "b" stored, the result holds one entry.
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const void* data = sqlite3_column_blob(statement, 0);
            int length = sqlite3_column_bytes(statement, 0);
            int encrypted = sqlite3_column_int(statement, 1);
            entries.push_back(
                CacheEntry{key, unprotectLocalMachine(data, length, encrypted, protection_, log_), encrypted != 0});
        }
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return entries;
}

std::string unprotectLocalMachine(const void* data, int length, int encrypted, const StorageProtection& protection,
                                  ClientLogger& log) {
    // Checked before the flag, so an empty stored value comes back empty whether it is protected
    // or not.
    if (!data || length <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (encrypted == 0) return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    auto plain = protection.unprotect(std::span<const uint8_t>(bytes, static_cast<size_t>(length)));
    if (!plain) {
        // The message names no key and no value.
        log.log(ClientLogger::Error, "[Db] DPAPI decryption failed for a key. ");
        return {};
    }
    return *plain;
}

namespace {

// The group a file is readable by, else the configured product group.
std::string readingGroup(const fs::path& file, const std::string& configured) {
    struct stat st{};
    // Without the group-read bit, the file's own group is not the one that may read it, so the
    // configured group is named instead.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IRGRP)) {
        if (const group* g = ::getgrgid(st.st_gid)) return g->gr_name;
    }
    return configured;
}

// A missing file fails with ENOENT, not EACCES, so files that do not exist are never reported.
bool deniedToThisUser(const fs::path& file) { return ::access(file.c_str(), R_OK) != 0 && errno == EACCES; }

}  // namespace

std::optional<std::string> unreadableSecretsMessage(const fs::path& folder, ProgramSettings& settings) {
    std::vector<fs::path> files{settings.file(), folder / kClientDatabaseFile};
    // The machine key file and the group may be named in the settings, which
    // are read only when they can be (the defaults otherwise).
    const bool settingsReadable = !deniedToThisUser(files[0]);
    const StorageProtection protection =
        settingsReadable ? StorageProtection::fromSettings(settings) : StorageProtection{};
    // The machine key path comes from the settings, so it is only checked when those could be
    // read.
    if (settingsReadable) files.push_back(protection.machineKeyFile);
    // The first denied file in the order settings, database, machine key is the one reported.
    for (const fs::path& file : files) {
        if (!deniedToThisUser(file)) continue;
        return safeFormat(
            "Quon cannot read {}: only members of the group \"{}\" may. Ask an administrator to add your account "
            "to that group, then sign in again.",
            file.string(), readingGroup(file, protection.group));
    }
    return std::nullopt;
}

}  // namespace desktop
