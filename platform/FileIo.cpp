/*
 * POSIX file helpers: a full-write loop, two whole-file readers, atomic replacement through a
 * temporary file, and recursive folder creation. writeFileAtomic and replaceFile share
 * replaceThroughTemporary. They differ only in whether it syncs the data and the folder, and in
 * whether a hook runs before the rename.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A short write moves the pointer forward and retries with the rest. EINTR retries the
        // same call. A return of 0 or any other error gives false, so the loop cannot spin.
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    // The size only reserves memory. Reading goes on until end of file, so a file that reports
    // size 0 or grows meanwhile is still read fully.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> readOwnFile(const std::filesystem::path& file, std::size_t maxBytes, bool followLink) {
    // O_NONBLOCK keeps open from hanging on a FIFO, and O_NOCTTY stops it taking a terminal; such
    // files are then refused by S_ISREG. O_NOFOLLOW makes open fail when the last component is a
    // link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string out;
    // This rejects a file already too large before any read; the loop checks again because the
    // file may grow after fstat.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              static_cast<std::size_t>(st.st_size) <= maxBytes;
    char buf[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // Reading stops as soon as more than maxBytes have arrived, holding at most one buffer
        // beyond the limit.
        ok = out.size() <= maxBytes;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

namespace {

// A temporary file beside `file`, written, renamed over it; synced to the disk
// (content, then the folder's entry) when `durable`.
bool replaceThroughTemporary(const std::filesystem::path& file, std::string_view data, mode_t mode,
                             const std::function<bool(const std::filesystem::path&)>& beforeRename, bool durable) {
    std::filesystem::path folder = file.parent_path();
    // The leading '.' hides the temporary file. Keeping it in the same folder keeps rename within
    // one file system, where it replaces the target in one step. mkostemp fills in the six X's.
    std::string tmpl = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // fchmod sets `mode` exactly, because the umask does not apply to it, whatever mode mkostemp
    // created the file with.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data.data(), data.size()) && (!durable || ::fsync(fd) == 0);
    // close is checked too and runs even after a failed write, so the descriptor is released on
    // every path.
    ok = (::close(fd) == 0) && ok;
    // The hook sees the finished, closed file under its temporary name before it becomes visible
    // under the final name.
    ok = ok && (!beforeRename || beforeRename(tmpl));
    ok = ok && ::rename(tmpl.c_str(), file.c_str()) == 0;
    // The target is untouched here because the rename did not happen; only the temporary file is
    // removed.
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    if (!durable) return true;
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

bool writeFileAtomic(const std::filesystem::path& file, std::string_view data, mode_t mode,
                     const std::function<bool(const std::filesystem::path&)>& beforeRename) {
    return replaceThroughTemporary(file, data, mode, beforeRename, true);
}

bool replaceFile(const std::filesystem::path& file, std::string_view data, mode_t mode) {
    return replaceThroughTemporary(file, data, mode, {}, false);
}

bool makeFolders(const std::filesystem::path& dir) {
    // Recursion ends at an empty parent, which relative paths reach.
    if (dir.empty()) return true;
    struct stat st{};
    // An existing entry that is not a folder, at any level, fails.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makeFolders(dir.parent_path())) return false;
    // EEXIST means another process made the entry between stat and mkdir; it counts as success,
    // and chmod is skipped.
    if (::mkdir(dir.c_str(), 0755) != 0) return errno == EEXIST;
    ::chmod(dir.c_str(), 0755);
    return true;
}

}  // namespace platform
