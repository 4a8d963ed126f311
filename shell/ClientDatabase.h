#pragma once
// The desktop program's read-only view of the service's client database
// "vpn_client.db": the client-cache rows it needs at start (the session token),
// with protected values unprotected as the service protected them.
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/CacheEntry.h"
#include "common/ProtectedValue.h"

class ClientLogger;
class ProgramSettings;

namespace desktop {

inline constexpr const char* kClientDatabaseFile = "vpn_client.db";
// The client-cache key of the session token the service writes.
inline constexpr const char* kSessionTokenKey = "frontend_context";

// One connection to a client database, opened read-only in serialized mode
// with a busy time-out of 5000 ms; never creates the file. A failed open keeps
// no connection: the next query opens again, so a database the service creates
// later is read then. The connection closes with the object. Protected values
// are unprotected with `protection` (the program's). Failures go to `log`.
class ClientDatabase {
public:
    ClientDatabase(std::filesystem::path file, StorageProtection protection, ClientLogger& log);
    ~ClientDatabase();
    ClientDatabase(const ClientDatabase&) = delete;
    ClientDatabase& operator=(const ClientDatabase&) = delete;

    // One entry per key found in client_cache, in the order given; missing keys
    // are left out. A protected value that cannot be unprotected comes back
    // empty (and is logged). Opens the connection first when there is none.
    [[nodiscard]] std::vector<CacheEntry> queryClientCache(const std::vector<std::string>& keys);

private:
    [[nodiscard]] bool openLocked();

    std::filesystem::path file_;
    const StorageProtection protection_;
    ClientLogger& log_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// A stored client-cache value in plain form: `length` bytes of `data` as they
// are when `encrypted` is 0, otherwise unprotected with `protection`. Empty for
// no data, and (logged to `log`) when unprotecting fails.
std::string unprotectLocalMachine(const void* data, int length, int encrypted, const StorageProtection& protection,
                                  ClientLogger& log);

// When a file that holds or unlocks the session token (the client database in
// `programFolder`, the settings file of `settings`, the machine key) exists
// but this user may not read it: a message for the user naming the group whose
// members may. nullopt when every one that exists is readable.
std::optional<std::string> unreadableSecretsMessage(const std::filesystem::path& programFolder,
                                                    ProgramSettings& settings);

}  // namespace desktop
