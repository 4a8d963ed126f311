#pragma once
// The service log: lines into logs/tools.log, rotated to tools_<date>.log after
// 24 hours or 100 MiB; the logs folder keeps its newest 100 entries. Never
// throws: a folder or file that cannot be made or written (a read-only or full
// program folder) is kept as failure() for the caller to act on.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "service/core/log/Logging.h"

class CrowFileLogger : public web::ILogHandler {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        std::filesystem::path basePath = "logs/tools";  // current file = basePath + ".log"
        int64_t maxFileSize = 104857600;
        size_t keepEntries = 100;
        Clock now = [] { return std::chrono::system_clock::now(); };
        // Lines of this level and above also go to `echo` (console mode: the
        // terminal sees why a start fails); nullptr: none.
        web::LogLevel echoFrom = web::LogLevel::Warning;
        std::FILE* echo = nullptr;
    };

    CrowFileLogger();
    explicit CrowFileLogger(Options options);
    ~CrowFileLogger() override;

    void log(const std::string& message, web::LogLevel level) override;

    // "[%Y-%m-%d %H:%M:%S] [LEVEL] [TID:n] text\n" at local time `when`.
    static std::string formatLine(std::chrono::system_clock::time_point when, web::LogLevel level,
                                  uint64_t threadId, const std::string& text);
    static uint64_t currentThreadId();

    std::filesystem::path currentFile() const;

    // Console mode: lines of `from` and above also to `stream` (nullptr: none).
    void echoTo(std::FILE* stream, web::LogLevel from = web::LogLevel::Warning);
    // The first failure to create, open or write the log ("" while there is none),
    // e.g. "cannot create folder logs: Read-only file system".
    std::string failure() const;

private:
    void openLogFile();
    void rotate();
    void cleanupArchives();
    void noteFailure(const std::string& what);
    std::filesystem::path archivePath() const;
    int64_t nowTicks() const;  // 100 ns units since 1970

    Options options_;
    std::ofstream file_;
    int64_t bytesWritten_ = 0;
    int64_t lastRotation_ = 0;
    std::string failure_;
    mutable std::mutex mutex_;
};
