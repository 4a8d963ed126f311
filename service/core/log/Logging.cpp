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

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string logCut(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n)) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::atomic<int> logger::threshold_{static_cast<int>(LogLevel::Info)};

logger::~logger() {
    ILogHandler* h = handler();
    try {
        h->log(escapeControls(logCut(stream_.view(), kMaxLogLineBytes)), level_);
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
