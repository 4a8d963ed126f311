#pragma once
// File log of the client programs, one per program, made by its owner (the
// desktop program's DesktopProcess). It writes nothing until `init` has been
// called; the peer agent makes none (its own lines go through its
// utility-library log).
//
// Line: "2025-03-03 09:05:07 [INFO] [TID:4120] text\n" (local time). Files:
// "client_%Y%m%d_%H%M%S.log" in `folder`, named from the local time when opened;
// a new file is started once the current one has received `maxBytes` bytes.
// Old files are never deleted here. Callers redact secrets (common/Redact.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/LogFile.h"

class ClientLogger {
public:
    enum Level : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr uint64_t kDefaultMaxBytes = 1048576000ULL;

    // Folder ("logs": relative to the working directory), rotation limit,
    // threshold, clock.
    ClientLogger(std::filesystem::path folder, uint64_t maxBytes, int threshold = Info,
                 Clock clock = &std::chrono::system_clock::now);
    ~ClientLogger();
    ClientLogger(const ClientLogger&) = delete;
    ClientLogger& operator=(const ClientLogger&) = delete;

    // First call only: marks the logger initialised, creates the folder with its
    // parents and opens a new file. Throws std::filesystem::filesystem_error when
    // the folder cannot be created (nothing is written afterwards). Later calls
    // do nothing.
    void init();
    // Before `init` only: the folder the files go into (the desktop program's
    // own folder when the working directory takes no "logs"). Ignored once
    // `init` has been called.
    void setFolder(std::filesystem::path logFolder);
    void setLevel(int level);
    // One line when `level` is at least the threshold and the logger is
    // initialised with an open file; never throws for a missing file.
    void log(int level, std::string_view text);

    // Path of the current file (empty before init).
    std::filesystem::path currentPath() const;
    // "DEBUG" ... "CRITICAL", "UNKNOWN" outside 0..4.
    static const char* levelName(int level);

private:
    std::filesystem::path fileNameNow() const;
    void openLocked();

    std::filesystem::path folder;
    platform::LogFile file;  // the current log file
    mutable std::mutex mutex;
    std::filesystem::path currentPath_;
    uint64_t maxBytes;
    std::atomic<int> threshold;
    bool initialised = false;
    Clock clock;
};
