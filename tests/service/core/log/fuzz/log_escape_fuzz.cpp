// libFuzzer entry for the log line's escaping and cut: any text and limit, no
// crash, no read outside it; the line holds no control character and only
// well-formed UTF-8, fits the limit, is the escaped text or the escape of a
// prefix of it that ends on a whole escape and character, followed by the
// original size; escaping it again changes nothing. A value cut with logCut
// passes the line's cut unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/log/Logging.h"

namespace {

// The bytes of the well-formed character at text[i], decoded by its code
// point (no overlong form, no surrogate, at most U+10FFFF); 0: none starts there.
std::size_t characterAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    const std::size_t length = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    uint32_t point = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        point = point << 6 | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

bool wellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = characterAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void checkEscapeAndCut(std::string_view text, std::size_t maxBytes) {
    const std::string line = qlog::escapeAndCut(text, maxBytes);
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) std::abort();
    }
    if (!wellFormed(line) || qlog::escapeControls(line) != line) std::abort();
    const std::string escaped = qlog::escapeControls(text);
    if (escaped.size() <= maxBytes) {
        if (line != escaped) std::abort();
        return;
    }
    const std::string suffix = "...(" + std::to_string(text.size()) + " bytes)";
    if (line.size() < suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        std::abort();
    if (line.size() > std::max(maxBytes, suffix.size())) std::abort();
    const std::string kept = line.substr(0, line.size() - suffix.size());
    // The kept part is the escape of the text up to the end of a whole
    // character or of a byte that is none (escaped alone).
    std::size_t taken = 0, size = 0;
    while (size < kept.size() && taken < text.size()) {
        const std::size_t n = std::max<std::size_t>(characterAt(text, taken), 1);
        size += qlog::escapeControls(text.substr(taken, n)).size();
        taken += n;
    }
    if (size != kept.size() || qlog::escapeControls(text.substr(0, taken)) != kept) std::abort();
}

// A value cut where it is put in a line: within its limit, and left as it is
// by the line's own escape and cut, so its suffix is the one the line shows.
void checkLogCut(std::string_view text, std::size_t maxBytes) {
    const std::string cut = qlog::logCut(text, maxBytes);
    const std::size_t suffix = ("...(" + std::to_string(text.size()) + " bytes)").size();
    if (cut.size() > std::max(maxBytes, suffix)) std::abort();
    if (cut.size() <= qlog::kMaxLogLineBytes && qlog::escapeAndCut(cut, qlog::kMaxLogLineBytes) != cut) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the limit, the rest is the text.
    const std::size_t maxBytes = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 600;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    checkEscapeAndCut(text, maxBytes);
    checkEscapeAndCut(text, qlog::kMaxLogLineBytes);
    checkLogCut(text, maxBytes);
    return 0;
}
