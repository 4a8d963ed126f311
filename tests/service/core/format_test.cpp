#include <gtest/gtest.h>

#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

TEST(SafeFormat, Table) {
    EXPECT_EQ(safeFormat("{} and {}", 1, "two"), "1 and two");
    EXPECT_EQ(safeFormat("{} and {}", 1), "[FORMAT ERROR]");
    EXPECT_EQ(safeFormat("{:.2f}", 3.14159), "3.14");
    EXPECT_EQ(safeFormat("{:x}", 255u), "ff");
    EXPECT_EQ(safeFormat("{:d}", std::string("text")), "[FORMAT ERROR]");
    EXPECT_EQ(safeFormat("{", 1), "[FORMAT ERROR]");
    EXPECT_EQ(safeFormat("no placeholders", 1, 2), "no placeholders");
    EXPECT_EQ(safeFormat("plain"), "plain");
}

TEST(Redact, ShowsShortPrefixAndLength) {
    EXPECT_EQ(redact(""), "(0)");
    EXPECT_EQ(redact("abc"), "(3)");
    EXPECT_EQ(redact("abcdefgh"), "ab\xE2\x80\xA6(8)");
    std::string token(32, 'x');
    token[0] = 'Q';
    EXPECT_EQ(redact(token), "Qxxx\xE2\x80\xA6(32)");
    EXPECT_EQ(redact(token).find(token.substr(0, 5)), std::string::npos);
}

namespace {
struct Counted {
    int* builds;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
    ++*c.builds;
    return os << "built";
}
struct Capture : qlog::ILogHandler {
    std::vector<std::pair<std::string, qlog::LogLevel>> lines;
    void log(const std::string& m, qlog::LogLevel l) override { lines.emplace_back(m, l); }
};
}  // namespace

TEST(LogMacros, SuppressedStatementBuildsNoText) {
    Capture cap;
    qlog::logger::setHandler(&cap);
    qlog::logger::setLogLevel(qlog::LogLevel::Warning);
    int builds = 0;
    QLOG_INFO << Counted{&builds};
    QLOG_DEBUG << Counted{&builds};
    EXPECT_EQ(builds, 0);
    QLOG_ERROR << Counted{&builds};
    EXPECT_EQ(builds, 1);
    if (true)
        QLOG_CRITICAL << "x";
    else
        FAIL() << "the macro must not capture a following else";
    qlog::logger::setHandler(nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].first, "built");
    EXPECT_EQ(cap.lines[0].second, qlog::LogLevel::Error);
    EXPECT_EQ(cap.lines[1].second, qlog::LogLevel::Critical);
}

TEST(LogCut, ValuesAndWholeLinesStayShort) {
    EXPECT_EQ(qlog::logCut("short"), "short");
    EXPECT_EQ(qlog::logCut(std::string(300, 'a')), std::string(300, 'a'));
    EXPECT_EQ(qlog::logCut(std::string(301, 'a')), std::string(286, 'a') + "...(301 bytes)");
    // Never inside a UTF-8 character: "é" is two bytes, the cut falls between them.
    EXPECT_EQ(qlog::logCut(std::string(285, 'a') + "\xC3\xA9" + std::string(20, 'b'), 300),
              std::string(285, 'a') + "...(307 bytes)");

    // A statement nobody cut: one megabyte of outside text still makes a short line.
    Capture cap;
    qlog::logger::setHandler(&cap);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    const std::string huge(1 << 20, 'v');
    QLOG_INFO << "[VPN] Deleting VPN: " << huge;
    QLOG_INFO << "[VPN] control\r\ncharacters stay escaped " << std::string(5000, '\n');
    qlog::logger::setHandler(nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].first.rfind("[VPN] Deleting VPN: vvv", 0), 0u);
    EXPECT_LE(cap.lines[0].first.size(), qlog::kMaxLogLineBytes + 32);
    EXPECT_NE(cap.lines[0].first.find("...(" + std::to_string(huge.size() + 20) + " bytes)"), std::string::npos);
    EXPECT_EQ(cap.lines[1].first.find('\n'), std::string::npos);
    // Escaped first, then cut: a line of control characters stays within 2 KiB.
    EXPECT_LE(cap.lines[1].first.size(), qlog::kMaxLogLineBytes);
    EXPECT_NE(cap.lines[1].first.find("...(5039 bytes)"), std::string::npos) << cap.lines[1].first.substr(0, 100);
}

