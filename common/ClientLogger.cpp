#include "common/ClientLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "platform/FileIo.h"

namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

ClientLogger& ClientLogger::instance() {
    static ClientLogger logger("logs", kDefaultMaxBytes, Info);
    return logger;
}

ClientLogger::ClientLogger(std::filesystem::path logFolder, uint64_t limitBytes, int level, Clock now)
    : folder(std::move(logFolder)), maxBytes(limitBytes), threshold(level), clock(std::move(now)) {}

ClientLogger::~ClientLogger() {
    if (fd >= 0) ::close(fd);
}

const char* ClientLogger::levelName(int level) {
    static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    return level >= 0 && level <= 4 ? names[level] : "UNKNOWN";
}

std::filesystem::path ClientLogger::fileNameNow() const {
    std::tm tm = localTime(clock());
    char name[64];
    std::strftime(name, sizeof name, "client_%Y%m%d_%H%M%S.log", &tm);
    return folder / name;
}

void ClientLogger::openLocked() {
    if (fd >= 0) ::close(fd);
    // Appending, so two rotations within one second continue the same file.
    fd = ::open(currentPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::cerr << "CRITICAL: Failed to open log file: " << currentPath_.string() << std::endl;
    bytesWritten = 0;
}

void ClientLogger::init() {
    std::lock_guard<std::mutex> lock(mutex);
    if (initialised) return;
    initialised = true;
    if (fd >= 0) return;
    std::filesystem::create_directories(folder);  // throws to the caller
    currentPath_ = fileNameNow();
    openLocked();
}

void ClientLogger::setFolder(std::filesystem::path logFolder) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialised) folder = std::move(logFolder);
}

void ClientLogger::setLevel(int level) {
    std::lock_guard<std::mutex> lock(mutex);
    threshold = level;
}

void ClientLogger::log(int level, std::string_view text) {
    if (level < threshold.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!initialised) return;
    std::tm tm = localTime(clock());
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line(stamp, n);
    line += " [";
    line += levelName(level);
    line += "] [TID:";
    line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
    line += "] ";
    line += text;
    line += '\n';
    if (fd < 0) return;  // no file: the line is dropped
    platform::writeAll(fd, line);  // write errors are not detected by design
    bytesWritten += line.size();
    if (bytesWritten >= maxBytes) {
        currentPath_ = fileNameNow();
        openLocked();
    }
}

std::filesystem::path ClientLogger::currentPath() const {
    std::lock_guard<std::mutex> lock(mutex);
    return currentPath_;
}
