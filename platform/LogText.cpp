#include "platform/LogText.h"

#include <algorithm>

namespace platform {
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

std::string escapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char piece[4];
    for (char ch : text) out.append(piece, escapeByte(static_cast<unsigned char>(ch), piece));
    return out;
}

std::string escapeAndCutLogText(std::string_view text, std::size_t maxBytes) {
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

}  // namespace platform
