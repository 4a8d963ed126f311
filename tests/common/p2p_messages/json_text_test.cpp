/*
 * Exercises the JSON text layer. It covers parseJsonText with its nesting limit and its rejection
 * of malformed input, parse errors that keep input text out of their message, and the compact
 * output of toJsonText and toLogJsonText. The message readers are applied to the parsed values, so
 * a bad text may fail at either step and both kinds of failure are covered.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/JsonText.h"
#include "common/P2PMessages.h"
#include "common/VpnInfo.h"

using nlohmann::json;

namespace {

// Wraps inner in depth opening brackets and the same number of closing ones. For example,
// nested(2) gives [[1]], which is nesting depth 2.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(JsonText, NestingIsBounded) {
    // Depth exactly kJsonMaxDepth parses and one more throws. The optional second argument
    // replaces the limit, so nested(3) fails under a limit of 2.
    EXPECT_NO_THROW(parseJsonText(nested(kJsonMaxDepth)));
    EXPECT_THROW(parseJsonText(nested(kJsonMaxDepth + 1)), json::parse_error);
    EXPECT_THROW(parseJsonText(nested(3), 2), json::parse_error);
    // Objects count toward depth like arrays. {a:{b:[]}} is three levels and passes a limit of 3,
    // while putting {} inside the array makes four and throws.
    EXPECT_NO_THROW(parseJsonText("{\"a\":{\"b\":[]}}", 3));
    EXPECT_THROW(parseJsonText("{\"a\":{\"b\":[{}]}}", 3), json::parse_error);
    // Far too deep for any recursive walk: refused early, whether closed or not.
    EXPECT_THROW(parseJsonText(nested(1000000)), json::parse_error);
    EXPECT_THROW(parseJsonText(std::string(1000000, '{')), json::parse_error);
}

// Hostile texts as they could arrive on the peer link or from the cloud: each
// fails to parse or to read, never crashes.
TEST(JsonText, HostileTextsGiveErrors) {
    for (std::string bad : {
             // The length-taking constructor keeps the embedded NUL in the 9-byte text, which a
             // plain C string would cut off. Both that text and the one with a trailing x have
             // data after a complete value, which must be rejected.
             std::string(""), std::string("   "), std::string("{"), std::string("{\"a\":}"), std::string("[1,]"),
             std::string("{\"clientId\":\"\xC3\x28\"}"),          // ill-formed UTF-8
             std::string("{\"clientId\":\"\xED\xA0\x80\"}"),      // encoded surrogate
             std::string("{\"clientId\":\"\xF8\x88\x80\x80\x80\"}"),
             std::string("{\"clientId\":\"\\ud800\"}"),          // lone surrogate escape
             std::string("{\"a\":1}\0{", 9), std::string("{\"a\":1} x"), std::string("nul"),
             std::string("{\"errorCode\":1e400}"), std::string("{\"errorCode\":-1e400}"),
         }) {
        // EXPECT_ANY_THROW accepts a parse_error from parseJsonText as well as a type error from
        // either reader.
        EXPECT_ANY_THROW(readP2PTaskRequest(parseJsonText(bad))) << bad;
        EXPECT_ANY_THROW(readP2PRequestResult(parseJsonText(bad))) << bad;
    }
    // Parseable but hostile: a number far outside every integer type.
    EXPECT_THROW(readP2PRequestResult(parseJsonText(R"({"errorCode":123456789012345678901234567890})")),
                 json::type_error);
    // 1e308 parses as an ordinary number, so the failure must come from readVpnInfo as a
    // type_error.
    EXPECT_THROW(readVpnInfo(parseJsonText(R"({"wgConfig":{"wgPeer":[{"keepAlive":1e308}]}})")), json::type_error);
}

// Each text puts the secret before a fault: ill-formed UTF-8, a raw newline inside a string, or a
// bare word. The message must say parse error yet contain no part of the secret.
TEST(JsonText, ParseErrorsDoNotQuoteTheInput) {
    const std::string secret = "SECRETKEYMATERIAL";
    for (std::string text : {"{\"privateKey\":\"" + secret + "\xC3\x28\"}", "{\"privateKey\":\"" + secret + "\n\"}",
                             "{\"privateKey\":" + secret + "}"}) {
        try {
            parseJsonText(text);
            ADD_FAILURE() << "parsed " << text;
        } catch (const json::parse_error& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
        }
    }
}

TEST(JsonText, WritesCompactSortedRawUtf8) {
    json j = parseJsonText("{ \"b\" : [ 1 , 2 ], \"Z\" : \"é\", \"a\" : { \"y\" : null, \"x\" : true } }");
    EXPECT_EQ(toJsonText(j), "{\"Z\":\"é\",\"a\":{\"x\":true,\"y\":null},\"b\":[1,2]}");
    json bad = std::string("\xFF");
    // The strict writer throws on a string that is not UTF-8. toLogJsonText instead replaces the
    // bad byte and returns a quoted string.
    EXPECT_THROW(toJsonText(bad), json::type_error);
    EXPECT_EQ(toLogJsonText(bad), "\"\xEF\xBF\xBD\"");
}
