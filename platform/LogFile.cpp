#include "platform/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileIo.h"

namespace platform {

LogFile::~LogFile() { close(); }

bool LogFile::open(const std::filesystem::path& path, mode_t mode, Open how) {
    close();
    size_ = 0;
    if (how == Open::Append) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<int64_t>(st.st_size);
    }
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (how == Open::Truncate) flags |= O_TRUNC;
    errno = 0;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        if (errno == 0) errno = EIO;
        return false;
    }
    fd_.store(fd, std::memory_order_release);
    return true;
}

void LogFile::close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool LogFile::write(std::string_view bytes) {
    size_ += static_cast<int64_t>(bytes.size());
    int fd = this->fd();
    if (fd < 0) return true;
    errno = 0;
    if (writeAll(fd, bytes)) return true;
    if (errno == 0) errno = EIO;
    return false;
}

void LogFile::swap(LogFile& other) noexcept {
    int fd = fd_.exchange(other.fd_.load());
    other.fd_.store(fd);
    std::swap(size_, other.size_);
}

}  // namespace platform
