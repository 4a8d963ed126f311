// The shared integer readers: what a whole text and a leading number are, at
// the edges of each type's range.
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "common/Integers.h"

namespace {

TEST(Integers, AWholeTextIsDigitsAndAtMostAMinusWithinTheTypesRange) {
    // Each row gives the expected result for two types, so one text shows where their ranges
    // differ: one past INT32_MAX fails as int32_t but reads as uint64_t, and the texts with a
    // minus fail for the unsigned type.
    struct Case {
        std::string_view text;
        std::optional<int32_t> asInt32;
        std::optional<uint64_t> asUint64;
    } cases[] = {
        {"0", 0, 0u},
        {"42", 42, 42u},
        {"-7", -7, std::nullopt},
        {"2147483647", INT32_MAX, 2147483647u},
        {"2147483648", std::nullopt, 2147483648u},
        {"-2147483648", INT32_MIN, std::nullopt},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"5x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseInteger<int32_t>(c.text), c.asInt32) << "'" << c.text << "'";
        EXPECT_EQ(parseInteger<uint64_t>(c.text), c.asUint64) << "'" << c.text << "'";
    }
}

TEST(Integers, ALeadingNumberTakesBlanksAndOneSignAndIgnoresWhatFollows) {
    // Unlike the whole-text reader, this one accepts leading blanks and one plus or minus sign and
    // ignores trailing text; a value out of range still gives nullopt, as one below INT32_MIN
    // does.
    struct Case {
        std::string_view text;
        std::optional<int32_t> value;
    } cases[] = {
        {"3", 3},
        {"  42abc", 42},
        {"\t-5 ", -5},
        {"+8", 8},
        {"+-8", std::nullopt},
        {"-+8", std::nullopt},
        {"++8", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN},
        {"-2147483649", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseLeadingInteger<int32_t>(c.text), c.value) << "'" << c.text << "'";
    // Which characters count as blanks is the caller's.
    EXPECT_EQ(parseLeadingInteger<int32_t>("\n7"), std::nullopt);
    // With a blank set that includes newline, carriage return, form feed and vertical tab, a text
    // of that kind reads as 7.
    EXPECT_EQ(parseLeadingInteger<int32_t>("\n\r\f\v 7", " \t\n\r\f\v"), 7);
    // An unsigned target rejects the minus sign here too, rather than wrapping to 65535.
    EXPECT_EQ(parseLeadingInteger<uint16_t>("-1"), std::nullopt);
}

}  // namespace
