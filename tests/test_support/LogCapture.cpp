/*
 * Stores log messages with their level in arrival order, in a vector guarded by one mutex, so
 * log() may be called from any thread while the queries scan or copy under the same lock.
 * Installed, the object replaces the global handler and level and puts both back in its
 * destructor; otherwise it only collects what is handed to it.
 */
#include "test_support/LogCapture.h"

#include <algorithm>

namespace testsupport {

LogCapture::LogCapture(Install install) {
    if (install == Install::No) return;
    installed_ = true;
    // Nested installed captures restore the right handler only when destroyed in reverse order of
    // construction.
    previous_ = qlog::logger::handler();
    previousLevel_ = qlog::logger::logLevel();
    // Debug lets every message reach log(); level filtering is left to the queries.
    qlog::logger::setLogLevel(qlog::LogLevel::Debug);
    qlog::logger::setHandler(this);
}

LogCapture::~LogCapture() {
    if (!installed_) return;
    qlog::logger::setHandler(previous_);
    qlog::logger::setLogLevel(previousLevel_);
}

void LogCapture::log(const std::string& message, qlog::LogLevel level) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(message, level);
}

bool LogCapture::contains(std::string_view text, qlog::LogLevel atLeast) const { return count(text, atLeast) != 0; }

size_t LogCapture::count(std::string_view text, qlog::LogLevel atLeast) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
        // Substring match: an empty `text` matches every line, since find("") is 0.
        return l.second >= atLeast && l.first.find(text) != std::string::npos;
    }));
}

bool LogCapture::has(std::string_view line, qlog::LogLevel level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == line && l.second == level; });
}

std::optional<qlog::LogLevel> LogCapture::levelOf(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first match in arrival order decides, even if later lines with the same text have other
    // levels.
    for (const auto& l : lines_)
        if (l.first.find(text) != std::string::npos) return l.second;
    return std::nullopt;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    // A copy, so the caller reads the text without holding the lock.
    for (const auto& l : lines_) out.push_back(l.first);
    return out;
}

std::string LogCapture::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const auto& l : lines_) s += l.first + "\n";
    return s;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace testsupport
