/*
 * Keeps the client's persistent state in one SQLite file: the client id row, VPN connections with
 * protected encrypt_info, and two key/value caches. A single connection, opened with
 * SQLITE_OPEN_FULLMUTEX, is guarded by mutex_. Writes take the mutex and step a statement from
 * statements_, which caches prepared statements by SQL text and is finalized in close(). Values
 * marked for protection pass through StorageProtection before binding and after reading. The
 * outbound mode and language of the first client_info row are mirrored in values_ under
 * valuesMutex_; where both locks are held, valuesMutex_ is taken after mutex_.
 */
#include "service/core/db/Database.h"

#include <atomic>
#include <stdexcept>
#include <typeinfo>

#include "common/ProtectedValue.h"
#include "common/SafeFormat.h"
#include "service/core/db/DatabaseFiles.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace {

// Every CREATE uses IF NOT EXISTS, so running them at each open leaves existing tables and rows
// untouched.
const char* const kCreateClientInfo =
    "\n        CREATE TABLE IF NOT EXISTS client_info (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            client_id BLOB UNIQUE NOT NULL,\n            outbound_mode TEXT DEFAULT 'pac',\n"
    "            language TEXT DEFAULT 'en_US'\n        )\n    ";
const char* const kCreateVpnConnections =
    "\n        CREATE TABLE IF NOT EXISTS vpn_connections (\n            vpn_id TEXT PRIMARY KEY,\n"
    "            encrypt_info BLOB NOT NULL,\n            device_mac TEXT,\n            create_time INTEGER NOT NULL\n"
    "        )\n    ";
const char* const kCreateWebCache =
    "\n    CREATE TABLE IF NOT EXISTS web_cache (\n        data_key TEXT PRIMARY KEY,\n"
    "        data_value BLOB NOT NULL,\n        is_encrypted INTEGER NOT NULL\n        )\n    ";
const char* const kCreateClientCache =
    "\n    CREATE TABLE IF NOT EXISTS client_cache (\n        data_key TEXT PRIMARY KEY,\n"
    "        data_value BLOB NOT NULL,\n        is_encrypted INTEGER NOT NULL\n        )\n    ";

// Every statement on client_info addresses the row of the lowest id. Without
// the ORDER BY, SQLite may walk the client_id index, whose order follows the
// random protected bytes: with several rows a reader and a writer would then
// pick different rows.
const char* const kInsertClientId = "\n        INSERT OR REPLACE INTO client_info (client_id) \n        VALUES (?)\n    ";
// With no client_info row this changes nothing; replaceClientId reads the change count and falls
// back to an insert.
const char* const kReplaceClientId =
    "UPDATE client_info SET client_id = ? WHERE id = (SELECT id FROM client_info ORDER BY id LIMIT 1)";
const char* const kSelectClientInfo = "\n        SELECT id, client_id \n        FROM client_info ORDER BY id LIMIT 1\n    ";
// INSERT OR REPLACE on the vpn_id primary key replaces the whole earlier row for that id,
// device_mac and create_time included.
const char* const kSaveVpnConnection =
    "\n        INSERT OR REPLACE INTO vpn_connections \n        (vpn_id, encrypt_info, device_mac, create_time)\n"
    "        VALUES (?, ?, ?, ?)\n    ";
const char* const kUpdateEncryptInfo =
    "\n        UPDATE vpn_connections \n        SET encrypt_info = ?\n        WHERE vpn_id = ?\n    ";
const char* const kFindByVpnId =
    "\n        SELECT vpn_id, encrypt_info, device_mac, create_time\n"
    "        FROM vpn_connections WHERE vpn_id = ? LIMIT 1\n    ";
// device_mac is not unique, so with several matching rows this returns whichever one SQLite yields
// first.
const char* const kFindByDeviceMac =
    "\n        SELECT vpn_id, encrypt_info, device_mac, create_time\n"
    "        FROM vpn_connections WHERE device_mac = ? LIMIT 1\n    ";
const char* const kDeleteVpnConnection = "\n        DELETE FROM vpn_connections WHERE vpn_id = ?\n    ";
const char* const kSetOutboundMode =
    "\n        UPDATE client_info SET outbound_mode = ? WHERE id = (\n"
    "            SELECT id FROM client_info ORDER BY id LIMIT 1\n        )\n    ";
