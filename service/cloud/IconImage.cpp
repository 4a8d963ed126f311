#include "service/cloud/IconImage.h"

#include <cstdint>
#include <string>

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-' || u >= 0x80;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The part after the namespace prefix, in lower case.
std::string localName(std::string_view qualified) {
    std::size_t colon = qualified.rfind(':');
    if (colon != npos) qualified.remove_prefix(colon + 1);
    std::string out(qualified);
    for (char& c : out) c = lower(c);
    return out;
}

bool isScriptElement(const std::string& local) {
    for (const char* name : {"script", "foreignobject", "iframe", "embed", "object", "handler", "listener"})
        if (local == name) return true;
    return false;
}

int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text as an address parser would read it: character references decoded,
// ASCII letters in lower case, blanks and control characters dropped.
std::string squeezed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto put = [&out](unsigned char c) {
        if (c <= 0x20 || c == 0x7f) return;
        out.push_back(lower(static_cast<char>(c)));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '#') {
            std::size_t j = i + 2;
            bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            std::uint32_t value = 0;
            std::size_t digits = 0;
            for (int d; j < text.size() && (d = digitValue(text[j], hex)) >= 0; ++j, ++digits)
                value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            if (digits > 0) {
                if (j < text.size() && text[j] == ';') ++j;
                // Only ASCII can spell a scheme; anything else stands for itself.
                put(value < 0x80 ? static_cast<unsigned char>(value) : static_cast<unsigned char>('?'));
                i = j;
                continue;
            }
        }
        if (text[i] == '&') {
            std::string_view rest = text.substr(i);
            if (startsWithNoCase(rest, "&colon;")) {
                put(':');
                i += 7;
                continue;
            }
            if (startsWithNoCase(rest, "&tab;") || startsWithNoCase(rest, "&newline;")) {
                i = text.find(';', i) + 1;
                continue;
            }
        }
        put(static_cast<unsigned char>(text[i]));
        ++i;
    }
    return out;
}

// After the comment, CDATA section, processing instruction or document type
// that starts at lt: where the scan goes on; lt when none starts there (a
// tag does), npos when it is refused.
std::size_t afterDeclaration(std::string_view text, std::size_t lt, bool sawRoot) {
    std::string_view rest = text.substr(lt);
    if (startsWith(rest, "<!--")) {
        std::size_t end = text.find("-->", lt + 4);
        return end == npos ? npos : end + 3;
    }
    if (startsWith(rest, "<![CDATA[")) {
        std::size_t end = text.find("]]>", lt + 9);
        return !sawRoot || end == npos ? npos : end + 3;
    }
    if (startsWith(rest, "<?")) {
        std::size_t end = text.find("?>", lt + 2);
        return end == npos ? npos : end + 2;
    }
    if (startsWith(rest, "<!")) {
        // A document type names its definition at most: declarations of
        // its own (entities) could assemble markup this scan never sees.
        std::size_t end = text.find('>', lt);
        if (sawRoot || !startsWithNoCase(rest, "<!doctype") || end == npos) return npos;
        if (text.substr(lt, end - lt).find('[') != npos) return npos;
        return end + 1;
    }
    return lt;
}

// A tag's attributes from j up to its ">": the position after it; npos when
// the tag is broken or an attribute is an event handler.
std::size_t afterAttributes(std::string_view text, std::size_t j) {
    const std::size_t n = text.size();
    for (;;) {
        while (j < n && (isSpace(text[j]) || text[j] == '/')) ++j;
        if (j >= n) return npos;
        if (text[j] == '>') return j + 1;
        const std::size_t attrStart = j;
        while (j < n && isNameChar(text[j])) ++j;
        if (j == attrStart) return npos;
        const std::string attribute = localName(text.substr(attrStart, j - attrStart));
        if (attribute.size() > 2 && attribute.compare(0, 2, "on") == 0) return npos;
        while (j < n && isSpace(text[j])) ++j;
        if (j < n && text[j] == '=') {
            ++j;
            while (j < n && isSpace(text[j])) ++j;
            if (j >= n || (text[j] != '"' && text[j] != '\'')) return npos;
            std::size_t close = text.find(text[j], j + 1);
            if (close == npos) return npos;
            j = close + 1;
        }
    }
}

}  // namespace

bool isScriptFreeSvg(std::string_view text) {
    if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    // UTF-16 and other encodings are not read here.
    if (text.find('\0') != npos) return false;
    bool sawRoot = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t lt = text.find('<', i);
        if (!sawRoot) {
            // Before the root element only blanks stand between the prolog's parts.
            for (std::size_t k = i; k < (lt == npos ? n : lt); ++k)
                if (!isSpace(text[k])) return false;
        }
        if (lt == npos) break;
        i = afterDeclaration(text, lt, sawRoot);
        if (i == npos) return false;
        if (i != lt) continue;

        // A start or end tag: its name, then its attributes up to ">".
        std::size_t j = lt + 1;
        const bool closing = j < n && text[j] == '/';
        if (closing) ++j;
        const std::size_t nameStart = j;
        while (j < n && isNameChar(text[j])) ++j;
        if (j == nameStart) return false;
        const std::string element = localName(text.substr(nameStart, j - nameStart));
        if (isScriptElement(element)) return false;
        if (!sawRoot) {
            if (closing || element != "svg") return false;
            sawRoot = true;
        }
        i = afterAttributes(text, j);
        if (i == npos) return false;
    }
    if (!sawRoot) return false;
    const std::string plain = squeezed(text);
    return plain.find("javascript:") == npos && plain.find("vbscript:") == npos;
}

IconImageKind iconImageKind(std::string_view b) {
    if (startsWith(b, "\x89PNG\r\n\x1a\n")) return IconImageKind::Png;
    if (startsWith(b, "\xFF\xD8\xFF")) return IconImageKind::Jpeg;
    if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return IconImageKind::Gif;
    if (b.size() >= 18 && startsWith(b, "BM")) {
        // The size of the header after the file header names its known versions.
        switch (le32(b, 14)) {
            case 12: case 40: case 52: case 56: case 64: case 108: case 124: return IconImageKind::Bmp;
            default: break;
        }
    }
    if (b.size() >= 16 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") {
        std::string_view chunk = b.substr(12, 4);
        if (chunk == "VP8 " || chunk == "VP8L" || chunk == "VP8X") return IconImageKind::Webp;
    }
    if (isScriptFreeSvg(b)) return IconImageKind::Svg;
    return IconImageKind::None;
}
