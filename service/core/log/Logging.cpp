/*
 * Supplies the log core's shared state: the threshold, the installed handler held in an atomic
 * pointer with a standard-error fallback, and the logger's destructor, which escapes and cuts each
 * statement's text to kMaxLogLineBytes before handing it to that handler.
 */
#include "service/core/log/Logging.h"

#include <cstdio>
#include <mutex>

#include "platform/LogText.h"

namespace qlog {
namespace {

class StderrHandler : public ILogHandler {
public:
    void log(const std::string& message, LogLevel level) override {
        static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
        int i = static_cast<int>(level);
        std::lock_guard<std::mutex> lock(mutex_);
        // A level outside 0..4 prints an empty name; the lock keeps lines from concurrent
        // statements from interleaving.
        std::fprintf(stderr, "[%s] %s\n", (i >= 0 && i <= 4) ? names[i] : "", message.c_str());
    }

private:
    std::mutex mutex_;
};

StderrHandler& stderrHandler() {
    static StderrHandler h;
    return h;
}

std::atomic<ILogHandler*> g_handler{nullptr};

}  // namespace

std::string escapeControls(std::string_view text) { return platform::escapeLogText(text); }

std::string escapeAndCut(std::string_view text, std::size_t maxBytes) {
    return platform::escapeAndCutLogText(text, maxBytes);
}

std::string logCut(std::string_view text, std::size_t maxBytes) {
    return platform::escapeAndCutLogText(text, maxBytes);
}

std::atomic<int> logger::threshold_{static_cast<int>(LogLevel::Info)};

logger::~logger() {
    ILogHandler* h = handler();
    try {
        // The handler is read once per statement, so a setHandler call made meanwhile applies from
        // the next line.
        h->log(escapeAndCut(stream_.view(), kMaxLogLineBytes), level_);
    } catch (...) {
        // A log line must never take its caller down.
    }
}

void logger::setHandler(ILogHandler* handler) { g_handler.store(handler); }

ILogHandler* logger::handler() {
    ILogHandler* h = g_handler.load();
    return h ? h : &stderrHandler();
}

void logger::setLogLevel(LogLevel level) {
    // Relaxed ordering, since the threshold guards no other data; a statement racing a change may
    // still use the old level.
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel logger::logLevel() {
    return static_cast<LogLevel>(threshold_.load(std::memory_order_relaxed));
}

}  // namespace qlog
