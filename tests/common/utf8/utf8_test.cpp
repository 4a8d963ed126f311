/*
 * Checks that appendUtf8 appends the UTF-8 bytes of a code point to a string, and writes the
 * replacement bytes EF BF BD for surrogates and for values above 0x10FFFF.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/Utf8.h"

// Each length's first and last code point, and what cannot be encoded.
TEST(Utf8, AppendsEachCodePoint) {
    const std::pair<char32_t, std::string> cases[] = {
        {0, std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},  // surrogates are no characters
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& [cp, bytes] : cases) {
        // The leading "a" shows that the bytes are added after what the string already holds
        // rather than written over it.
        std::string out = "a";
        appendUtf8(out, cp);
        EXPECT_EQ(out, "a" + bytes) << std::hex << static_cast<unsigned long>(cp);
    }
}
