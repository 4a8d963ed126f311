/*
 * Finds or makes this machine's client id and keeps it in the database. If the stored id cannot be
 * read, the result is DB_OPERATION_FAILED and no new id is made. If there is no row, a new id is
 * inserted; if the stored id cannot be unprotected, a new id replaces it. A new id is the
 * uppercase hex of the first 16 bytes of SHA-256 over the machine facts followed by the current
 * Unix milliseconds.
 */
#include "service/core/identity/AuthInitService.h"

#include <cctype>
#include <chrono>

#include "common/Crypto.h"
#include "common/SafeFormat.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"

AuthInitService::AuthInitService(Database& db, platform::MachineFactSources sources)
    : db_(db), sources_(std::move(sources)) {
    QLOG_INFO << "[VPN] AuthInitService initialized";
}

// Exceptions are logged and end as nullopt, so to this caller an unreadable id and a missing row
// look the same.
std::optional<std::string> AuthInitService::loadClientId() {
    bool unreadable = false;
    try {
        return loadClientId(unreadable);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in loadClientId: {}", e.what());
        return std::nullopt;
    }
}

// A failed read throws: it is no reason to make a new identity.
std::optional<std::string> AuthInitService::loadClientId(bool& unreadable) {
    // Reset first, so a missing row always reports false.
    unreadable = false;
    auto row = db_.getClientInfo();
    if (!row) return std::nullopt;
    // The row exists but its id does not read, so the caller must replace that row rather than
    // insert a second one.
    if (!row->clientIdReadable) {
        unreadable = true;
        return std::nullopt;
    }
    return row->clientId;
}

bool AuthInitService::saveClientId(const std::string& clientId) {
    try {
        return db_.insertClientId(clientId);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in saveClientId: {}", e.what());
        return false;
    }
}

OperationResponse<std::string> AuthInitService::getOrGenerateClientId() {
    try {
        bool unreadable = false;
        try {
            // Only DatabaseError is caught here; any other exception reaches the outer catch and
            // yields SYSTEM_INTERNAL_ERROR.
            if (auto stored = loadClientId(unreadable)) return makeSuccessResponse(*stored);
        } catch (const DatabaseError& e) {
            QLOG_CRITICAL << safeFormat("[VPN] Cannot read the stored clientId: {}", e.what());
            return OperationResponse<std::string>(ErrorCode::DB_OPERATION_FAILED);
        }
        // An id that cannot be unprotected is no id: a new one takes its row.
        if (unreadable)
            QLOG_WARNING << "[VPN] Stored clientId cannot be decrypted (machine key missing, damaged or replaced); "
                            "generating a new one";
        std::string id = generateClientId(sources_);
        bool saved = false;
        try {
            // Replace when a row already holds the unreadable id, insert when there is none; an
            // exception from either counts as not saved.
            saved = unreadable ? db_.replaceClientId(id) : saveClientId(id);
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[VPN] Exception in saveClientId: {}", e.what());
        }
        // An id that was not saved is never returned.
        if (!saved) return OperationResponse<std::string>(ErrorCode::DB_OPERATION_FAILED);
        QLOG_INFO << "[VPN] Generated new clientId";
        return makeSuccessResponse(id);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getOrGenerateClientId: {}", e.what());
        return OperationResponse<std::string>(ErrorCode::SYSTEM_INTERNAL_ERROR);
    }
}

std::string sha256Hex(const std::string& text) {
    auto digest = crypto::sha256(text);
    // A failed hash or one shorter than 16 bytes gives an empty string, and so an empty client id.
    if (!digest || digest->size() < 16) return {};
    return crypto::hex(std::string_view(*digest).substr(0, 16));
}

std::string clientIdFrom(const std::string& machineInfo, uint64_t unixMillis) {
    std::string id = sha256Hex(machineInfo + std::to_string(unixMillis));
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

std::string generateClientId(const platform::MachineFactSources& sources) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // A clock before the epoch is clamped to 0; for machine info "AB" at 5 ms the hash input is
    // "AB5".
    return clientIdFrom(getMachineInfo(sources), static_cast<uint64_t>(millis < 0 ? 0 : millis));
}

std::string getMachineInfo(const platform::MachineFactSources& sources) {
    std::string info;
    // Facts are joined with no separator, in the order hardwareFacts returns them.
    for (const auto& fact : platform::hardwareFacts(sources)) info += fact;
    if (!info.empty()) return info;
    // The host name, and after it the fixed name, is used only when the facts joined together are
    // empty.
    if (auto name = platform::hostName(sources)) return *name;
    return "DEFAULT_MACHINE";
}