const char* const kSetLanguage =
    "\n        UPDATE client_info SET language = ? WHERE id = (\n"
    "            SELECT id FROM client_info ORDER BY id LIMIT 1\n        )\n    ";
const char* const kGetClientValues = "SELECT outbound_mode, language FROM client_info ORDER BY id LIMIT 1";
// Replacing on data_key overwrites both the value and the is_encrypted flag of an existing key.
const char* const kSaveClientCache =
    "INSERT OR REPLACE INTO client_cache (data_key, data_value, is_encrypted) VALUES (?, ?, ?)";
const char* const kGetClientCache = "SELECT data_value, is_encrypted FROM client_cache WHERE data_key = ?";
const char* const kSaveWebCache =
    "INSERT OR REPLACE INTO web_cache (data_key, data_value, is_encrypted) VALUES (?, ?, ?)";
const char* const kGetWebCache = "SELECT data_value, is_encrypted FROM web_cache WHERE data_key = ?";

const char* const kNotOpen = "database not open";

// Callers pass either a step result (SQLITE_DONE) or a status code from a path that never stepped
// (SQLITE_OK).
bool succeeded(int32_t rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; }

std::string connectionError(sqlite3* connection) {
    // Without a connection, sqlite3_errmsg is never called, and the text matches the not-open
    // status.
    if (!connection) return kNotOpen;
    const char* msg = sqlite3_errmsg(connection);
    return msg ? msg : "unknown error";
}

// Prepare, bind, step once, finalize; the caller holds the mutex. `error`
// receives the failure text while it is still the connection's own.
int32_t runStatement(sqlite3* connection, const std::string& sql, const std::vector<std::any>& params,
                     std::string* error) {
    // The statement is finalized when `statement` leaves scope, so each call prepares afresh; used
    // for the table creation, which runs once per open.
    PreparedStatement statement;
    DbStatus prepared = Database::prepare(connection, sql, params, statement);
    if (!prepared.ok()) {
        if (error) *error = prepared.message;
        return prepared.code;
    }
    int rc = sqlite3_step(statement.get());
    // SQLITE_ROW is not treated as an error. The message is read right away, before another call
    // on the connection can replace it.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW && error) *error = connectionError(connection);
    return rc;
}

// The rows of a read, or a critical line and DatabaseError when it failed.
template <typename T>
std::vector<T> rowsOrThrow(DbRows<T> result, const char* failure) {
    // `failure` is the format string, and its {} receives SQLite's message.
    if (!result.ok()) {
        QLOG_CRITICAL << safeFormat(failure, result.status.message);
        throw DatabaseError(std::move(result.status));
    }
    return std::move(result.rows);
}

