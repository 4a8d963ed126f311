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

}  // namespace platform
