#pragma once
// Base-10 integers read from text, in the two forms the programs read: a
// whole text (a setting, a header's value, a name's number), and a number at
// the start of a text the way a command line or the C library reads one.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

// The whole text as a T: digits only, a '-' first for a signed T; nothing
// when anything else stands in it or the number leaves T's range.
template <typename T>
std::optional<T> parseInteger(std::string_view text) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The number at the start of the text as a T: blanks first, then one sign
// ('+' too), the text after the digits ignored; nothing when no number
// stands there or it leaves T's range.
template <typename T>
std::optional<T> parseLeadingInteger(std::string_view text, std::string_view blanks = " \t") {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text.remove_prefix(first);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // one sign only
    }
    T value{};
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}