// A blob column unprotected; "" when empty or NULL, nullopt when it cannot be
// unprotected (another machine's value, a missing or replaced machine key).
std::optional<std::string> protectedColumn(sqlite3_stmt* statement, int column, const StorageProtection& protection) {
    const void* data = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    // A NULL or zero-length blob becomes "" without unprotect being called.
    if (!data || size <= 0) return std::string();
    return protection.unprotect(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

std::string textColumn(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return {};
    // The length comes from sqlite3_column_bytes, read after sqlite3_column_text, so text
    // containing NUL bytes is kept whole.
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

// Columns are found by name, so a query that leaves one out keeps that field at its default.
ClientCredentials ClientCredentialsRowMapper::mapRow(sqlite3_stmt* statement) {
    ClientCredentials row;
    auto index = columnIndex(statement);
    if (auto it = index.find("id"); it != index.end()) row.id = sqlite3_column_int(statement, it->second);
    if (auto it = index.find("client_id"); it != index.end()) {
        auto plain = protectedColumn(statement, it->second, protection_);
        // An id that cannot be unprotected still yields a row, with clientIdReadable false and an
        // empty id, so a caller can tell such a row from a missing one.
        row.clientIdReadable = plain.has_value();
        row.clientId = plain.value_or("");
    }
    return row;
}

VpnConnection VpnConnectionRowMapper::mapRow(sqlite3_stmt* statement) {
    VpnConnection row;
    auto index = columnIndex(statement);
    if (auto it = index.find("vpn_id"); it != index.end()) row.vpnId = textColumn(statement, it->second);
    if (auto it = index.find("encrypt_info"); it != index.end())
        row.encryptInfo = protectedColumn(statement, it->second, protection_).value_or("");
    if (auto it = index.find("device_mac"); it != index.end()) row.deviceMac = textColumn(statement, it->second);
    if (auto it = index.find("create_time"); it != index.end())
        row.createTime = sqlite3_column_int64(statement, it->second);
    return row;
}

// A busyTimeout of zero or less sets no busy timeout, so a locked file fails at once with
// SQLITE_BUSY.
Database::Database(std::filesystem::path file, StorageProtection protection, std::chrono::milliseconds busyTimeout)
    : file_(std::move(file)), protection_(std::move(protection)), busyTimeout_(busyTimeout) {
    // A failure is logged; each operation then fails on its own.
    static_cast<void>(open());
}

Database::~Database() { close(); }

// Cached statements are finalized first: sqlite3_close_v2 would otherwise keep the connection
// alive as a zombie until they were.
void Database::close() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    if (connection_) sqlite3_close_v2(connection_);
    connection_ = nullptr;
}

std::string Database::errorMessage() const { return connectionError(connection_); }

bool Database::open() {
    // The file holds the protected values and the session token: root's and
    // the product group's only (see platform/ProductGroup.h). Set before the
    // open and never while it is open: closing any descriptor of ours on these
    // files would drop the connection's locks (see DatabaseFiles.h).
    std::string error;
    sqlite3* connection =
        openDatabaseFile(file_, SQLITE_OPEN_FULLMUTEX, error, [this] { restrictDatabaseFiles(file_, protection_.group); });
    if (!connection) {
        QLOG_CRITICAL << safeFormat("[DB] Cannot open database: {}", error);
        return false;
    }
    // A positive timeout makes SQLite retry a locked file for that many milliseconds before
    // returning SQLITE_BUSY.
    if (busyTimeout_.count() > 0) sqlite3_busy_timeout(connection, static_cast<int>(busyTimeout_.count()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Published under mutex_, so any thread that later takes the lock sees the connection.
        connection_ = connection;
    }
    char* err = nullptr;
    // A failed switch to WAL is logged but does not fail the open; the file keeps its current
    // journal mode.
    if (sqlite3_exec(connection_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &err) != SQLITE_OK) {
        QLOG_CRITICAL << safeFormat("[DB] Failed to set WAL mode: {}", err ? err : "unknown error");
    } else {
        QLOG_INFO << "[DB] WAL mode enabled successfully";
    }
    sqlite3_free(err);
    err = nullptr;
    // Commits without a sync each: durable when the program ends, killed or
    // not; the WAL is synced at its checkpoints, so a power loss leaves the
    // file consistent.
    if (sqlite3_exec(connection_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, &err) != SQLITE_OK)
        QLOG_CRITICAL << safeFormat("[DB] Failed to set synchronous=NORMAL: {}", err ? err : "unknown error");
    sqlite3_free(err);
    QLOG_INFO << "[DB] Database opened successfully";
    // Tables come before loadClientValues, whose SELECT needs client_info; a failure here fails
    // open() after the connection is already set.
    if (!createTables()) return false;
    // A failed read (a lock another connection holds) leaves it to the first reader.
    static_cast<void>(loadClientValues());
    return true;
}

bool Database::createTables() {
    struct Table {
        const char* sql;
        const char* failure;
    };
    // Created in this order; the first failure stops the rest.
    static const Table tables[] = {
        {kCreateClientInfo, "[DB] Failed to create client_info table: {}"},
        {kCreateVpnConnections, "[DB] Failed to create vpn_connections table: {}"},
        {kCreateWebCache, "[DB] Failed to create web_cache table: {}"},
        {kCreateClientCache, "[DB] Failed to create client_cache table: {}"},
    };
    for (const auto& t : tables) {
        std::string error;
        int32_t rc;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rc = runStatement(connection_, t.sql, {}, &error);
        }
        if (!succeeded(rc)) {
            QLOG_CRITICAL << safeFormat(t.failure, error);
            return false;
        }
    }
    QLOG_INFO << "[DB] Tables created successfully";
    return true;
}

DbStatus Database::prepare(sqlite3* connection, const std::string& sql, const std::vector<std::any>& params,
                           PreparedStatement& statement) {
    // Cleared first, so on any failure the caller holds no statement.
    statement.reset();
    if (!connection) return DbStatus::failure(SQLITE_CANTOPEN, kNotOpen);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    // Wrapped at once, so the raw statement is finalized on every early return below.
    PreparedStatement prepared(raw);
    if (rc != SQLITE_OK) return DbStatus::failure(rc, connectionError(connection));
    // SQL that holds only whitespace or comments prepares with SQLITE_OK but yields a null
    // statement.
    if (!prepared) return DbStatus::failure(SQLITE_MISUSE, "no statement in the SQL text");
    try {
        // Parameters bind to 1-based positions in the order of `params`.
        for (size_t i = 0; i < params.size(); ++i) bindParameter(prepared.get(), static_cast<int>(i + 1), params[i]);
    } catch (const std::exception& e) {
        return DbStatus::failure(SQLITE_MISUSE, e.what());
    }
    statement = std::move(prepared);
    return {};
}

int32_t Database::execute(sqlite3* connection, std::mutex& mutex, const std::string& sql,
                          const std::vector<std::any>& params) {
    std::lock_guard<std::mutex> lock(mutex);
    return runStatement(connection, sql, params, nullptr);
}

// Only the result code reaches the caller; no error text is kept.
int32_t Database::execute(const std::string& sql, const std::vector<std::any>& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    return runStatement(connection_, sql, params, nullptr);
}

// The caller holds mutex_, which is the only guard on statements_ and on the shared statement.
DbStatus Database::borrow(const std::string& sql, const std::vector<std::any>& params, BorrowedStatement& statement) {
    statement.reset();
    if (!connection_) return DbStatus::failure(SQLITE_CANTOPEN, kNotOpen);
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* raw = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused many times.
        int rc = sqlite3_prepare_v3(connection_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return DbStatus::failure(rc, connectionError(connection_));
        }
        if (!raw) return DbStatus::failure(SQLITE_MISUSE, "no statement in the SQL text");
        // Keyed by SQL text, so each distinct string is prepared once per connection and kept
        // until close().
        it = statements_.emplace(sql, raw).first;
    }
    // Every borrower of the same SQL text gets the same cached statement, so callers hold mutex_
    // from borrow until they are done with it.
    BorrowedStatement borrowed(it->second);
    try {
        // Binding on a reused statement overwrites the earlier values at the same positions.
        for (size_t i = 0; i < params.size(); ++i) bindParameter(borrowed.get(), static_cast<int>(i + 1), params[i]);
    } catch (const std::exception& e) {
        return DbStatus::failure(SQLITE_MISUSE, e.what());
    }
    statement = std::move(borrowed);
    return {};
}

// Step once with the kept statement; the caller holds the mutex. `changed`
// gets the rows the statement changed.
int32_t Database::runKept(const std::string& sql, const std::vector<std::any>& params, std::string* error,
                          int* changed) {
    BorrowedStatement statement;
    DbStatus prepared = borrow(sql, params, statement);
    if (!prepared.ok()) {
        if (error) *error = prepared.message;
        return prepared.code;
    }
    int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW && error) *error = connectionError(connection_);
    // sqlite3_changes counts the rows of the last completed INSERT, UPDATE or DELETE. For
    // kReplaceClientId on an empty table it is 0.
    if (changed) *changed = rc == SQLITE_DONE ? sqlite3_changes(connection_) : 0;
    return rc;
}

