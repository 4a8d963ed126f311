#pragma once
// The service log: lines into logs/tools.log, rotated to tools_<date>.log after
// 24 hours or 100 MiB; the logs folder keeps its newest 100 entries.
#include <chrono>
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

private:
    void openLogFile();
    void rotate();
    void cleanupArchives();
    std::filesystem::path archivePath() const;
    int64_t nowTicks() const;  // 100 ns units since 1970

    Options options_;
    std::ofstream file_;
    int64_t bytesWritten_ = 0;
    int64_t lastRotation_ = 0;
    std::mutex mutex_;
};
