#include "service/core/log/Logging.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace qlog {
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

namespace {

// The escaped form of one byte into `out`; its size.
std::size_t escapeByte(unsigned char c, char out[4]) {
    if (c >= 0x20 && c != 0x7f) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = '\\';
    if (c == '\r' || c == '\n' || c == '\t') {
        out[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        return 2;
    }
    static const char hex[] = "0123456789abcdef";
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 15];
    return 4;
}

}  // namespace

std::string escapeAndCut(std::string_view text, std::size_t maxBytes) {
    const std::string suffix = "...(" + std::to_string(text.size()) + " bytes)";
    const std::size_t budget = maxBytes > suffix.size() ? maxBytes - suffix.size() : 0;
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 4);
    // Where the text stood when the output last fitted the budget left by the suffix.
    std::size_t cutAt = 0, cutSize = 0;
    char piece[4];
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        std::size_t n = escapeByte(static_cast<unsigned char>(text[i]), piece);
        if (out.size() + n > maxBytes) break;
        out.append(piece, n);
        if (out.size() <= budget) {
            cutAt = i + 1;
            cutSize = out.size();
        }
    }
    if (i == text.size()) return out;
    out.resize(cutSize);
    // A UTF-8 character the cut would split goes whole (its bytes were copied
    // as they are); a stray continuation byte splits nothing.
    if (cutAt < text.size() && (static_cast<unsigned char>(text[cutAt]) & 0xC0) == 0x80) {
        for (std::size_t back = 1; back <= 3 && back <= cutAt; ++back) {
            const auto c = static_cast<unsigned char>(text[cutAt - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t length = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back) out.resize(out.size() - back);
            break;
        }
    }
    return out + suffix;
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
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel logger::logLevel() {
    return static_cast<LogLevel>(threshold_.load(std::memory_order_relaxed));
}

}  // namespace qlog