void Database::bindParameter(sqlite3_stmt* statement, int index, const std::any& value) {
    static const uint8_t noBytes = 0;  // a non-null pointer keeps an empty blob from binding as NULL
    int rc;
    const auto& type = value.type();
    // std::any_cast matches only the exact stored type, so an unsigned or int8_t value falls
    // through to the throw below. int64_t is long or long long, depending on the platform, and
    // both are handled.
    if (type == typeid(std::nullopt_t)) {
        rc = sqlite3_bind_null(statement, index);
    } else if (auto* oi = std::any_cast<std::optional<int64_t>>(&value)) {
        // An empty optional binds NULL.
        rc = *oi ? sqlite3_bind_int64(statement, index, **oi) : sqlite3_bind_null(statement, index);
    } else if (auto* i = std::any_cast<int>(&value)) {
        rc = sqlite3_bind_int(statement, index, *i);
    } else if (auto* s = std::any_cast<short>(&value)) {
        rc = sqlite3_bind_int(statement, index, *s);
    } else if (auto* l = std::any_cast<long>(&value)) {  // int64_t here; a 32-bit long fits as well
        rc = sqlite3_bind_int64(statement, index, *l);
    } else if (auto* ll = std::any_cast<long long>(&value)) {
        rc = sqlite3_bind_int64(statement, index, *ll);
    } else if (auto* d = std::any_cast<double>(&value)) {
        rc = sqlite3_bind_double(statement, index, *d);
    } else if (auto* cs = std::any_cast<const char*>(&value)) {
        rc = *cs ? sqlite3_bind_text(statement, index, *cs, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(statement, index);
    } else if (auto* ms = std::any_cast<char*>(&value)) {
        rc = *ms ? sqlite3_bind_text(statement, index, *ms, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(statement, index);
    } else if (auto* str = std::any_cast<std::string>(&value)) {
        // Bound with its size, so embedded NUL bytes are kept. SQLITE_TRANSIENT makes SQLite copy
        // the bytes before the call returns.
        rc = sqlite3_bind_text64(statement, index, str->data(), str->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::any_cast<bool>(&value)) {
        rc = sqlite3_bind_int(statement, index, *b ? 1 : 0);
    } else if (auto* bytes = std::any_cast<std::vector<uint8_t>>(&value)) {
        rc = sqlite3_bind_blob64(statement, index, bytes->empty() ? &noBytes : bytes->data(), bytes->size(),
                                 SQLITE_TRANSIENT);
    } else {
        throw std::invalid_argument("Unsupported parameter type");
    }
    // A value that cannot be bound (too many parameters, too large) must not
    // leave the statement to run with NULL in its place.
    if (rc != SQLITE_OK) throw std::runtime_error(safeFormat("Cannot bind parameter {}: {}", index, sqlite3_errstr(rc)));
}

// One write with a cached statement under mutex_; `failure` formats SQLite's message.
bool Database::runWrite(const std::string& sql, const std::vector<std::any>& params, const char* failure) {
    std::string error;
    int32_t rc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rc = runKept(sql, params, &error, nullptr);
    }
    if (succeeded(rc)) return true;
    QLOG_CRITICAL << safeFormat(failure, error);
    return false;
}

bool Database::insertClientId(const std::string& clientId) {
    std::vector<uint8_t> blob;
    // protect returns 0 on success, and the stored value is the protected blob, not the plain id.
    if (protection_.protect(clientId, blob) != 0) {
        QLOG_CRITICAL << "[DB] Failed to encrypt client ID";
        return false;
    }
    if (!runWrite(kInsertClientId, {blob}, "[DB] Failed to save client ID: {}")) return false;
    // The first row may be this one, with its default mode and language.
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        // Cleared so that loadClientValues rereads the file rather than keeping the values of an
        // earlier first row, or none.
        values_.reset();
    }
    // A failed reload leaves values_ empty, and the next clientValue then reads the file itself.
    static_cast<void>(loadClientValues());
    QLOG_INFO << "[DB] Client ID saved and encrypted";
    return true;
}

bool Database::replaceClientId(const std::string& clientId) {
    std::vector<uint8_t> blob;
    if (protection_.protect(clientId, blob) != 0) {
        QLOG_CRITICAL << "[DB] Failed to encrypt client ID";
        return false;
    }
    std::string error;
    int32_t rc;
    int changed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rc = runKept(kReplaceClientId, {blob}, &error, &changed);
    }
    if (!succeeded(rc)) {
        QLOG_CRITICAL << safeFormat("[DB] Failed to save client ID: {}", error);
        return false;
    }
    // With no client_info row the update changed nothing, so the id is inserted instead; with
    // several rows, the one with the lowest id gets the new value.
    if (changed == 0) return insertClientId(clientId);
    QLOG_INFO << "[DB] Client ID replaced and encrypted";
    return true;
}

