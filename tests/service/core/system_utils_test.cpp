#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "service/core/util/SystemUtils.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SystemUtils, PathsAndVersions) {
    EXPECT_EQ(getModulePath().filename(), "service_core_basics_tests");
    EXPECT_EQ(getExeDirectory(), getModulePath().parent_path());
    EXPECT_TRUE(std::regex_match(getWindowsVersionText(), std::regex("Linux Version: .+")));
    EXPECT_EQ(getFileVersionText(), std::string(QUON_VERSION) + ".0");
}

TEST(SystemUtils, Utf8ToUtf16) {
    EXPECT_EQ(utf8ToUtf16(""), u"");
    EXPECT_EQ(utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(utf8ToUtf16("Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80"), u"Gr\u00FC\u00DF\u20AC\U0001F600");
    EXPECT_EQ(utf8ToUtf16("bad\xFF"), u"");
    EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"");  // overlong
}

TEST(SystemUtils, KillProcessByPidFile) {
    TempDir dir;
    auto pidFile = (dir.path() / "p2p.pid").string();
    EXPECT_FALSE(killProcessByPidFile(pidFile));  // missing file
    std::ofstream(pidFile) << getpid();
    EXPECT_FALSE(killProcessByPidFile(pidFile));  // never ourselves
    std::ofstream(pidFile) << "1";
    EXPECT_FALSE(killProcessByPidFile(pidFile));
    std::ofstream(pidFile) << "rm -rf /";
    EXPECT_FALSE(killProcessByPidFile(pidFile));

    platform::SpawnOptions opt;
    opt.extraEnv = {"QUON_PROBE_SLEEP_MS=20000"};
    auto pid = platform::spawnDetached(PROBE_CHILD, {}, opt);
    ASSERT_TRUE(pid);
    std::ofstream(pidFile) << " " << *pid << " \n";
    EXPECT_TRUE(killProcessByPidFile(pidFile));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, 3s, 10ms));
}

TEST(SystemUtils, StartProcessJoinsNothingAndPassesWords) {
    TempDir dir;
    auto out = dir.path() / "probe.txt";
    ASSERT_TRUE(startProcess(PROBE_CHILD, {"-p", "8401"}, "", {"QUON_PROBE_OUT=" + out.string()}));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(out); }, 5s, 10ms));
    std::string all = readWholeFile(out);
    EXPECT_NE(all.find("argc=3\narg=-p\narg=8401\n"), std::string::npos) << all;
    EXPECT_FALSE(startProcess((dir.path() / "nope").string(), {}, ""));
}
