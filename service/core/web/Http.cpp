/*
 * Implements the HTTP helpers that need no networking: method names, header fields, and
 * percent-decoding of request text. Header fields are kept as an ordered vector of pairs. Every
 * header operation scans the whole vector and compares names with the ASCII-only equalsIgnoreCase.
 */
#include "service/core/web/Http.h"

#include <algorithm>

namespace web {

const char* methodName(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
        case Method::Patch: return "PATCH";
        case Method::Other: break;
    }
    return "OTHER";
}

namespace {

// ASCII only and independent of the locale; any other byte compares as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    // Removing first and then appending leaves the single field last in the order.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                  fields_.end());
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

const std::string& Headers::get(std::string_view name) const {
    // A function-local static, so the returned reference stays valid when no field matches.
    static const std::string empty;
    for (const auto& f : fields_)
        if (equalsIgnoreCase(f.first, name)) return f.second;
    return empty;
}

std::vector<std::string> Headers::getAll(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_)
        if (equalsIgnoreCase(f.first, name)) out.push_back(f.second);
    return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank, bool rejectNul) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two characters after '%', so "%4" or a trailing "%" yields nothing.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For example, "%2F" gives 2*16+15 = 47, which is '/'. A decoded "%2B" stays '+',
            // since only a raw '+' becomes a blank.
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            c = ' ';
        }
        // Checked after decoding, so both a raw NUL and "%00" are refused.
        if (c == '\0' && rejectNul) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

}  // namespace web
