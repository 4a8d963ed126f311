#pragma once

#include <algorithm>
#include <string_view>

namespace platform {

// True when the text holds an ASCII control character (below 0x20, or DEL):
// such a value cannot be written safely into a line-based file or a unit.
inline bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// An X display name: "[host]:number[.screen]", the host letters, digits,
// '.', '-', '_' or ':' (an address), at most 64 of them.
inline bool validDisplayName(std::string_view display) {
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos || colon > 64 || display.size() > 96) return false;
    const auto hostChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':';
    };
    if (!std::all_of(display.begin(), display.begin() + colon, hostChar)) return false;
    const auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 9 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view rest = display.substr(colon + 1);
    const auto dot = rest.find('.');
    return digits(rest.substr(0, dot)) && (dot == std::string_view::npos || digits(rest.substr(dot + 1)));
}

}  // namespace platform
