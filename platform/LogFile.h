#pragma once
// The file under each of the programs' logs (the service's, the desktop
// program's, the peer agent's): appended to with whole writes, counting what
// it holds, so that its owner starts the next file (opens another path, or the
// same one after moving it away) once full() says so. The owner names its
// files, keeps its old ones and serialises its calls; fd() alone may be read
// from any thread or a signal handler.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A logs folder held by its descriptor: opened once, and refused when a link
// stands in its place, so that whatever later takes its name (a link to
// another folder) is neither written to nor cleaned up. The files of the log
// are then made, moved and removed relative to it, never by a path.
class LogFolder {
public:
    struct Entry {
        enum class Kind { File, Folder, Link, Other };
        std::string name;
        Kind kind = Kind::Other;
        int64_t bytes = 0;  // a file's size; a folder's files (links not followed); 0 otherwise
        timespec modified{};
        mode_t mode = 0;
    };

    LogFolder() = default;
    ~LogFolder();
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    // Makes `path` with its missing parents when it is missing, then opens it;
    // a link at `path` itself is not followed (ELOOP). False, errno set, with
    // none open; `made` tells whether the folder could be made.
    [[nodiscard]] bool open(const std::filesystem::path& path, bool* made = nullptr);
    void close();
    bool isOpen() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }

    // Every entry but "." and ".."; false, errno set, when it cannot be read.
    [[nodiscard]] bool list(std::vector<Entry>& entries) const;
    // The entry `name` as itself (a link not followed); false, errno set, when there is none.
    [[nodiscard]] bool stat(const std::string& name, struct stat& st) const;
    // Renames `from` to `to`, never replacing an entry named `to` (EEXIST).
    [[nodiscard]] bool rename(const std::string& from, const std::string& to) const;
    // Removes `name`: a folder with all it holds, a link as a link (its target
    // untouched), a file emptied first when it has no other name, so that a
    // reader holding it open keeps none of its blocks. True when nothing of it
    // is left (also when there was none); false, errno set, at a failure.
    [[nodiscard]] bool remove(const std::string& name) const;

private:
    int fd_ = -1;
};

class LogFile {
public:
    enum class Open {
        Append,       // size() starts at what the file holds
        AppendFresh,  // size() starts at 0 (the file was just moved away, or is reopened under one name)
        Truncate,     // emptied first
    };

    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path` for appending, made with `mode` (less the umask) when
    // missing; the file open before is closed first. False, errno set, when it
    // cannot be opened: then none is open until the next open.
    [[nodiscard]] bool open(const std::filesystem::path& path, mode_t mode, Open how = Open::Append);
    // The same for `name` in `folder`; a link or anything but a regular file
    // at `name` is refused (ELOOP, EINVAL) and never written.
    [[nodiscard]] bool open(const LogFolder& folder, const std::string& name, mode_t mode, Open how = Open::Append);
    void close();
    bool isOpen() const noexcept { return fd() >= 0; }

    // Writes all of `bytes` and counts them, also when the write fails (a full
    // disk: these bytes are lost, the next ones are tried again). True when it
    // was written or no file is open; false, errno set, on a failed write.
    [[nodiscard]] bool write(std::string_view bytes);
    // The descriptor, for the last write from a fatal-signal handler; -1: none.
    int fd() const noexcept { return fd_.load(std::memory_order_acquire); }

    // Bytes in the file as far as this object knows (see Open).
    int64_t size() const noexcept { return size_; }
    // At or past `limit` bytes.
    bool full(int64_t limit) const noexcept { return size_ >= limit; }

    // Exchanges the open files of two owners (a new file opened aside, then
    // put in place only when it opened).
    void swap(LogFile& other) noexcept;

private:
    [[nodiscard]] bool adopt(int fd, Open how);

    std::atomic<int> fd_{-1};
    int64_t size_ = 0;
};

}  // namespace platform
