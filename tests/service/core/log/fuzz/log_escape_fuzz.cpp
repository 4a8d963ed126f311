// libFuzzer entry for the log line's escaping and cut: any text and limit, no
// crash, no read outside it; the line holds no control character, fits the
// limit, is the escaped text or a prefix of it that ends on a whole escape and
// character, followed by the original size. A value cut with logCut passes the
// line's cut unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/core/log/Logging.h"

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void checkEscapeAndCut(std::string_view text, std::size_t maxBytes) {
    const std::string line = qlog::escapeAndCut(text, maxBytes);
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) std::abort();
    }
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
    if (escaped.compare(0, kept.size(), kept) != 0) std::abort();
    // The kept part is the escape of a prefix of the text, cut before a byte
    // that starts a character.
    std::size_t taken = 0, size = 0;
    while (size < kept.size()) size += qlog::escapeControls(text.substr(taken++, 1)).size();
    if (size != kept.size()) std::abort();
    if (taken < text.size() && continuation(static_cast<unsigned char>(text[taken]))) {
        // No character that starts before the cut goes on after it.
        for (std::size_t back = 1; back <= 3 && back <= taken; ++back) {
            const auto c = static_cast<unsigned char>(text[taken - back]);
            if (continuation(c)) continue;
            const std::size_t length = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back) std::abort();
            break;
        }
    }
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