// A value is escaped and cut once, where it is put in the line: the logger's
// own escape and cut leave it as it is, so its suffix still gives the size it
// came with (a body of control characters once read "...(1057 bytes)").
TEST(LogCut, AValueIsCutOnceAndKeepsItsSize) {
    Capture cap;
    qlog::logger::setHandler(&cap);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    const std::string body(5000, '\x01');
    QLOG_INFO << safeFormat("[HTTP] [REQ BODY] {}", qlog::logCut(body, qlog::kLogBodyBytes));
    QLOG_INFO << "[VPN] two values " << qlog::logCut(std::string(900, '\n')) << " and " << qlog::logCut("a\tb");
    qlog::logger::setHandler(nullptr);
    ASSERT_EQ(cap.lines.size(), 2u);
    const std::string& line = cap.lines[0].first;
    EXPECT_EQ(line.rfind("[HTTP] [REQ BODY] \\x01\\x01", 0), 0u) << line.substr(0, 60);
    EXPECT_TRUE(line.ends_with("\\x01...(5000 bytes)")) << line.substr(line.size() - 60);
    EXPECT_LE(line.size(), std::string("[HTTP] [REQ BODY] ").size() + qlog::kLogBodyBytes);
    EXPECT_NE(cap.lines[1].first.find("\\n...(900 bytes) and a\\tb"), std::string::npos) << cap.lines[1].first;
    EXPECT_LE(cap.lines[1].first.size(), qlog::kMaxLogLineBytes);
}

// The cut counts the escapes, keeps the size of the text as it came, and never
// ends inside an escape or a UTF-8 character.
TEST(LogCut, EscapeThenCut) {
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"fits", "a\tb\n", 20, "a\\tb\\n"},
        {"exactly the limit", std::string("\x01\x02", 2), 8, "\\x01\\x02"},
        {"cut before an escape", std::string(20, '\x01'), 26, "\\x01\\x01\\x01...(20 bytes)"},
        {"cut counts the suffix", std::string(30, 'a'), 20, std::string(7, 'a') + "...(30 bytes)"},
        {"never inside UTF-8", std::string(6, 'a') + "\xC3\xA9" + std::string(20, 'b'), 20,
         std::string(6, 'a') + "...(28 bytes)"},
        {"UTF-8 kept whole", "\xC3\xA9\xC3\xA9", 20, "\xC3\xA9\xC3\xA9"},
        {"stray continuation bytes are escaped, each whole", "\x01" + std::string(30, '\x97'), 24,
         "\\x01\\x97...(31 bytes)"},
        {"a whole character before stray bytes stays", "\xC3\xA9" + std::string(20, '\x97'), 19,
         "\xC3\xA9\\x97...(22 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = qlog::escapeAndCut(c.text, c.max);
        EXPECT_EQ(out, c.expected);
        EXPECT_LE(out.size(), std::max(c.max, c.expected.size()));
        EXPECT_EQ(out.find_first_of(std::string("\r\n\x01", 3)), std::string::npos);
    }
    // Every length of a text of escapes and UTF-8 gives at most the limit.
    std::string mixed;
    for (int i = 0; i < 200; ++i) mixed += i % 3 == 0 ? "\n" : i % 3 == 1 ? "\xC3\xA9" : "\x7f";
    for (size_t max = 20; max < 700; max += 7) EXPECT_LE(qlog::escapeAndCut(mixed, max).size(), max) << max;
}

// Bytes that are no well-formed UTF-8 (a request body of any bytes) are
// escaped one by one as control bytes are; well-formed characters stay, and a
// text escaped once is left as it is by a second escape (a value cut with
// logCut, then the whole line).
TEST(LogCut, InvalidUtf8IsEscapedByteByByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xC0\xAF", "\\xc0\\xaf"},                          // overlong "/"
        {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},                 // overlong, three bytes
        {"\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},        // overlong, four bytes
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                 // a surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},        // beyond U+10FFFF
        {"\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xE2\x82" "a", "\\xe2\\x82" "a"},                  // a character cut short
        {"\x97\xC3\xA9", "\\x97\xC3\xA9"},                   // a stray continuation byte
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // the edges
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(qlog::escapeControls(text), expected);
        EXPECT_EQ(qlog::escapeControls(expected), expected);
        EXPECT_EQ(qlog::escapeAndCut(text, 100), expected);
    }

    Capture cap;
    qlog::logger::setHandler(&cap);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    QLOG_INFO << safeFormat("[HTTP] [REQ BODY] {}", qlog::logCut("{\"vpnId\":\"\xff\xfe\"}", qlog::kLogBodyBytes));
    qlog::logger::setHandler(nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, "[HTTP] [REQ BODY] {\"vpnId\":\"\\xff\\xfe\"}");
}