std::optional<ClientCredentials> Database::getClientInfo() {
    ClientCredentialsRowMapper mapper(protection_);
    // A failed read throws DatabaseError; an empty table returns nullopt.
    auto rows = rowsOrThrow(query(kSelectClientInfo, mapper), "[DB] Failed to read client info: {}");
    if (rows.empty()) {
        QLOG_INFO << "[DB] No client info found in database";
        return std::nullopt;
    }
    if (!rows.front().clientIdReadable) {
        QLOG_WARNING << "[DB] Client info found, but its client ID cannot be decrypted on this machine";
        // Returned anyway, with clientIdReadable false, so a caller can tell a foreign or stale
        // row from no row at all.
        return rows.front();
    }
    QLOG_INFO << "[DB] Client info found and decrypted";
    return rows.front();
}

bool Database::saveVpnConnection(const VpnConnection& connection) {
    std::vector<uint8_t> blob;
    if (protection_.protect(connection.encryptInfo, blob) != 0) {
        QLOG_CRITICAL << "[DB] Failed to encrypt encryptInfo";
        return false;
    }
    // createTime is passed as int64_t so that it binds as a 64-bit integer.
    if (!runWrite(kSaveVpnConnection, {connection.vpnId, blob, connection.deviceMac, int64_t{connection.createTime}},
                  "[DB] Failed to save VPN connection: {}"))
        return false;
    QLOG_INFO << safeFormat("[DB] VPN connection saved: {}", connection.vpnId);
    return true;
}

