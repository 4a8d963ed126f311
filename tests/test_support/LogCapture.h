#pragma once
// The service's log lines, kept in memory for a test to look at. Either handed
// to what takes a handler, or installed as the process-wide handler for the
// life of the object (LogCapture::Install::Yes: level Debug, the previous
// handler and level back at the end).
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/core/log/Logging.h"

namespace testsupport {

class LogCapture : public qlog::ILogHandler {
public:
    enum class Install { No, Yes };
    explicit LogCapture(Install install = Install::No);
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void log(const std::string& message, qlog::LogLevel level) override;

    // Lines holding `text`, at `atLeast` or above.
    bool contains(std::string_view text, qlog::LogLevel atLeast = qlog::LogLevel::Debug) const;
    size_t count(std::string_view text, qlog::LogLevel atLeast = qlog::LogLevel::Debug) const;
    // A line that is exactly `line`, at exactly `level`.
    bool has(std::string_view line, qlog::LogLevel level) const;
    // The level of the first line holding `text`; none without such a line.
    std::optional<qlog::LogLevel> levelOf(std::string_view text) const;
    std::vector<std::string> lines() const;
    // Every line, each ended by "\n".
    std::string all() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, qlog::LogLevel>> lines_;
    bool installed_ = false;
    qlog::ILogHandler* previous_ = nullptr;
    qlog::LogLevel previousLevel_ = qlog::LogLevel::Info;
};

}  // namespace testsupport
