#pragma once
// The log core: a process-wide threshold and one installed handler
// that receives each finished line. Statements below the threshold never build
// their text:  QLOG_INFO << safeFormat("[VPN] started {}", id);
#include <atomic>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace qlog {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

class ILogHandler {
public:
    virtual ~ILogHandler() = default;
    virtual void log(const std::string& message, LogLevel level) = 0;
};

class logger {
public:
    explicit logger(LogLevel level) : level_(level) {}
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    template <typename T>
    logger& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

    // The handler is not owned; nullptr restores the standard-error handler.
    static void setHandler(ILogHandler* handler);
    static ILogHandler* handler();
    static void setLogLevel(LogLevel level);
    static LogLevel logLevel();
    static bool enabled(LogLevel level) {
        return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
    }

private:
    static std::atomic<int> threshold_;
    LogLevel level_;
    std::ostringstream stream_;
};

// A line as it is written: CR, LF, tab and the other control characters
// (DEL included) escaped as \r, \n, \t, \xNN, so that no value can start a
// line of its own. Every finished log line passes through this.
std::string escapeControls(std::string_view text);

// Outside text for a log line: escaped and cut as escapeAndCut does, to at
// most maxBytes with the suffix. The logger's own escape and cut then leave it
// as it is (a line of such values within kMaxLogLineBytes), so the suffix
// keeps the size the value came with.
std::string logCut(std::string_view text, std::size_t maxBytes = 300);
// The cut of a whole body or answer (JSON of a request, a reply, a cloud answer).
inline constexpr std::size_t kLogBodyBytes = 1024;

// The most text one log statement writes: a longer one is cut as logCut does,
// so that a value nobody cut still cannot flood the log.
inline constexpr std::size_t kMaxLogLineBytes = 2048;

// A statement's text as it is written: escaped as escapeControls does, then
// cut to at most maxBytes (the escapes counted, "...(N bytes)" with the
// original size included), never inside an escape or a UTF-8 sequence.
std::string escapeAndCut(std::string_view text, std::size_t maxBytes = kMaxLogLineBytes);

}  // namespace qlog

// A one-pass loop rather than if/else, so the macro nests in an unbraced if.
#define QLOG(level) \
    for (bool quonLogOnce_ = ::qlog::logger::enabled(level); quonLogOnce_; quonLogOnce_ = false) \
    ::qlog::logger(level)
#define QLOG_DEBUG QLOG(::qlog::LogLevel::Debug)
#define QLOG_INFO QLOG(::qlog::LogLevel::Info)
#define QLOG_WARNING QLOG(::qlog::LogLevel::Warning)
#define QLOG_ERROR QLOG(::qlog::LogLevel::Error)
#define QLOG_CRITICAL QLOG(::qlog::LogLevel::Critical)