bool Database::updateEncryptInfo(const VpnConnection& connection) {
    std::vector<uint8_t> blob;
    if (protection_.protect(connection.encryptInfo, blob) != 0) {
        QLOG_CRITICAL << "[DB] Failed to encrypt encryptInfo";
        return false;
    }
    // An unknown vpnId updates no row, and the call still returns true.
    if (!runWrite(kUpdateEncryptInfo, {blob, connection.vpnId}, "[DB] Failed to update VPN connection: {}"))
        return false;
    QLOG_INFO << safeFormat("[DB] VPN connection updated: {}", connection.vpnId);
    return true;
}

std::optional<VpnConnection> Database::findVpnConnectionByVpnId(const std::string& vpnId) {
    VpnConnectionRowMapper mapper(protection_);
    auto rows = rowsOrThrow(query(kFindByVpnId, mapper, {vpnId}), "[DB] Failed to find VPN connection: {}");
    if (rows.empty()) {
        QLOG_INFO << safeFormat("[DB] No VPN connection found for vpnId: {}", vpnId);
        return std::nullopt;
    }
    QLOG_INFO << safeFormat("[DB] VPN connection found by vpnId: {}", vpnId);
    return rows.front();
}

std::optional<VpnConnection> Database::findVpnConnectionByDeviceMac(const std::string& deviceMac) {
    VpnConnectionRowMapper mapper(protection_);
    auto rows = rowsOrThrow(query(kFindByDeviceMac, mapper, {deviceMac}), "[DB] Failed to find VPN connection: {}");
    if (rows.empty()) {
        QLOG_INFO << safeFormat("[DB] No VPN connection found for deviceMac: {}", deviceMac);
        return std::nullopt;
    }
    QLOG_INFO << safeFormat("[DB] VPN connection found by deviceMac: {}", deviceMac);
    return rows.front();
}

bool Database::deleteVpnConnection(const std::string& vpnId) {
    // Deleting an id that is not there still returns true.
    if (!runWrite(kDeleteVpnConnection, {vpnId}, "[DB] Failed to delete VPN connection: {}")) return false;
    QLOG_INFO << safeFormat("[DB] VPN connection deleted: {}", vpnId);
    return true;
}

// Writes one value of the first client_info row unless memory already holds
// it; memory follows once the file has it.
bool Database::setOutboundMode(const std::string& mode) {
    if (!setClientValue(true, mode, kSetOutboundMode, "[DB] Failed to set outbound mode: {}")) return false;
    QLOG_INFO << safeFormat("[DB] Outbound mode set: {}", mode);
    return true;
}

