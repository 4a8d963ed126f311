#include "service/core/log/Logging.h"

#include <cstdio>
#include <mutex>

namespace web {
namespace {

class StderrHandler : public ILogHandler {
public:
    void log(const std::string& message, LogLevel level) override {
        static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
        int i = static_cast<int>(level);
        std::lock_guard<std::mutex> lock(mutex_);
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

std::atomic<int> logger::threshold_{static_cast<int>(LogLevel::Info)};

logger::~logger() {
    ILogHandler* h = handler();
    try {
        h->log(stream_.str(), level_);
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
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel logger::get_current_log_level() {
    return static_cast<LogLevel>(threshold_.load(std::memory_order_relaxed));
}

}  // namespace web
