#include "setup/skin/HtmlText.h"

#include <cctype>
#include <cstdint>
#include <iterator>
#include <utility>

#include "common/Utf8.h"

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != word[i]) return false;
    return true;
}

// A NUL or an invalid code point reads as U+FFFD.
void appendCodePoint(std::string& out, uint32_t cp) { appendUtf8(out, cp == 0 ? 0xFFFD : cp); }

// Decodes the entity at `html[at]` ('&'); answers how many bytes it took (0:
// not an entity, the '&' stays as it is).
size_t decodeEntity(std::string_view html, size_t at, std::string& out) {
    // Within a few bytes: a lone '&' must not cost a search to the end.
    size_t end = html.substr(at, 13).find(';');
    if (end == std::string_view::npos) return 0;
    end += at;
    std::string_view name = html.substr(at + 1, end - at - 1);
    if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        uint32_t cp = 0;
        for (char c : digits) {
            int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(c)) ? lower(c) - 'a' + 10
                                                                          : -1;
            if (v < 0) return 0;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never overflows
        }
        appendCodePoint(out, cp);
        return end - at + 1;
    }
    static constexpr std::pair<std::string_view, uint32_t> named[] = {
        {"amp", '&'},       {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
        {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
        {"rdquo", 0x201D},  {"bull", 0x2022},   {"hellip", 0x2026}, {"euro", 0x20AC}, {"trade", 0x2122},
    };
    for (const auto& [n, cp] : named)
        if (name == n) {
            appendCodePoint(out, cp);
            return end - at + 1;
        }
    // The Latin-1 names, U+00A0 to U+00FF in order.
    static constexpr std::string_view latin1[] = {
        "nbsp", "iexcl", "cent", "pound", "curren", "yen", "brvbar", "sect", "uml", "copy",
        "ordf", "laquo", "not", "shy", "reg", "macr", "deg", "plusmn", "sup2", "sup3",
        "acute", "micro", "para", "middot", "cedil", "sup1", "ordm", "raquo", "frac14", "frac12",
        "frac34", "iquest", "Agrave", "Aacute", "Acirc", "Atilde", "Auml", "Aring", "AElig", "Ccedil",
        "Egrave", "Eacute", "Ecirc", "Euml", "Igrave", "Iacute", "Icirc", "Iuml", "ETH", "Ntilde",
        "Ograve", "Oacute", "Ocirc", "Otilde", "Ouml", "times", "Oslash", "Ugrave", "Uacute", "Ucirc",
        "Uuml", "Yacute", "THORN", "szlig", "agrave", "aacute", "acirc", "atilde", "auml", "aring",
        "aelig", "ccedil", "egrave", "eacute", "ecirc", "euml", "igrave", "iacute", "icirc", "iuml",
        "eth", "ntilde", "ograve", "oacute", "ocirc", "otilde", "ouml", "divide", "oslash", "ugrave",
        "uacute", "ucirc", "uuml", "yacute", "thorn", "yuml",
    };
    for (uint32_t i = 0; i < std::size(latin1); ++i)
        if (name == latin1[i]) {
            appendCodePoint(out, 0xA0 + i);
            return end - at + 1;
        }
    return 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The tag name at `html[at]` (after '<' and an optional '/'), lower case.
std::string tagName(std::string_view html, size_t at) {
    std::string name;
    while (at < html.size() && name.size() < 16 && std::isalnum(static_cast<unsigned char>(html[at])))
        name += lower(html[at++]);
    return name;
}

bool breaksLine(const std::string& tag) {
    static constexpr std::string_view blocks[] = {"br", "p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5",
                                                  "h6", "ul", "ol", "table", "section", "hr"};
    for (auto b : blocks)
        if (tag == b) return true;
    return false;
}

}  // namespace

namespace {

// The text made so far, with a blank waiting for the next visible character.
struct TextOut {
    std::string text;
    bool pendingBlank = false;

    void lineBreak() {
        pendingBlank = false;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    // An empty line, at most one in a row and none at the start.
    void paragraphBreak() {
        lineBreak();
        if (!text.empty() && !(text.size() >= 2 && text[text.size() - 2] == '\n')) text += '\n';
    }
};

// A comment or a tag at `i`: what it breaks, and where the text goes on
// (the end of `html` for a tag that does not end).
size_t takeTag(std::string_view html, size_t i, TextOut& out) {
    if (html.compare(i, 4, "<!--") == 0) {
        size_t end = html.find("-->", i + 4);
        return end == std::string_view::npos ? html.size() : end + 3;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    const std::string tag = tagName(html, i + (closing ? 2 : 1));
    size_t end = html.find('>', i);
    if (end == std::string_view::npos) return html.size();
    i = end + 1;
    if (!closing && (tag == "script" || tag == "style" || tag == "title")) {
        // Their contents are no text of the page (a title names the
        // window, the body repeats it): skip to the closing tag.
        const std::string close = "</" + tag;
        size_t at = i;
        while (at < html.size() && !startsWithNoCase(html, at, close)) ++at;
        size_t gt = html.find('>', at);
        return gt == std::string_view::npos ? html.size() : gt + 1;
    }
    if (tag == "p" || tag == "table" || (tag.size() == 2 && tag[0] == 'h' && tag != "hr"))
        out.paragraphBreak();
    else if (breaksLine(tag))
        out.lineBreak();
    return i;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
    TextOut out;
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            i = takeTag(html, i, out);
            continue;
        }
        if (isBlank(c)) {
            out.pendingBlank = true;
            ++i;
            continue;
        }
        if (html.compare(i, 6, "&nbsp;") == 0) {  // a blank like any other
            out.pendingBlank = true;
            i += 6;
            continue;
        }
        if (out.pendingBlank && !out.text.empty() && out.text.back() != '\n') out.text += ' ';
        out.pendingBlank = false;
        if (c == '&') {
            if (size_t used = decodeEntity(html, i, out.text)) {
                i += used;
                continue;
            }
        }
        out.text += c;
        ++i;
    }
    std::string& text = out.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}