bool Database::setLanguage(const std::string& language) {
    if (!setClientValue(false, language, kSetLanguage, "[DB] Failed to set language: {}")) return false;
    QLOG_INFO << safeFormat("[DB] Language set: {}", language);
    return true;
}

bool Database::setClientValue(bool outbound, const std::string& value, const char* sql, const char* failure) {
    std::string error;
    int32_t rc;
    int changed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        {
            std::lock_guard<std::mutex> values(valuesMutex_);
            // A repeated setLanguage("en_US") after the value is loaded returns true here without
            // touching the file.
            if (values_ && (outbound ? values_->outboundMode : values_->language) == value) return true;
        }
        // Runs under the same mutex_ hold as the comparison above, so no other setter can change
        // the row between the compare and the write.
        rc = runKept(sql, {value}, &error, &changed);
        // No row: nothing was stored, and memory says so already.
        if (succeeded(rc) && changed > 0) {
            std::lock_guard<std::mutex> values(valuesMutex_);
            if (values_) (outbound ? values_->outboundMode : values_->language) = value;
        }
    }
    // An empty client_info table also ends here with true: the update succeeded and changed
    // nothing.
    if (succeeded(rc)) return true;
    QLOG_CRITICAL << safeFormat(failure, error);
    return false;
}

DbStatus Database::loadClientValues() {
    // mutex_ is held across the borrow, the step and the store into values_, so a setter cannot
    // write between this read and the update of memory.
    std::lock_guard<std::mutex> lock(mutex_);
    BorrowedStatement statement;
    if (DbStatus s = borrow(kGetClientValues, {}, statement); !s.ok()) return s;
    ClientValues loaded;
    int rc = sqlite3_step(statement.get());
    // Without a row (SQLITE_DONE), and for a NULL column, the field stays unset, so the getters
    // return nullopt.
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(statement.get(), 0) != SQLITE_NULL) loaded.outboundMode = textColumn(statement.get(), 0);
        if (sqlite3_column_type(statement.get(), 1) != SQLITE_NULL) loaded.language = textColumn(statement.get(), 1);
    } else if (rc != SQLITE_DONE) {
        return DbStatus::failure(rc, connectionError(connection_));
    }
    std::lock_guard<std::mutex> values(valuesMutex_);
    values_ = std::move(loaded);
    return {};
}

bool Database::clientValuesLoaded() const {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    return values_.has_value();
}

// Memory is tried first. Only when nothing is loaded is the file read, and a failed read throws
// DatabaseError.
std::optional<std::string> Database::clientValue(bool outbound) {
    {
        std::lock_guard<std::mutex> lock(valuesMutex_);
        if (values_) return outbound ? values_->outboundMode : values_->language;
    }
    if (DbStatus s = loadClientValues(); !s.ok()) {
        QLOG_CRITICAL << safeFormat(outbound ? "[DB] Failed to read outbound mode: {}" : "[DB] Failed to read language: {}",
                                    s.message);
        throw DatabaseError(std::move(s));
    }
    std::lock_guard<std::mutex> lock(valuesMutex_);
    // A successful loadClientValues has just set values_, so it is present here.
    return outbound ? values_->outboundMode : values_->language;
}

std::optional<std::string> Database::getOutboundMode() {
    auto mode = clientValue(true);
    if (mode) {
        QLOG_DEBUG << safeFormat("[DB] Outbound mode retrieved: {}", *mode);
    } else {
        QLOG_INFO << "[DB] No outbound mode found, using default";
    }
    return mode;
}

std::optional<std::string> Database::getLanguage() {
    auto language = clientValue(false);
    if (language) QLOG_DEBUG << safeFormat("[DB] Language retrieved: {}", *language);
    return language;
}

