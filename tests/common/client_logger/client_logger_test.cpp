/*
 * Tests the client logger with a fake clock held in the fixture and a temporary folder. The tests
 * cover silence before init, file names taken from the clock at init and at each rotation, and the
 * line layout with level name and thread id. They also cover the level threshold, rotation by
 * size, owner-only file permissions, a second init that does nothing, and lines from several
 * threads kept whole. Each test reads the files back as lines and matches them, removing the
 * thread id wherever its digits vary.
 */
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClientLogger.h"
#include "test_support/TempDir.h"

namespace {

using Clock = std::chrono::system_clock;

// Splits the whole file at newlines; a final newline adds no empty entry, so the count equals the
// number of lines written.
std::vector<std::string> lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(readWholeFile(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class ClientLoggerTest : public ::testing::Test {
protected:
    // Fixes the process's zone to UTC so the stamps and file names compared below come out the
    // same on any machine; tzset makes the C library take up the new TZ.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A logger in dir/logs whose clock starts at 2025-03-03 09:05:07 UTC.
    std::unique_ptr<ClientLogger> make(uint64_t maxBytes = ClientLogger::kDefaultMaxBytes) {
        // The clock lambda reads `now` through `this`, so a test moves time by changing `now`
        // between calls; the threshold starts at Info.
        return std::make_unique<ClientLogger>(folder, maxBytes, ClientLogger::Info, [this] { return now; });
    }
    TempDir dir;
    std::filesystem::path folder = dir.path() / "logs";
    Clock::time_point now = Clock::from_time_t(1740992707);
};

TEST_F(ClientLoggerTest, SilentBeforeInitThenNamedFileAndLineShape) {
    auto logger = make();
    logger->log(ClientLogger::Error, "before init");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(logger->currentPath().empty());

    logger->init();
    EXPECT_EQ(logger->currentPath(), folder / "client_20250303_090507.log");
    // Three seconds on, the line's stamp follows the clock at write time (07 becomes 10), while
    // the file keeps the name it got at init.
    now += std::chrono::seconds(3);
    logger->log(ClientLogger::Info, "[WebSocket] Host resolved successfully, connecting...");
    auto got = lines(logger->currentPath());
    ASSERT_EQ(got.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m,
                                 std::regex(R"(2025-03-03 09:05:10 \[INFO\] \[TID:(\d+)\] (.*))")))
        << got[0];
    // The thread id must be captured as digits and must not be zero.
    EXPECT_NE(std::stol(m[1].str()), 0);
    EXPECT_EQ(m[2].str(), "[WebSocket] Host resolved successfully, connecting...");
}

TEST_F(ClientLoggerTest, ThresholdAndLevelNames) {
    auto logger = make();
    logger->init();
    struct Case {
        int threshold;
        int level;
        const char* name;  // nullptr: not written
    } cases[] = {
        {ClientLogger::Info, ClientLogger::Debug, nullptr},
        {ClientLogger::Info, ClientLogger::Info, "INFO"},
        {ClientLogger::Info, ClientLogger::Error, "ERROR"},
        {ClientLogger::Info, 7, "UNKNOWN"},
        {ClientLogger::Info, -1, nullptr},
        {ClientLogger::Debug, ClientLogger::Debug, "DEBUG"},
        {ClientLogger::Debug, ClientLogger::Warning, "WARNING"},
        {ClientLogger::Critical, ClientLogger::Error, nullptr},
        {ClientLogger::Critical, ClientLogger::Critical, "CRITICAL"},
    };
    std::vector<std::string> expected;
    // Each case sets its own threshold before it writes, so a line is expected exactly when the
    // table gives a name; level 7 is written as UNKNOWN, and -1 is not written under the Info
    // threshold.
    for (size_t i = 0; i < std::size(cases); ++i) {
        logger->setLevel(cases[i].threshold);
        logger->log(cases[i].level, "case " + std::to_string(i));
        if (cases[i].name) expected.push_back(std::string("[") + cases[i].name + "] case " + std::to_string(i));
    }
    auto got = lines(logger->currentPath());
    ASSERT_EQ(got.size(), expected.size());
    // Strips the thread-id field so that each line can be compared whole; the clock never moves in
    // this test, so every stamp is the start time.
    std::regex tid(R"( \[TID:\d+\])");
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::regex_replace(got[i], tid, ""), "2025-03-03 09:05:07 " + expected[i]);
    }
}

