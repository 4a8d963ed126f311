#pragma once
// Local time as the programs' logs and set-aside files name it: the process's
// time zone, strftime formats.
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace platform {

// The broken-down local time of `when` (tm_gmtoff set).
std::tm localTime(std::time_t when);
// `format` of `when` into `out` (NUL-terminated); its length, 0 when it does
// not fit.
std::size_t formatLocalTime(char* out, std::size_t size, std::time_t when, const char* format);
// The same as text, at most 63 bytes.
std::string localTimeText(std::time_t when, const char* format);
// At the whole second of `when` (system_clock::to_time_t).
std::string localTimeText(std::chrono::system_clock::time_point when, const char* format);

}  // namespace platform