// The cache operations have no enclosing transaction: a failed entry leaves
// the earlier ones saved.
int32_t Database::saveCache(const char* sql, std::vector<CacheEntry>& entries, bool vacuum) {
    std::lock_guard<std::mutex> lock(mutex_);
    BorrowedStatement statement;
    // Return codes: -1 when no statement can be had, -2 when a bind or step fails (earlier entries
    // stay saved), -3 when VACUUM fails, and 0 when every entry was handled.
    if (!borrow(sql, {}, statement).ok()) return -1;
    static const char noBytes = 0;
    for (const auto& entry : entries) {
        std::string value = entry.value;
        bool isProtected = false;
        // An unset needEncryption counts as false: the value is stored as given, with is_encrypted
        // 0.
        if (entry.needEncryption.value_or(false)) {
            std::vector<uint8_t> blob;
            if (protection_.protect(value, blob) != 0) continue;  // skipped, as with a failed protection
            // The protected bytes travel in a std::string so that both kinds of value bind the
            // same way, as a blob.
            value.assign(blob.begin(), blob.end());
            isProtected = true;
        }
        bool bound = sqlite3_bind_text64(statement.get(), 1, entry.key.data(), entry.key.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8) == SQLITE_OK &&
                     sqlite3_bind_blob64(statement.get(), 2, value.empty() ? &noBytes : value.data(), value.size(),
                                         SQLITE_TRANSIENT) == SQLITE_OK &&
                     sqlite3_bind_int(statement.get(), 3, isProtected ? 1 : 0) == SQLITE_OK;
        if (!bound || sqlite3_step(statement.get()) != SQLITE_DONE) return -2;
        // Reset before the next entry so the statement can step again; the three binds of the next
        // entry overwrite the old values.
        sqlite3_reset(statement.get());
    }
    // Released before VACUUM runs, because VACUUM fails while another statement on the connection
    // is still running.
    statement.reset();
    if (vacuum && sqlite3_exec(connection_, "VACUUM;", nullptr, nullptr, nullptr) != SQLITE_OK) return -3;
    return 0;
}

// Reads take the database mutex, so that a failure names SQLite's message of
// this read.
std::vector<CacheEntry> Database::getCache(const char* sql, const std::vector<std::string>& keys) {
    std::vector<CacheEntry> result;
    DbStatus status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = readCacheLocked(sql, keys, result);
    }
    if (!status.ok()) {
        QLOG_CRITICAL << safeFormat("[DB] Failed to read cache: {}", status.message);
        throw DatabaseError(std::move(status));
    }
    return result;
}

// The caller holds mutex_. Keys are looked up one at a time with the same statement. A missing
// key, or one whose protected value cannot be unprotected, is left out, so the result can be
// shorter than `keys` and must be matched by key, not by position.
DbStatus Database::readCacheLocked(const char* sql, const std::vector<std::string>& keys, std::vector<CacheEntry>& out) {
    BorrowedStatement statement;
    if (DbStatus prepared = borrow(sql, {}, statement); !prepared.ok()) return prepared;
    for (const auto& key : keys) {
        int rc = sqlite3_bind_text64(statement.get(), 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (rc != SQLITE_OK) return DbStatus::failure(rc, connectionError(connection_));
        rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW) {
            const void* data = sqlite3_column_blob(statement.get(), 0);
            int size = sqlite3_column_bytes(statement.get(), 0);
            // A NULL or empty blob reads as "".
            std::string value = data && size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
            bool available = true;
            if (sqlite3_column_int(statement.get(), 1) != 0) {
                auto plain = protection_.unprotect(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
                available = plain.has_value();
                if (plain) value = std::move(*plain);
            }
            if (available) out.push_back(CacheEntry{key, std::move(value), std::nullopt});
        } else if (rc != SQLITE_DONE) {
            // A step failure discards the entries gathered so far.
            out.clear();
            return DbStatus::failure(rc, connectionError(connection_));
        }
        sqlite3_reset(statement.get());
    }
    return {};
}

// Client cache saves vacuum the file afterwards; web cache saves do not.
int32_t Database::saveClientCache(std::vector<CacheEntry> entries) { return saveCache(kSaveClientCache, entries, true); }

std::vector<CacheEntry> Database::getClientCache(std::vector<std::string> keys) {
    return getCache(kGetClientCache, keys);
}

int32_t Database::saveWebCache(std::vector<CacheEntry> entries) { return saveCache(kSaveWebCache, entries, false); }

std::vector<CacheEntry> Database::getWebCache(std::vector<std::string> keys) { return getCache(kGetWebCache, keys); }