TEST_F(ClientLoggerTest, RotatesAfterTheLimit) {
    // Every line is 136 to 142 bytes (the thread id varies in length), so the
    // limit of 250 bytes is crossed by every second line.
    auto logger = make(250);
    logger->init();
    auto first = logger->currentPath();
    // Each text is "line-", its number and 94 dots, so two such lines with their prefixes pass the
    // 250-byte limit.
    auto text = [](int i) { return "line-" + std::to_string(i) + std::string(94, '.'); };
    logger->log(ClientLogger::Info, text(1));
    EXPECT_EQ(logger->currentPath(), first);
    // The clock moves one second before the crossing write, so the next file's name is one second
    // later than the first.
    now += std::chrono::seconds(1);
    logger->log(ClientLogger::Info, text(2));  // crosses: written whole to the old file
    auto second = logger->currentPath();
    EXPECT_EQ(second, folder / "client_20250303_090508.log");
    logger->log(ClientLogger::Info, text(3));
    logger->log(ClientLogger::Info, text(4));  // crosses again within the same second
    EXPECT_EQ(logger->currentPath(), second);   // same name: reopened for appending
    logger->log(ClientLogger::Info, text(5));

    auto old = lines(first);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_TRUE(old[1].ends_with(text(2)));
    auto cur = lines(second);
    ASSERT_EQ(cur.size(), 3u);
    EXPECT_TRUE(cur[0].ends_with(text(3)));
    EXPECT_TRUE(cur[2].ends_with(text(5)));
    size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++files;
    // Only two files exist: the rotation within the same second made no third.
    EXPECT_EQ(files, 2u);
    // The lines tell what the user did: its files are the user's alone.
    for (const auto& f : {first, second})
        EXPECT_EQ(std::filesystem::status(f).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << f;
}

TEST_F(ClientLoggerTest, SecondInitChangesNothing) {
    auto logger = make();
    logger->init();
    auto first = logger->currentPath();
    logger->setLevel(ClientLogger::Debug);
    now += std::chrono::seconds(5);
    // Five seconds later, a second init would pick a new name if it acted; the path stays the
    // same, and the Debug line below is still written, so the earlier setLevel also survived.
    logger->init();
    EXPECT_EQ(logger->currentPath(), first);
    logger->log(ClientLogger::Debug, "still here");
    EXPECT_EQ(lines(first).size(), 1u);
}

// A folder set before init is used; one set afterwards moves nothing.
TEST_F(ClientLoggerTest, FolderChangesOnlyBeforeInit) {
    auto logger = make();
    logger->setFolder(dir.path() / "elsewhere");
    logger->init();
    auto first = logger->currentPath();
    EXPECT_EQ(first.parent_path(), dir.path() / "elsewhere");
    logger->setFolder(folder);
    logger->log(ClientLogger::Info, "kept");
    EXPECT_EQ(logger->currentPath(), first);
    EXPECT_EQ(lines(first).size(), 1u);
    // The folder set after init is never created.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ClientLoggerTest, FailuresDropLinesQuietly) {
    // The folder cannot be created: init throws, nothing is written afterwards.
    std::ofstream(dir.path() / "file") << "x";
    // The path runs through a regular file, so the folder below it cannot be created.
    ClientLogger blocked(dir.path() / "file" / "logs", 100, ClientLogger::Info, [this] { return now; });
    EXPECT_THROW(blocked.init(), std::filesystem::filesystem_error);
    blocked.log(ClientLogger::Error, "dropped");
    blocked.init();  // still the first call's outcome

    // The file cannot be opened: one line on the standard error stream.
    std::filesystem::create_directories(folder / "client_20250303_090507.log");
    // A folder already holds the name init will pick, so the log file cannot be opened; init does
    // not throw then, and the init and log together leave a single report on stderr.
    auto logger = make();
    testing::internal::CaptureStderr();
    logger->init();
    logger->log(ClientLogger::Error, "dropped too");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "CRITICAL: Failed to open log file: " + (folder / "client_20250303_090507.log").string() + "\n");
}

TEST_F(ClientLoggerTest, LinesFromManyThreadsNeverInterleave) {
    auto logger = make(4096);  // several rotations within one second append to one name
    logger->init();
    std::vector<std::thread> threads;
    // Four threads write 250 lines each. All of them fall within one second, so every rotation
    // reopens the same name, and all 1000 lines end up in the file that currentPath gives.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 250; ++i)
                logger->log(ClientLogger::Info, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto got = lines(logger->currentPath());
    ASSERT_EQ(got.size(), 1000u);
    std::regex shape(R"(2025-03-03 09:05:07 \[INFO\] \[TID:\d+\] thread [0-3] line \d+)");
    // A full match on each line shows that no line was cut off or mixed with another.
    for (const auto& l : got) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
