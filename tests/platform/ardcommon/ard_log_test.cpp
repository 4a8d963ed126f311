#include <errno.h>
#include <stdlib.h>
#include <time.h>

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

extern "C" int ardCApiCheck(const char* path);

namespace {

// 2025-03-03 09:05:07.123 UTC
constexpr long long kFixedMs = 1740992707123LL;
long long fixedWall() { return kFixedMs; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class ArdLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ArdWLogInit();
        ArdWLogSetClock(&fixedWall);
    }
    void TearDown() override { ArdWLogInit(); }
    // The agent's own set-up sequence, with the log file in dir/logs.
    std::filesystem::path agentSetUp() {
        auto logs = dir.path() / "logs";
        EXPECT_EQ(ArdWDirectoryCreate(logs.c_str()), 0);
        ArdWLogEnableTimestamp(1);
        ArdWLogSetTimestampFormat(4);
        ArdWLogSetLevel(2);
        for (int m : {0, 1, 4, 5, 6}) ArdWLogEnableModule(1, m);
        auto file = logs / "PeerAgent_20250303_090507.log";
        EXPECT_EQ(ArdWLogSetFileMode(file.c_str(), 0), 0);
        ArdWLogSetMode(9);
        return file;
    }
    TempDir dir;
};

TEST_F(ArdLogTest, AgentSetUpWritesEnabledModulesAndLevelsWithTimestamp) {
    EXPECT_EQ(ArdWLog(0, 2, "before set-up"), 0);
    auto file = agentSetUp();
    ArdWLog(0, 2, "%s:%d  event thread started\n", "_p2p_event_thread", 755);
    ArdWLog(5, 5, "pcAddr = %s", "192.0.2.7");
    ArdWLog(6, 6, "send pack %d", 3);
    EXPECT_EQ(ArdWLog(3, 5, "module 3 is not enabled"), 0);
    EXPECT_EQ(ArdWLog(0, 1, "below the level"), 0);
    EXPECT_EQ(ArdWLog(64, 5, "no such module"), 0);
    ArdWLogEnableModule(0, 5);
    EXPECT_EQ(ArdWLog(5, 5, "module 5 disabled again"), 0);

    auto got = lines(readWholeFile(file));
    ASSERT_EQ(got.size(), 3u) << readWholeFile(file);
    std::regex shape(R"(2025-03-03 09:05:07\.123 \[M(\d) L(\d)\] \[TID:\d+\] (.*))");
    std::vector<std::string> texts = {"_p2p_event_thread:755  event thread started", "pcAddr = 192.0.2.7",
                                      "send pack 3"};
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
        EXPECT_EQ(got[i].rfind(cases[i].prefix, 0), 0u) << "format " << cases[i].format << ": " << got[i];
    }
    EXPECT_EQ(got.back(), "[M0 L2] plain");
}

TEST_F(ArdLogTest, LinesStayWholeAcrossThreadsAndLengths) {
    auto file = agentSetUp();
    ArdWLogEnableTimestamp(0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    std::string longText(5000, 'a');
    EXPECT_EQ(ArdWLog(6, 5, "<<%s>>", longText.c_str()), static_cast<int>(8 + 5000 + 4 + 1));
    ArdWLog(6, 5, "ends with a line feed\n");
    std::vector<std::thread> threads;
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

TEST_F(ArdLogTest, FilesAndFolders) {
    auto nested = dir.path() / "a" / "b" / "c";
    EXPECT_EQ(ArdWDirectoryCreate(nested.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(ArdWDirectoryCreate(nested.c_str()), 0);  // existing folder
    std::ofstream(dir.path() / "plain") << "x";
    EXPECT_EQ(ArdWDirectoryCreate((dir.path() / "plain").c_str()), -ENOTDIR);
    EXPECT_EQ(ArdWDirectoryCreate((dir.path() / "plain" / "sub").c_str()), -ENOTDIR);
    EXPECT_EQ(ArdWDirectoryCreate(""), -EINVAL);

    EXPECT_EQ(ArdWLogSetFileMode((dir.path() / "missing" / "x.log").c_str(), 0), -ENOENT);
    EXPECT_EQ(ArdWLogEnableModule(1, 64), -EINVAL);

    auto file = dir.path() / "x.log";
    std::ofstream(file) << "old line\n";
    ArdWLogEnableModule(1, 0);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    ASSERT_EQ(ArdWLogSetFileMode(file.c_str(), ARD_WLOG_FILE_APPEND), 0);
    ArdWLog(0, 0, "appended");
    EXPECT_EQ(readWholeFile(file), "old line\n[M0 L0] appended\n");
    ASSERT_EQ(ArdWLogSetFileMode(file.c_str(), ARD_WLOG_FILE_TRUNCATE), 0);
    ArdWLog(0, 0, "fresh");
    EXPECT_EQ(readWholeFile(file), "[M0 L0] fresh\n");
    // A path that cannot be opened keeps the file there was.
    EXPECT_EQ(ArdWLogSetFileMode((dir.path() / "missing" / "y.log").c_str(), ARD_WLOG_FILE_APPEND), -ENOENT);
    ArdWLog(0, 0, "still here");
    EXPECT_EQ(readWholeFile(file), "[M0 L0] fresh\n[M0 L0] still here\n");
}

TEST_F(ArdLogTest, CallableFromC) {
    auto file = dir.path() / "c.log";
    EXPECT_GT(ardCApiCheck(file.c_str()), 0);
    EXPECT_EQ(readWholeFile(file).rfind("[M0 L2] ardCApiCheck:", 0), 0u) << readWholeFile(file);
}

TEST(ArdTime, Clocks) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long sys = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    long long wall = ArdTimeCurrentTimeMSec();
    EXPECT_LE(sys, wall);
    EXPECT_LT(wall - sys, 60000);  // milliseconds, not seconds or microseconds
    long long t1 = ArdTimeTickCount();
    long long t2 = ArdTimeTickCount();
    EXPECT_LE(t1, t2);
    EXPECT_GE(ArdTimeCurrentTimeMSec(), wall);
}

TEST(WinUtils, SoftwareTypeFillsTheBuffer) {
    char buffer[ARD_SOFTWARE_TYPE_SIZE] = {};
    ASSERT_EQ(WinUtilsSoftwareType(buffer, sizeof buffer), 0);
    // The text the crash dumps of every program carry.
    EXPECT_EQ(std::string(buffer), crashSoftwareType());
#if defined(__x86_64__)
    EXPECT_STREQ(buffer, "x64");
#endif
    char tiny[2] = {};
    EXPECT_EQ(WinUtilsSoftwareType(tiny, sizeof tiny), -ERANGE);
    EXPECT_EQ(WinUtilsSoftwareType(nullptr, 64), -EINVAL);
}

}  // namespace
