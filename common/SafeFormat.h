#pragma once
// "{}" formatting of log texts and request texts that never throws.
#include <fmt/format.h>

#include <string>
#include <string_view>

template <typename... Args>
std::string safeFormat(std::string_view format, const Args&... args) {
    try {
        return fmt::vformat(format, fmt::make_format_args(args...));
    } catch (...) {
        return "[FORMAT ERROR]";
    }
}
