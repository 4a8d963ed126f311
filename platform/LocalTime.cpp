/*
 * Converts a time_t or a system_clock time to local broken-down time with localtime_r and formats
 * it with strftime into a 64-byte buffer.
 */
#include "platform/LocalTime.h"

namespace platform {

std::tm localTime(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

std::size_t formatLocalTime(char* out, std::size_t size, std::time_t when, const char* format) {
    const std::tm tm = localTime(when);
    return std::strftime(out, size, format, &tm);
}

std::string localTimeText(std::time_t when, const char* format) {
    char text[64];
    // strftime returns 0 when the text and its NUL do not fit in 64 bytes, so the result is then
    // empty.
    return std::string(text, formatLocalTime(text, sizeof text, when, format));
}

std::string localTimeText(std::chrono::system_clock::time_point when, const char* format) {
    return localTimeText(std::chrono::system_clock::to_time_t(when), format);
}

}  // namespace platform
