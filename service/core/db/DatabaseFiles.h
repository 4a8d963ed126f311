#pragma once
// Opening the service's SQLite files: the client database and the analytics
// queue. A file SQLite reports as not a database or malformed does not stop
// every later start: it is moved aside (kept for recovery, never deleted) and
// a new database takes its place. A file that cannot be opened at all (a
// folder, no permission) is an open failure as before.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Why the database behind `connection` is damaged ("file is not a database",
// "database disk image is malformed", or quick_check's first finding); nullopt
// when it reads well or fails for another reason (locked, I/O, permission).
std::optional<std::string> databaseDamage(sqlite3* connection);

// Renames `file` to "<file>.corrupt-<local time %Y%m%d-%H%M%S>" (a number is
// added when that name is taken, nothing is replaced); its -wal, -shm and
// -journal files go along under the new name. Returns the new path, or nullopt
// with the reason in `error`.
std::optional<std::filesystem::path> moveDatabaseAside(
    const std::filesystem::path& file, std::string& error,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Opens (creating when missing) `file` read-write with `extraFlags`. `prepare`
// (may be empty) runs before each open attempt, e.g. to create the file with
// its mode. A damaged file is moved aside with the CRITICAL line
//   "[DB] Database <file> is damaged (<why>); moved aside to <path>, starting a new one"
// and a new file is opened. nullptr on failure, with the reason in `error`.
sqlite3* openDatabaseFile(const std::filesystem::path& file, int extraFlags, std::string& error,
                          const std::function<void()>& prepare = {});

// Gives the database file and the side files that exist (-wal, -shm) the
// secret mode of the product group `group` (see platform/ProductGroup.h). Creates
// `file` first when it is missing, so SQLite never makes it under the umask;
// side files SQLite makes later take this file's owner and mode.
// Only before this process opens the database: it opens and closes each file,
// and a close drops every POSIX lock the process holds on that file, so a
// reader in another process would rebuild the -shm under the open mapping.
void restrictDatabaseFiles(const std::filesystem::path& file, const std::string& group);
