/*
 * Checks the STOMP frame helpers. The helpers parse a frame's text into command, headers and body,
 * serialise a frame into a JSON array message, unescape JSON text, unwrap a one-string array and
 * read numeric ids. The round-trip test chains stompFrameText, escapeStompText, unwrapArrayMessage
 * and parseStompFrame, so a change in any of them shows there.
 */
#include <regex>

#include <gtest/gtest.h>

#include "service/core/hub/StompFrame.h"

using namespace std::string_literals;

TEST(StompFrame, ParseTable) {
    // The s suffix keeps the embedded NUL, and the expected body stops at it, so the body ends at
    // the first NUL. A line with no colon is skipped, not kept as a header.
    auto f = parseStompFrame("SUBSCRIBE\nid:3\ndestination:/topic/vpn/speed\nx:a:b\nno colon\n\nbody\0tail"s);
    EXPECT_EQ(f.command, "SUBSCRIBE");
    EXPECT_EQ(f.headers["id"], "3");
    EXPECT_EQ(f.headers["destination"], "/topic/vpn/speed");
    EXPECT_EQ(f.headers["x"], "a:b");  // everything after the first colon
    EXPECT_EQ(f.headers.count("no colon"), 0u);
    EXPECT_EQ(f.body, "body");

    // Only LF splits lines, so with CRLF input the CR stays on the command and on each header
    // value.
    auto crlf = parseStompFrame("CONNECT\r\naccept-version:1.2\r\n\r\nrest");
    EXPECT_EQ(crlf.command, "CONNECT\r");
    EXPECT_EQ(crlf.headers["accept-version"], "1.2\r");  // nothing trimmed
    EXPECT_EQ(crlf.body, "rest");

    EXPECT_EQ(parseStompFrame("CONNECT").command, "CONNECT");
    auto noBlank = parseStompFrame("SEND\na:1\na:2");
    EXPECT_EQ(noBlank.headers["a"], "2");  // last value wins
    EXPECT_EQ(noBlank.body, "");
    EXPECT_EQ(parseStompFrame("").command, "");
}

TEST(StompFrame, SerialisedBytesAreExact) {
    StompFrame f{"CONNECTED", {{"version", "1.1"}, {"heart-beat", "0,0"}}, ""};
    // Headers come out in key order, heart-beat before version. Newlines and the closing NUL are
    // written as JSON escapes inside a one-string array that follows the a.
    EXPECT_EQ(serializeStompFrame(f), R"(a["CONNECTED\nheart-beat:0,0\nversion:1.1\n\n\u0000"])");
    StompFrame m{"MESSAGE", {{"destination", "/t"}}, "{\"a\":\"x\\y\"}\t\r"};
    EXPECT_EQ(serializeStompFrame(m), R"(a["MESSAGE\ndestination:/t\n\n{\"a\":\"x\\y\"}\t\r\u0000"])");
}

TEST(StompFrame, UnescapeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"(a\nb\rc\td)", "a\nb\rc\td"},
        {R"(\u0000)", "\0"s},
        {R"(x\u0041)", "xu0041"},  // other \u escapes keep the letter and digits
        {R"(\u000)", "u000"},      // too short for the NUL escape
        {R"(\"\\\/)", "\"\\/"},
        {R"(end\)", "end\\"},  // a trailing backslash stays
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescapeJsonText(c.in), c.out) << c.in;
}

TEST(StompFrame, ArrayUnwrapAndRoundTrip) {
    StompFrame f{"SUBSCRIBE", {{"destination", "/topic/a\"b"}, {"id", "7"}}, "line1\nline2"};
    std::string text = stompFrameText(f);
    auto inner = unwrapArrayMessage("[\"" + escapeStompText(text) + "\"]");
    ASSERT_TRUE(inner);
    EXPECT_EQ(*inner, text);
    auto back = parseStompFrame(*inner);
    EXPECT_EQ(back.command, f.command);
    EXPECT_EQ(back.headers, f.headers);
    EXPECT_EQ(back.body, f.body);
    EXPECT_FALSE(unwrapArrayMessage(R"({"method":"connect"})"));
    EXPECT_FALSE(unwrapArrayMessage("[]"));
}

TEST(StompFrame, IdsAndMessageIds) {
    // Leading whitespace and one sign are accepted, and parsing stops at the first non-digit. A
    // value outside the 32-bit signed range, such as 2147483648 or -2147483649, gives nullopt
    // rather than a clamped number.
    EXPECT_EQ(parseStompId("3"), 3);
    EXPECT_EQ(parseStompId("  42abc"), 42);
    EXPECT_EQ(parseStompId("-5"), -5);
    EXPECT_EQ(parseStompId("abc"), std::nullopt);
    EXPECT_EQ(parseStompId(""), std::nullopt);
    EXPECT_EQ(parseStompId("2147483648"), std::nullopt);
    EXPECT_EQ(parseStompId("-2147483648"), INT32_MIN);
    EXPECT_EQ(parseStompId("-2147483649"), std::nullopt);
    EXPECT_EQ(parseStompId("99999999999999999999"), std::nullopt);
    EXPECT_EQ(parseStompId("\t\r\n+7"), 7);
    EXPECT_EQ(parseStompId("+-7"), std::nullopt);
    EXPECT_EQ(parseStompId("- 7"), std::nullopt);
    EXPECT_EQ(parseStompId("+"), std::nullopt);
    EXPECT_EQ(parseStompId("   "), std::nullopt);
    EXPECT_TRUE(std::regex_match(generateMessageId(), std::regex(R"(msg-\d{17,}-\d+)")));
    EXPECT_NE(generateMessageId(), generateMessageId());
}
