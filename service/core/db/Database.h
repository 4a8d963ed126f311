#pragma once
// The client database vpn_client.db: client identity, outbound mode and
// language, VPN connections from invitations, and the client and web caches.
// The file and its -wal/-shm files are root's and the product group's, 0640
// (0600 without the group); a damaged file is moved aside and replaced by a
// new one when opened (see DatabaseFiles.h).
// One operation per statement; parameters are always bound, never pasted into
// SQL. The client id, encryptInfo and marked cache values are stored protected
// and delivered plain.
//
// Lock order: callers may hold the hub's mutex while calling in; while the
// database mutex is held only SQLite, the protection and the log are called.
#include <sqlite3.h>

#include <any>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/CacheEntry.h"
#include "common/ProtectedValue.h"
#include "service/core/db/DbStatus.h"

struct ClientCredentials {
    int32_t id = 0;
    std::string clientId;  // plain; "" when it cannot be unprotected
    // False when the stored id cannot be unprotected here (another machine's
    // database, a missing, damaged or replaced machine key): the id is absent.
    bool clientIdReadable = true;
};

struct VpnConnection {
    std::string vpnId;
    std::string encryptInfo;  // plain
    std::string deviceMac;
    int64_t createTime = 0;  // seconds since 1970-01-01 UTC
};

template <typename T>
class RowMapper {
public:
    virtual ~RowMapper() = default;
    // The current row of a stepped statement as a record.
    virtual T mapRow(sqlite3_stmt* statement) = 0;

protected:
    // Result column name -> index; a missing column leaves its field at the default.
    static std::map<std::string, int> columnIndex(sqlite3_stmt* statement) {
        std::map<std::string, int> index;
        int n = sqlite3_column_count(statement);
        for (int i = 0; i < n; ++i)
            if (const char* name = sqlite3_column_name(statement, i)) index[name] = i;
        return index;
    }
};

// Protected columns are unprotected with `protection`.
class ClientCredentialsRowMapper : public RowMapper<ClientCredentials> {
public:
    explicit ClientCredentialsRowMapper(const StorageProtection& protection) : protection_(protection) {}
    ClientCredentials mapRow(sqlite3_stmt* statement) override;

private:
    const StorageProtection& protection_;
};

class VpnConnectionRowMapper : public RowMapper<VpnConnection> {
public:
    explicit VpnConnectionRowMapper(const StorageProtection& protection) : protection_(protection) {}
    VpnConnection mapRow(sqlite3_stmt* statement) override;

private:
    const StorageProtection& protection_;
};

// Finalizes a prepared statement when it goes out of scope.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using PreparedStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Gives a kept statement back for its next use: reset, bindings cleared.
struct StatementReset {
    void operator()(sqlite3_stmt* statement) const {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};
using BorrowedStatement = std::unique_ptr<sqlite3_stmt, StatementReset>;

// Reads tell "no row" (nullopt, an empty list) from "failed": a read that
// fails (locked, damaged, not open) logs a critical line and throws
// DatabaseError with SQLite's message. Writes answer whether they succeeded.
//
// The file runs in WAL mode with synchronous=NORMAL: a commit is in the file
// (the system's cache of it) when the call returns and survives the end of
// this process, killed or not; after a power loss the file is consistent,
// without the last commits. Statements are prepared once per connection and
// kept. The outbound mode and the language of the first client_info row are
// kept in memory once read, and a write of the value they already hold writes
// nothing.
class Database {
public:
    // A database over `file`, opened (and created when missing) at once; an open
    // failure leaves an instance whose every write fails and every read throws.
    // A statement meeting a lock that another connection holds waits up to
    // `busyTimeout` for it (0: fails at once). Protected values are protected
    // with `protection`, whose group the database files are restricted to.
    Database(std::filesystem::path file, StorageProtection protection, std::chrono::milliseconds busyTimeout = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] bool insertClientId(const std::string& clientId);
    // Stores `clientId` in the first client_info row in place of its id, its
    // language and outbound mode kept (the row read by getClientInfo); inserts
    // a row when there is none.
    [[nodiscard]] bool replaceClientId(const std::string& clientId);
    // The first client_info row; its clientIdReadable says whether its id could be unprotected.
    std::optional<ClientCredentials> getClientInfo();
    [[nodiscard]] bool saveVpnConnection(const VpnConnection& connection);
    [[nodiscard]] bool updateEncryptInfo(const VpnConnection& connection);
    std::optional<VpnConnection> findVpnConnectionByVpnId(const std::string& vpnId);
    std::optional<VpnConnection> findVpnConnectionByDeviceMac(const std::string& deviceMac);
    [[nodiscard]] bool deleteVpnConnection(const std::string& vpnId);
    [[nodiscard]] bool setOutboundMode(const std::string& mode);
    std::optional<std::string> getOutboundMode();
    [[nodiscard]] bool setLanguage(const std::string& language);
    std::optional<std::string> getLanguage();
    // True once the outbound mode and language are in memory: their readers
    // then neither wait for the database nor touch the file.
    bool clientValuesLoaded() const;

