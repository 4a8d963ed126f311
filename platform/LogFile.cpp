/*
 * LogFolder keeps one folder descriptor and lists, stats, renames and removes entries relative to
 * it, never following links. The helpers namesIn, bytesIn and removeAt/removeContents walk
 * subfolders through descriptors opened with O_NOFOLLOW, down to kMaxDepth. LogFile's two open
 * functions both end in adopt, which sets the byte count for Append. write counts bytes into size_
 * whether or not they land. The descriptor sits in an atomic so that fd() can read it outside the
 * owner's serialised calls.
 */
#include "platform/LogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileIo.h"

namespace platform {
namespace {

// How deep a folder in the logs folder is followed (sizes, removal).
constexpr int kMaxDepth = 64;

// The names in the folder open at `dirFd` but "." and ".."; false, errno set,
// when it cannot be read.
bool namesIn(int dirFd, std::vector<std::string>& names) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
    // the caller's dirFd open. The duplicate shares its read position with dirFd, hence the
    // rewinddir below.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        errno = err;
        return false;
    }
    ::rewinddir(dir);
    // readdir returns null both at the end and on error; clearing errno before each call is what
    // tells the two apart.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0;
}

int openSubfolder(int dirFd, const std::string& name) {
    // A link or non-folder at `name` fails here, even if it replaced a folder after fstatat, so a
    // walk never leaves the tree through a link.
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The bytes of the files in the folder open at `dirFd` and below it.
int64_t bytesIn(int dirFd, int depth) {
    std::vector<std::string> names;
    // Past kMaxDepth the contents count as 0 with no error; list starts the count at depth 1.
    if (depth > kMaxDepth || !namesIn(dirFd, names)) return 0;
    int64_t total = 0;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            total += static_cast<int64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = openSubfolder(dirFd, name);
            if (sub < 0) continue;
            total += bytesIn(sub, depth + 1);
            ::close(sub);
        }
    }
    return total;
}

// A file with no other name is emptied before it goes: its blocks are freed
// now, not once the last reader lets go of it.
void emptyFile(int dirFd, const std::string& name) {
    // O_NONBLOCK and O_NOCTTY keep a fifo or terminal put at `name` from blocking or being taken
    // as the controlling terminal. Only a regular file with exactly one link is truncated, so
    // content shared under another hard link is kept.
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) (void)::ftruncate(fd, 0);
    ::close(fd);
}

// Declared ahead because removeAt and removeContents call each other.
bool removeAt(int dirFd, const std::string& name, int depth);

// Tries every entry even after a failure; returns true only when all are gone, with errno from the
// last failure.
bool removeContents(int dirFd, int depth) {
    std::vector<std::string> names;
    if (!namesIn(dirFd, names)) return false;
    bool removed = true;
    int err = 0;
    for (const auto& name : names) {
        if (removeAt(dirFd, name, depth)) continue;
        removed = false;
        err = errno;
    }
    errno = err;
    return removed;
}

