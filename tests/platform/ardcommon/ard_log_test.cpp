/*
 * Tests the ArdW logging calls and the clock and software-type helpers, which all share one global
 * logger. Each test starts from ArdWLogInit with TZ set to UTC and a fixed wall clock, so every
 * run gets the same timestamps and rotated file names. TearDown calls ArdWLogInit again, so no
 * open file or setting reaches the next test. agentSetUp makes the calls in the agent's order:
 * folder, timestamp, level, modules, file, then output mode. Each test reads the written file back
 * and compares it line by line, each line whole.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CrashHandler.h"
#include "platform/ardcommon/ArdCommonUtil.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"

// Defined in the C file of the test program. It enables module 0, opens path for appending,
// switches to file output and returns ArdWLog's result, or -1 if a set-up call fails.
extern "C" int ardCApiCheck(const char* path);

namespace {

// 2025-03-03 09:05:07.123 UTC
constexpr long long kFixedMs = 1740992707123LL;
// Passed to ArdWLogSetClock, so every line and every rotated file name sees the same millisecond.
long long fixedWall() { return kFixedMs; }

// Splits on line feeds. A final line feed gives no empty last element, so only a blank line inside
// the file shows up as an empty string, and that fails the comparisons.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class ArdLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pins the zone so the expected time text holds whatever zone the host uses.
        setenv("TZ", "UTC", 1);
        tzset();
        // Resets the logger's global state; the tests show that afterwards no module is enabled
        // and timestamps are off.
        ArdWLogInit();
        ArdWLogSetClock(&fixedWall);
    }
    void TearDown() override { ArdWLogInit(); }
    // The agent's own set-up sequence, with the log file in dir/logs.
    std::filesystem::path agentSetUp() {
        auto logs = dir.path() / "logs";
        // Also returns 0 when the folder already exists, as FilesAndFolders checks.
        EXPECT_EQ(ArdWDirectoryCreate(logs.c_str()), 0);
        ArdWLogEnableTimestamp(1);
        ArdWLogSetTimestampFormat(4);
        // Level 2 is the lowest level still written; the first test shows level 1 being dropped.
        ArdWLogSetLevel(2);
        for (int m : {0, 1, 4, 5, 6}) ArdWLogEnableModule(1, m);
        // The name carries the fixed clock's second, the same one the rotation format later
        // yields, which is why rotated files get the _1, _2 and _3 suffixes.
        auto file = logs / "PeerAgent_20250303_090507.log";
        EXPECT_EQ(ArdWLogSetFileMode(file.c_str(), 0), 0);
        // Set last, after the file is open. With this mode each line carries [TID:n] after the
        // head, and ARD_WLOG_MODE_FILE leaves it out.
        ArdWLogSetMode(9);
        return file;
    }
    TempDir dir;
};

TEST_F(ArdLogTest, AgentSetUpWritesEnabledModulesAndLevelsWithTimestamp) {
    // Nothing is enabled yet after ArdWLogInit, so the call writes nothing and returns 0.
    EXPECT_EQ(ArdWLog(0, 2, "before set-up"), 0);
    auto file = agentSetUp();
    // The line feed that ends this format must not give a blank line after it.
    ArdWLog(0, 2, "%s:%d  event thread started\n", "_p2p_event_thread", 755);
    ArdWLog(5, 5, "pcAddr = %s", "192.0.2.7");
    ArdWLog(6, 6, "send pack %d", 3);
    // These three calls each return 0 for a different reason: module 3 is not enabled, level 1 is
    // below level 2, and module 64 is out of range.
    EXPECT_EQ(ArdWLog(3, 5, "module 3 is not enabled"), 0);
    EXPECT_EQ(ArdWLog(0, 1, "below the level"), 0);
    EXPECT_EQ(ArdWLog(64, 5, "no such module"), 0);
    // A first argument of 0 turns module 5 off again.
    ArdWLogEnableModule(0, 5);
    EXPECT_EQ(ArdWLog(5, 5, "module 5 disabled again"), 0);

    auto got = lines(readWholeFile(file));
    ASSERT_EQ(got.size(), 3u) << readWholeFile(file);
    std::regex shape(R"(2025-03-03 09:05:07\.123 \[M(\d) L(\d)\] \[TID:\d+\] (.*))");
    std::vector<std::string> texts = {"_p2p_event_thread:755  event thread started", "pcAddr = 192.0.2.7",
                                      "send pack 3"};
    // Each entry is the module digit then the level digit of a head, e.g. "55" for [M5 L5].
    std::vector<std::string> heads = {"02", "55", "66"};
    for (size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, shape)) << got[i];
        EXPECT_EQ(m[1].str() + m[2].str(), heads[i]);
        EXPECT_EQ(m[3].str(), texts[i]);
    }
}

TEST_F(ArdLogTest, TimestampFormats) {
    auto file = agentSetUp();
    struct Case {
        int format;
        const char* prefix;
    } cases[] = {
        {0, "1740992707123 "},       {1, "09:05:07 "},
        {2, "09:05:07.123 "},        {3, "2025-03-03 09:05:07 "},
        {4, "2025-03-03 09:05:07.123 "}, {17, "2025-03-03 09:05:07.123 "},
    };
    // Each case writes one line with its format in force. Format 17 is not one of 0 to 4 and
    // yields the same prefix as 4.
    for (const auto& c : cases) {
        ArdWLogSetTimestampFormat(c.format);
        ArdWLog(0, 2, "x");
    }
    ArdWLogEnableTimestamp(0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);  // no thread id either
    ArdWLog(0, 2, "plain");
    auto got = lines(readWholeFile(file));
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(got[i].rfind(cases[i].prefix, 0), 0u) << "format " << cases[i].format << ": " << got[i];
    }
    EXPECT_EQ(got.back(), "[M0 L2] plain");
}

TEST_F(ArdLogTest, LinesStayWholeAcrossThreadsAndLengths) {
    auto file = agentSetUp();
    ArdWLogEnableTimestamp(0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    std::string longText(1500, 'a');
    // The return value is the number of bytes written: 8 for the head "[M6 L5] ", 1504 for the
    // text with its brackets and 1 for the line feed, 1513 in all. A 1500-byte text is not cut.
    EXPECT_EQ(ArdWLog(6, 5, "<<%s>>", longText.c_str()), static_cast<int>(8 + 1500 + 4 + 1));
    ArdWLog(6, 5, "ends with a line feed\n");
    std::vector<std::thread> threads;
    // Four threads write 200 lines each at the same time. 800 matching lines show that no line was
    // mixed with another.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) ArdWLog(0, 2, "thread %d line %03d %s", t, i, "0123456789abcdef");
        });
    for (auto& th : threads) th.join();

    auto got = lines(readWholeFile(file));
    ASSERT_EQ(got.size(), 2u + 800u);
    EXPECT_EQ(got[0], "[M6 L5] <<" + longText + ">>");
    EXPECT_EQ(got[1], "[M6 L5] ends with a line feed");
    std::regex shape(R"(\[M0 L2\] thread [0-3] line \d{3} 0123456789abcdef)");
    for (size_t i = 2; i < got.size(); ++i) EXPECT_TRUE(std::regex_match(got[i], shape)) << got[i];
}

// The text of a line as the service's lines are: escaped, cut to 2 KiB with
// the size it came with (one cloud answer, 104 KB on the test site, stays one
// short line); the line feeds that end it are no blank lines.
TEST_F(ArdLogTest, TextIsEscapedAndCutToOneShortLine) {
    auto file = agentSetUp();
    ArdWLogEnableTimestamp(0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    // 104014 bytes: 12 before the filler, 104000 of filler and 2 after. The cut line reports that
    // total.
    const std::string answer = "{\"p2pInfo\":\"" + std::string(104000, 'x') + "\"}";
    const std::string controls(5000, '\x01');
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // the line without its head
    } cases[] = {
        {"breaks escaped", "a\r\nb\tc\x7f", "a\\r\\nb\\tc\\x7f"},
        {"ending line feeds dropped", "dump\n\n\n\n", "dump"},
        {"a 104 KB answer", answer, answer.substr(0, 2048 - 17) + "...(104014 bytes)"},
        {"control characters counted escaped", controls,
         [] {
             std::string kept;
             // Each escaped \x01 takes 4 bytes and is kept whole. (2048 - 15) / 4 gives 508
             // escapes, or 2032 bytes, and the 15-byte suffix makes 2047. So the cut is measured
             // on the escaped text, not on the 5000 raw bytes.
             for (int i = 0; i < (2048 - 15) / 4; ++i) kept += "\\x01";
             return kept + "...(5000 bytes)";
         }()},
    };
    // In the answer case, 2031 kept bytes plus the 17-byte "...(104014 bytes)" fill exactly 2048.
    // Passing each text through %s keeps it from being read as a format.
    for (const auto& c : cases) ArdWLog(6, 5, "%s", c.text.c_str());
    auto got = lines(readWholeFile(file));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(got[i], "[M6 L5] " + cases[i].expected);
        // The head is 8 bytes, so a text cut to the limit keeps the whole line within 8 bytes plus
        // that limit.
        EXPECT_LE(got[i].size(), 8u + ARD_WLOG_MAX_TEXT);
    }
}

// A full file makes way for a new one named by the log's clock ("_<n>" within
// one second), the line that fills it written whole; each file holds at most
// the limit and one line, and no line is lost or split.
TEST_F(ArdLogTest, AFullFileMakesWayForANewOneNamedByTheTime) {
    auto first = agentSetUp();  // logs/PeerAgent_20250303_090507.log, the clock's second
    ArdWLogEnableTimestamp(0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    // The same pattern as the first file's name. With the fixed clock each new name equals the
    // first, so the logger adds _1, _2 and _3.
    const std::string format = (dir.path() / "logs" / "PeerAgent_%Y%m%d_%H%M%S.log").string();
    ASSERT_EQ(ArdWLogSetFileLimit(300, format.c_str()), 0);
    const std::string filler(83, 'f');
    // Each line is 8 bytes of head, 8 for "line nn ", 83 of filler and 1 line feed, 100 bytes in
    // all. A 300-byte limit therefore holds three lines per file: 3, 3, 3 and 1 across four files.
    for (int i = 0; i < 10; ++i) ArdWLog(0, 2, "line %02d %s", i, filler.c_str());  // 100 bytes a line
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs")) names.push_back(e.path().filename());
    // The name without a suffix sorts first because '.' comes before '_'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PeerAgent_20250303_090507.log", "PeerAgent_20250303_090507_1.log",
                                               "PeerAgent_20250303_090507_2.log", "PeerAgent_20250303_090507_3.log"}));
    // next runs across the sorted files, so the check also proves the lines keep their order from
    // file to file.
    int next = 0;
    for (const auto& name : names) {
        auto text = readWholeFile(dir.path() / "logs" / name);
        EXPECT_LE(text.size(), 300u) << name;
        for (const auto& l : lines(text)) {
            char expected[16];
            snprintf(expected, sizeof expected, "line %02d ", next++);
            EXPECT_EQ(l, "[M0 L2] " + std::string(expected) + filler) << name;
        }
    }
    EXPECT_EQ(next, 10);
    EXPECT_EQ(std::filesystem::file_size(first), 300u);

    // A next file that cannot be opened keeps the current one, tried again
    // after another limit's worth.
    const std::string nowhere = (dir.path() / "missing" / "x_%S.log").string();
    // The target folder does not exist, so rotation cannot open the next file.
    ASSERT_EQ(ArdWLogSetFileLimit(150, nowhere.c_str()), 0);
    // The _3 file already holds 100 bytes, so these lines pass the 150-byte limit and set off the
    // failed attempt.
    for (int i = 0; i < 5; ++i) ArdWLog(0, 2, "kept %d", i);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_NE(readWholeFile(dir.path() / "logs" / names.back()).find("kept 4"), std::string::npos);
    // A null name format or a negative limit is refused with -EINVAL.
    EXPECT_EQ(ArdWLogSetFileLimit(100, nullptr), -EINVAL);
    EXPECT_EQ(ArdWLogSetFileLimit(-1, format.c_str()), -EINVAL);
}

// Log files are the owner's alone, or the named group's to read as well.
TEST_F(ArdLogTest, FilesAreReadableByTheOwnerAndTheGroupOnly) {
    // Keeps the permission bits only. If stat fails it returns 07777, which never equals an
    // expected mode.
    auto modeOf = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
    };
    auto file = agentSetUp();
    EXPECT_EQ(modeOf(file), 0600u);
    // An unknown group leaves the file as it was, at 0600.
    ArdWLogSetFileGroup(kNoSuchGroup);
    EXPECT_EQ(modeOf(file), 0600u);
    // Making the group below needs root; without it the test ends here, marked as skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    ArdWLogSetFileGroup(group.name.c_str());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group.gid);
    // And so the next file after a full one.
    const std::string format = (dir.path() / "logs" / "next_%S.log").string();
    // The first line passes the 10-byte limit and forces a rotation. %S gives the fixed clock's
    // seconds, so the new name is known in advance.
    ArdWLogSetFileLimit(10, format.c_str());
    ArdWLog(0, 2, "fills the first file");
    auto next = dir.path() / "logs" / "next_07.log";
    ASSERT_TRUE(std::filesystem::exists(next));
    ASSERT_EQ(::stat(next.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group.gid);
    ArdWLogInit();  // lets the file go before the group
}

TEST_F(ArdLogTest, FilesAndFolders) {
    auto nested = dir.path() / "a" / "b" / "c";
    // Creates every missing level of the nested path.
    EXPECT_EQ(ArdWDirectoryCreate(nested.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(ArdWDirectoryCreate(nested.c_str()), 0);  // existing folder
    std::ofstream(dir.path() / "plain") << "x";
    // A path that is a regular file, or that lies under one, gives -ENOTDIR.
    EXPECT_EQ(ArdWDirectoryCreate((dir.path() / "plain").c_str()), -ENOTDIR);
    EXPECT_EQ(ArdWDirectoryCreate((dir.path() / "plain" / "sub").c_str()), -ENOTDIR);
    EXPECT_EQ(ArdWDirectoryCreate(""), -EINVAL);

    // The missing parent folder is not created, so the open fails with -ENOENT.
    EXPECT_EQ(ArdWLogSetFileMode((dir.path() / "missing" / "x.log").c_str(), 0), -ENOENT);
    // Module numbers must stay below 64.
    EXPECT_EQ(ArdWLogEnableModule(1, 64), -EINVAL);

    auto file = dir.path() / "x.log";
    std::ofstream(file) << "old line\n";
    // Only module 0 is enabled. The level left by ArdWLogInit lets level 0 through, as the lines
    // below show.
    ArdWLogEnableModule(1, 0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    // APPEND keeps the old line; TRUNCATE on the same path empties the file first.
    ASSERT_EQ(ArdWLogSetFileMode(file.c_str(), ARD_WLOG_FILE_APPEND), 0);
    ArdWLog(0, 0, "appended");
    EXPECT_EQ(readWholeFile(file), "old line\n[M0 L0] appended\n");
    ASSERT_EQ(ArdWLogSetFileMode(file.c_str(), ARD_WLOG_FILE_TRUNCATE), 0);
    ArdWLog(0, 0, "fresh");
    EXPECT_EQ(readWholeFile(file), "[M0 L0] fresh\n");
    // A path that cannot be opened keeps the file there was.
    EXPECT_EQ(ArdWLogSetFileMode((dir.path() / "missing" / "y.log").c_str(), ARD_WLOG_FILE_APPEND), -ENOENT);
    // The failed open above left x.log as the target.
    ArdWLog(0, 0, "still here");
    EXPECT_EQ(readWholeFile(file), "[M0 L0] fresh\n[M0 L0] still here\n");
}

TEST_F(ArdLogTest, CallableFromC) {
    auto file = dir.path() / "c.log";
    // The C function returns ArdWLog's byte count, so a positive result means the line was
    // written. C's __func__ puts the function name at the start of the text.
    EXPECT_GT(ardCApiCheck(file.c_str()), 0);
    EXPECT_EQ(readWholeFile(file).rfind("[M0 L2] ardCApiCheck:", 0), 0u) << readWholeFile(file);
}

TEST(ArdTime, Clocks) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The realtime clock in milliseconds, read before ArdTimeCurrentTimeMSec so that sys <= wall
    // should hold.
    long long sys = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    long long wall = ArdTimeCurrentTimeMSec();
    EXPECT_LE(sys, wall);
    EXPECT_LT(wall - sys, 60000);  // milliseconds, not seconds or microseconds
    // The tick count is only checked never to go back between two reads.
    long long t1 = ArdTimeTickCount();
    long long t2 = ArdTimeTickCount();
    EXPECT_LE(t1, t2);
    EXPECT_GE(ArdTimeCurrentTimeMSec(), wall);
}

TEST(WinUtils, SoftwareTypeFillsTheBuffer) {
    char buffer[ARD_SOFTWARE_TYPE_SIZE] = {};
    // A buffer of ARD_SOFTWARE_TYPE_SIZE bytes is large enough, so the call returns 0.
    ASSERT_EQ(WinUtilsSoftwareType(buffer, sizeof buffer), 0);
    // The text the crash dumps of every program carry.
    EXPECT_EQ(std::string(buffer), crashSoftwareType());
#if defined(__x86_64__)
    EXPECT_STREQ(buffer, "x64");
#endif
    char tiny[2] = {};
    // A buffer too small for the text gives -ERANGE; a null buffer gives -EINVAL whatever size is
    // passed.
    EXPECT_EQ(WinUtilsSoftwareType(tiny, sizeof tiny), -ERANGE);
    EXPECT_EQ(WinUtilsSoftwareType(nullptr, 64), -EINVAL);
}

}  // namespace