    // 0; -1 the statement could not be prepared; -2 a row could not be written
    // (earlier entries stay); -3 the closing VACUUM failed.
    [[nodiscard]] int32_t saveClientCache(std::vector<CacheEntry> entries);
    // Entries of the keys that have a readable row, in key order; a value that
    // cannot be unprotected here is left out.
    std::vector<CacheEntry> getClientCache(std::vector<std::string> keys);
    // 0, -1 or -2 as saveClientCache.
    [[nodiscard]] int32_t saveWebCache(std::vector<CacheEntry> entries);
    std::vector<CacheEntry> getWebCache(std::vector<std::string> keys);

    // The shared statement runner: under `mutex`, prepare `sql` (one statement)
    // on `connection`, bind `params` by their held type, step once, finalize.
    // Returns the step's code (101 done, 100 a row), or the preparation's error;
    // a parameter of an unsupported type finalizes the statement unrun and
    // returns SQLITE_MISUSE. Callers count 0 and 101 as success.
    [[nodiscard]] static int32_t execute(sqlite3* connection, std::mutex& mutex, const std::string& sql,
                                         const std::vector<std::any>& params = {});
    [[nodiscard]] int32_t execute(const std::string& sql, const std::vector<std::any>& params = {});

    // Binds one value at a 1-based index by the type it holds: nullopt -> NULL;
    // optional<int64_t>; int, short -> 32-bit INTEGER; int64_t, long long ->
    // 64-bit INTEGER; double -> REAL; const char* / char* -> TEXT up to the
    // NUL; string -> TEXT; bool -> 0/1; vector<uint8_t> -> BLOB. Anything else
    // throws std::invalid_argument("Unsupported parameter type").
    static void bindParameter(sqlite3_stmt* statement, int index, const std::any& value);

    // Prepares `sql` on `connection` and binds `params`; the caller holds the
    // connection's mutex. A failure (not open, SQL, binding) leaves `statement`
    // empty and names SQLite's (or the binding's) message.
    static DbStatus prepare(sqlite3* connection, const std::string& sql, const std::vector<std::any>& params,
                            PreparedStatement& statement);

    // Every row of `sql` through `mapper`, under the database mutex: all rows,
    // or none with the failure. An exception of the mapper reaches the caller.
    template <typename T>
    DbRows<T> query(const std::string& sql, RowMapper<T>& mapper, const std::vector<std::any>& params = {});

    // The kept statement of `sql` (prepared at its first use) with `params`
    // bound; the caller holds the database mutex while it uses it. A failure
    // leaves `statement` empty and names SQLite's (or the binding's) message.
    DbStatus borrow(const std::string& sql, const std::vector<std::any>& params, BorrowedStatement& statement);

    bool isOpen() const { return connection_ != nullptr; }
    const std::filesystem::path& file() const { return file_; }
    // The connection's last error message, or a fixed text when there is none.
    std::string errorMessage() const;

private:
    [[nodiscard]] bool open();
    void close();
    [[nodiscard]] bool createTables();
    [[nodiscard]] bool runWrite(const std::string& sql, const std::vector<std::any>& params, const char* failure);
    int32_t runKept(const std::string& sql, const std::vector<std::any>& params, std::string* error, int* changed);
    [[nodiscard]] bool setClientValue(bool outbound, const std::string& value, const char* sql, const char* failure);
    // Outbound mode and language from the file into memory.
    DbStatus loadClientValues();
    // The remembered value, or read from the file (and remembered).
    std::optional<std::string> clientValue(bool outbound);
    int32_t saveCache(const char* sql, std::vector<CacheEntry>& entries, bool vacuum);
    std::vector<CacheEntry> getCache(const char* sql, const std::vector<std::string>& keys);
    DbStatus readCacheLocked(const char* sql, const std::vector<std::string>& keys, std::vector<CacheEntry>& out);

    std::filesystem::path file_;
    const StorageProtection protection_;
    const std::chrono::milliseconds busyTimeout_;
    sqlite3* connection_ = nullptr;
    std::mutex mutex_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;  // under mutex_

    // The first client_info row's values; nullopt inside for no row or NULL.
    struct ClientValues {
        std::optional<std::string> outboundMode;
        std::optional<std::string> language;
    };
    mutable std::mutex valuesMutex_;  // taken alone or after mutex_
    std::optional<ClientValues> values_;  // empty until read
};

template <typename T>
DbRows<T> Database::query(const std::string& sql, RowMapper<T>& mapper, const std::vector<std::any>& params) {
    DbRows<T> result;
    std::lock_guard<std::mutex> lock(mutex_);
    BorrowedStatement statement;
    result.status = borrow(sql, params, statement);
    if (!result.ok()) return result;
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) result.rows.push_back(mapper.mapRow(statement.get()));
    if (rc != SQLITE_DONE) {
        result.rows.clear();
        result.status = DbStatus::failure(rc, errorMessage());
    }
    return result;
}
