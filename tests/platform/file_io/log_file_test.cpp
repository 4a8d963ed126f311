// The log file under the programs' logs: what it counts for each way of
// opening, writes that go on without a file, and a failed open.
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/FileIo.h"
#include "platform/LocalTime.h"
#include "platform/LogFile.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using platform::LogFile;

namespace {

std::string contentOf(const fs::path& p) { return platform::readFile(p).value_or("<missing>"); }

}  // namespace

TEST(LogFile, EachOpenCountsWhatItShould) {
    TempDir dir;
    const fs::path file = dir.path() / "x.log";
    ASSERT_TRUE(platform::writeFileAtomic(file, "12345", 0644));
    const struct {
        LogFile::Open how;
        int64_t sizeAfterOpen;
        std::string contentAfterWrite;
    } cases[] = {
        {LogFile::Open::Append, 5, "12345ab"},
        {LogFile::Open::AppendFresh, 0, "12345ab"},
        {LogFile::Open::Truncate, 0, "ab"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::writeFileAtomic(file, "12345", 0644));
        LogFile log;
        ASSERT_TRUE(log.open(file, 0644, c.how));
        EXPECT_EQ(log.size(), c.sizeAfterOpen);
        EXPECT_TRUE(log.write("ab"));
        EXPECT_EQ(log.size(), c.sizeAfterOpen + 2);
        EXPECT_EQ(contentOf(file), c.contentAfterWrite);
        EXPECT_TRUE(log.full(c.sizeAfterOpen + 2));
        EXPECT_FALSE(log.full(c.sizeAfterOpen + 3));
    }
}

TEST(LogFile, FailedOpenLeavesNoneAndWritesGoOn) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.open(dir.path() / "a.log", 0600));
    EXPECT_FALSE(log.open(dir.path() / "no" / "b.log", 0600));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(log.fd(), -1);
    EXPECT_TRUE(log.write("lost"));  // counted, written nowhere
    EXPECT_EQ(log.size(), 4);
    EXPECT_EQ(contentOf(dir.path() / "a.log"), "");

    // Opened aside and swapped in: the owner's file changes only on success.
    LogFile aside;
    ASSERT_TRUE(aside.open(dir.path() / "c.log", 0600, LogFile::Open::Truncate));
    log.swap(aside);
    EXPECT_TRUE(log.isOpen());
    EXPECT_FALSE(aside.isOpen());
    EXPECT_EQ(log.size(), 0);
    EXPECT_EQ(aside.size(), 4);
    EXPECT_TRUE(log.write("kept"));
    EXPECT_EQ(contentOf(dir.path() / "c.log"), "kept");
}

TEST(LocalTime, FormatsTheLocalTime) {
    const std::time_t when = 1700000000;
    const std::tm tm = platform::localTime(when);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(platform::localTimeText(when, "%Y-%m-%d %H:%M:%S"), expected);
    EXPECT_EQ(platform::localTimeText(std::chrono::system_clock::from_time_t(when), "%Y-%m-%d %H:%M:%S"), expected);
    char small[4];
    EXPECT_EQ(platform::formatLocalTime(small, sizeof small, when, "%Y-%m-%d"), 0u);  // does not fit
}
