/*
 * Opens the database file and checks it for damage; a damaged file is moved aside, together with
 * its side files, and a new empty one is created in its place. openDatabaseFile drives this: it
 * runs the caller's prepare step, opens the file, asks databaseDamage for a verdict and, on
 * damage, calls moveDatabaseAside before trying once more. restrictDatabaseFiles sets the owner
 * group and mode on the main file and its -wal and -shm files.
 */
#include "service/core/db/DatabaseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/SafeFormat.h"
#include "platform/LocalTime.h"
#include "platform/ProductGroup.h"
#include "service/core/log/Logging.h"

namespace fs = std::filesystem;

namespace {

const char* const kSideFiles[] = {"-wal", "-shm", "-journal"};

// Extended result codes carry the primary code in their low byte, so masking with 0xFF makes every
// variant of NOTADB or CORRUPT count as damage.
bool isDamageCode(int rc) {
    int primary = rc & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

fs::path withSuffix(const fs::path& file, const char* suffix) {
    fs::path p = file;
    p += suffix;
    return p;
}

bool pathExists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> databaseDamage(sqlite3* connection) {
    if (!connection) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    // quick_check(1) stops after the first problem it finds, so it returns at most one row, and
    // that row is "ok" when nothing is wrong.
    int rc = sqlite3_prepare_v2(connection, "PRAGMA quick_check(1)", -1, &statement, nullptr);
    std::optional<std::string> damage;
    if (rc == SQLITE_OK && statement) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            std::string result = text ? reinterpret_cast<const char*>(text) : "";
            // An empty result text still counts as damage, so a fixed message is used because the
            // report must not be empty.
            if (result != "ok") damage = result.empty() ? std::string("integrity check failed") : result;
        } else if (isDamageCode(rc)) {
            damage = sqlite3_errmsg(connection);
        }
    } else if (isDamageCode(rc)) {
        damage = sqlite3_errmsg(connection);
    }
    sqlite3_finalize(statement);
    return damage;
}

std::optional<fs::path> moveDatabaseAside(const fs::path& file, std::string& error,
                                          std::chrono::system_clock::time_point now) {
    // The base name is the file name plus ".corrupt-" and the local time to the second; later
    // candidates append -1 up to -999.
    const std::string base = file.string() + ".corrupt-" + platform::localTimeText(now, "%Y%m%d-%H%M%S");
    for (int n = 0; n < 1000; ++n) {
        fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        bool taken = pathExists(aside);
        // A name counts as taken if it or any of its side-file names already exists, so moved side
        // files never overwrite older ones.
        for (const char* side : kSideFiles) taken = taken || pathExists(withSuffix(aside, side));
        if (taken) continue;
        // link() never replaces: a name taken meanwhile is skipped, not overwritten.
        if (::link(file.c_str(), aside.c_str()) != 0) {
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (::unlink(file.c_str()) != 0) {
            error = std::strerror(errno);
            ::unlink(aside.c_str());
            return std::nullopt;
        }
        // The side files belong to the old content: kept with it, never mixed into the new database.
        for (const char* side : kSideFiles) {
            fs::path from = withSuffix(file, side);
            // A side file that cannot be renamed is deleted, so it can never be paired with the
            // new database.
            if (pathExists(from) && ::rename(from.c_str(), withSuffix(aside, side).c_str()) != 0) ::unlink(from.c_str());
        }
        return aside;
    }
    error = "no free name for the damaged file";
    return std::nullopt;
}

sqlite3* openDatabaseFile(const fs::path& file, int extraFlags, std::string& error,
                          const std::function<void()>& prepare) {
    // Two attempts at most: the second runs after the move, and damage found then is returned as
    // the error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // prepare runs before each open, so it also applies to the new file created after a move.
        if (prepare) prepare();
        sqlite3* connection = nullptr;
        int rc = sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extraFlags,
                                 nullptr);
        if (rc != SQLITE_OK) {
            error = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
            sqlite3_close_v2(connection);
            return nullptr;
        }
        auto damage = databaseDamage(connection);
        if (!damage) return connection;
        if (attempt > 0) {
            sqlite3_close_v2(connection);
            error = *damage;
            return nullptr;
        }
        // Moved while still open: closing may delete a -wal file it finds useless.
        std::string why;
        auto aside = moveDatabaseAside(file, why);
        sqlite3_close_v2(connection);
        if (!aside) {
            QLOG_CRITICAL << safeFormat("[DB] Database {} is damaged ({}) and cannot be moved aside: {}", file.string(),
                                        *damage, why);
            error = *damage;
            return nullptr;
        }
        QLOG_CRITICAL << safeFormat("[DB] Database {} is damaged ({}); moved aside to {}, starting a new one",
                                    file.string(), *damage, aside->string());
    }
    return nullptr;
}

void restrictDatabaseFiles(const fs::path& file, const std::string& group) {
    // Created here rather than by SQLite so that it never exists with a wider
    // mode; SQLite gives the -wal and -shm files this file's mode and owner.
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A valid descriptor means this call created the file; otherwise the file already existed, and
    // it is restricted by its path.
    if (fd >= 0) {
        platform::restrictSecretFile(fd, group);
        ::close(fd);
    } else {
        platform::restrictSecretFile(file, group);
    }
    for (const char* side : {"-wal", "-shm"}) {
        fs::path p = withSuffix(file, side);
        if (pathExists(p)) platform::restrictSecretFile(p, group);
    }
}
