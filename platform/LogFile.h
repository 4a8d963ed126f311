#pragma once
// The file under each of the programs' logs (the service's, the desktop
// program's, the peer agent's): appended to with whole writes, counting what
// it holds, so that its owner starts the next file (opens another path, or the
// same one after moving it away) once full() says so. The owner names its
// files, keeps its old ones and serialises its calls; fd() alone may be read
// from any thread or a signal handler.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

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
    std::atomic<int> fd_{-1};
    int64_t size_ = 0;
};

}  // namespace platform
