#include "common/ClientLogger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "platform/LocalTime.h"

ClientLogger::ClientLogger(std::filesystem::path logFolder, uint64_t limitBytes, int level, Clock now)
    : folder(std::move(logFolder)), maxBytes(limitBytes), threshold(level), clock(std::move(now)) {}

ClientLogger::~ClientLogger() = default;

const char* ClientLogger::levelName(int level) {
    static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    return level >= 0 && level <= 4 ? names[level] : "UNKNOWN";
}

std::filesystem::path ClientLogger::fileNameNow() const {
    return folder / platform::localTimeText(clock(), "client_%Y%m%d_%H%M%S.log");
}

void ClientLogger::openLocked() {
    // Appending, so two rotations within one second continue the same file
    // (counted from 0: it takes another maxBytes).
    // Readable by this user alone: the lines may tell what the user did.
    if (!file.open(currentPath_, 0600, platform::LogFile::Open::AppendFresh))
        std::cerr << "CRITICAL: Failed to open log file: " << currentPath_.string() << std::endl;
}

void ClientLogger::init() {
    std::lock_guard<std::mutex> lock(mutex);
    if (initialised) return;
    initialised = true;
    if (file.isOpen()) return;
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
    std::string line = platform::localTimeText(clock(), "%Y-%m-%d %H:%M:%S");
    line += " [";
    line += levelName(level);
    line += "] [TID:";
    line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
    line += "] ";
    line += text;
    line += '\n';
    if (!file.isOpen()) return;  // no file: the line is dropped
    (void)file.write(line);  // a write error is not reported: the line is lost
    if (file.full(static_cast<int64_t>(std::min<uint64_t>(maxBytes, INT64_MAX)))) {
        currentPath_ = fileNameNow();
        openLocked();
    }
}

std::filesystem::path ClientLogger::currentPath() const {
    std::lock_guard<std::mutex> lock(mutex);
    return currentPath_;
}
