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

namespace desktop {

inline constexpr const char* kClientDatabaseFile = "vpn_client.db";

// One connection to a client database, opened read-only in serialized mode
// with a busy time-out of 5000 ms; never creates the file. A failed open keeps
// no connection: the next query opens again, so a database the service creates
// later is read then.
class ClientDatabase {
public:
    explicit ClientDatabase(std::filesystem::path file);
    ~ClientDatabase();
    ClientDatabase(const ClientDatabase&) = delete;
    ClientDatabase& operator=(const ClientDatabase&) = delete;

    // (Re)opens the connection; false (and logged) when the file cannot be opened.
    bool open();
    // One entry per key found in client_cache, in the order given; missing keys
    // are left out. A protected value that cannot be unprotected comes back
    // empty (and is logged). Opens the connection first when there is none.
    std::vector<CacheEntry> queryClientCache(const std::vector<std::string>& keys);

private:
    bool openLocked();

    std::filesystem::path file_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// The process-wide connection to "vpn_client.db" in the working directory (the
// program folder), closed when the process ends.
ClientDatabase& clientDatabase();
bool openClientDatabase();
std::vector<CacheEntry> queryClientCache(const std::vector<std::string>& keys);

// A stored client-cache value in plain form: `length` bytes of `data` as they
// are when `encrypted` is 0, otherwise unprotected with the storage key of the
// configured base key. Empty for no data, and (logged) when unprotecting fails.
std::string unprotectLocalMachine(const void* data, int length, int encrypted, const StorageProtection& protection);

// When a file that holds or unlocks the session token (the client database in
// `programFolder`, the settings, the machine key) exists but this user may not
// read it: a message for the user naming the group whose members may.
// nullopt when every one that exists is readable.
std::optional<std::string> unreadableSecretsMessage(const std::filesystem::path& programFolder);

}  // namespace desktop
