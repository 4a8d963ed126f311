#include "platform/LogText.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the well-formed UTF-8 character of two to four bytes at the
// start of `text`; 0 when it does not start with one (the table of
// well-formed byte sequences of the Unicode standard).
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    }
    if (length == 0 || text.size() < length || !inRange(byte(1), low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!inRange(byte(i), 0x80, 0xBF)) return 0;
    return length;
}

// One piece of the escaped text: the next character of `text` as it is
// written into `out` (at most 4 bytes); returns the bytes of `text` it takes.
std::size_t escapeNext(std::string_view text, char out[4], std::size_t& outSize) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x20 && c < 0x7f) {
        out[0] = static_cast<char>(c);
        outSize = 1;
        return 1;
    }
    if (c >= 0x80) {
        if (std::size_t length = utf8Length(text)) {
            std::memcpy(out, text.data(), length);
            outSize = length;
            return length;
        }
    }
    out[0] = '\\';
    if (c == '\r' || c == '\n' || c == '\t') {
        out[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        outSize = 2;
        return 1;
    }
    static const char hex[] = "0123456789abcdef";
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 15];
    outSize = 4;
    return 1;
}

}  // namespace

std::string escapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char piece[4];
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += escapeNext(text.substr(i), piece, size);
        out.append(piece, size);
    }
    return out;
}

std::string escapeAndCutLogText(std::string_view text, std::size_t maxBytes) {
    const std::string suffix = "...(" + std::to_string(text.size()) + " bytes)";
    const std::size_t budget = maxBytes > suffix.size() ? maxBytes - suffix.size() : 0;
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 4);
    // The output's size when it last fitted the budget left by the suffix:
    // always at the end of a whole piece, never inside an escape or a character.
    std::size_t cutSize = 0;
    char piece[4];
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += escapeNext(text.substr(i), piece, size);
        if (out.size() + size > maxBytes) {
            out.resize(cutSize);
            return out + suffix;
        }
        out.append(piece, size);
        if (out.size() <= budget) cutSize = out.size();
    }
    return out;
}

}  // namespace platform