bool removeAt(int dirFd, const std::string& name, int depth) {
    struct stat st {};
    // An entry already gone counts as removed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        // Unlike bytesIn, removal fails with ELOOP at this depth rather than stopping quietly;
        // remove starts at depth 0.
        if (depth >= kMaxDepth) {
            errno = ELOOP;
            return false;
        }
        const int sub = openSubfolder(dirFd, name);
        if (sub < 0) return false;
        const bool emptied = removeContents(sub, depth + 1);
        // Saved across close so the caller sees removeContents's error.
        const int err = errno;
        ::close(sub);
        errno = err;
        if (!emptied) return false;
        // ENOENT means someone else removed the folder meanwhile, which counts as success.
        return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    if (S_ISREG(st.st_mode)) emptyFile(dirFd, name);
    // Links and other non-folders are unlinked as themselves, and a link's target is untouched.
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

// ---- LogFolder ----

LogFolder::~LogFolder() { close(); }

bool LogFolder::open(const std::filesystem::path& path, bool* made) {
    close();
    std::error_code ec;
    // symlink_status counts a dangling link at `path` as existing, so no folder is made through
    // it, and the open below refuses the link. create_directories returning false with no error
    // (the folder appeared meanwhile) is not a failure.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (!exists && !std::filesystem::create_directories(path, ec) && ec) {
        if (made) *made = false;
        errno = ec.value();
        return false;
    }
    // Also true when the folder already existed.
    if (made) *made = true;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // The kernel tells a link at the folder's name as ENOTDIR; said as it is.
    if (fd_ < 0 && errno == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    return fd_ >= 0;
}

void LogFolder::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Appends to `entries` without clearing it. A folder whose descriptor cannot be opened reports 0
// bytes, and any type not matched below stays Other.
bool LogFolder::list(std::vector<Entry>& entries) const {
    std::vector<std::string> names;
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (!namesIn(fd_, names)) return false;
    for (auto& name : names) {
        struct stat st {};
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        Entry entry;
        entry.modified = st.st_mtim;
        entry.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            entry.kind = Entry::Kind::File;
            entry.bytes = static_cast<int64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Entry::Kind::Folder;
            const int sub = openSubfolder(fd_, name);
            if (sub >= 0) {
                entry.bytes = bytesIn(sub, 1);
                ::close(sub);
            }
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = Entry::Kind::Link;
        }
        entry.name = std::move(name);
        entries.push_back(std::move(entry));
    }
    return true;
}

bool LogFolder::stat(const std::string& name, struct stat& st) const {
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool LogFolder::rename(const std::string& from, const std::string& to) const {
    // RENAME_NOREPLACE makes the existence check and the rename one step, failing with EEXIST.
    return ::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool LogFolder::remove(const std::string& name) const {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return removeAt(fd_, name, 0);
}

// ---- LogFile ----

LogFile::~LogFile() { close(); }

// The callers clear errno first, so a failed open that leaves errno 0 is reported as EIO. Only
// Append reads the size; the other modes keep the 0 that open set.
bool LogFile::adopt(int fd, Open how) {
    if (fd < 0) {
        if (errno == 0) errno = EIO;
        return false;
    }
    if (how == Open::Append) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<int64_t>(st.st_size);
    }
    fd_.store(fd, std::memory_order_release);
    return true;
}

// Unlike the folder variant, this follows a link at `path`. O_APPEND puts every write at the
// current end of the file.
bool LogFile::open(const std::filesystem::path& path, mode_t mode, Open how) {
    close();
    size_ = 0;
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (how == Open::Truncate) flags |= O_TRUNC;
    errno = 0;
    return adopt(::open(path.c_str(), flags, mode), how);
}

bool LogFile::open(const LogFolder& folder, const std::string& name, mode_t mode, Open how) {
    close();
    size_ = 0;
    errno = 0;
    // Not blocking on a fifo put in the file's place; then refused as no file.
    int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                      mode);
    // A fifo, device or folder at `name` is closed and refused with EINVAL. A link was already
    // refused by O_NOFOLLOW (ELOOP).
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    // Emptied only once it is known to be a file of its own.
    if (fd >= 0 && how == Open::Truncate && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        fd = -1;
        errno = err;
    }
    return adopt(fd, how);
}

void LogFile::close() {
    // The exchange makes fd() show -1 before the close, and it closes the descriptor once.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool LogFile::write(std::string_view bytes) {
    // Counted before writing, even when no file is open or the write fails, so full() still moves
    // toward rotation. With a limit of 1000 and a size of 990, a failed 20-byte write leaves 1010
    // and full() is true.
    size_ += static_cast<int64_t>(bytes.size());
    int fd = this->fd();
    if (fd < 0) return true;
    errno = 0;
    if (writeAll(fd, bytes)) return true;
    if (errno == 0) errno = EIO;
    return false;
}

void LogFile::swap(LogFile& other) noexcept {
    // The two stores are not atomic as a pair; the owner serialises calls, and a reader of fd()
    // sees either descriptor.
    int fd = fd_.exchange(other.fd_.load());
    other.fd_.store(fd);
    std::swap(size_, other.size_);
}

}  // namespace platform
