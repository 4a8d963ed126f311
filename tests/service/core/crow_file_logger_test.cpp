#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "service/core/log/CrowFileLogger.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string today(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%Y%m%d", &tm);
    return b;
}

struct LoggerFixture : ::testing::Test {
    TempDir dir;
    std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
    CrowFileLogger::Options options() {
        CrowFileLogger::Options o;
        o.basePath = dir.path() / "logs" / "tools";
        o.now = [this] { return clock; };
        return o;
    }
    fs::path logs() { return dir.path() / "logs"; }
    void TearDown() override { web::logger::setHandler(nullptr); }
};

}  // namespace

TEST(CrowFileLoggerFormat, LineShape) {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(CrowFileLogger::formatLine(when, web::LogLevel::Info, 4312, "[VPN] text"),
              "[2024-05-01 13:45:07] [INFO] [TID:4312] [VPN] text\n");
    EXPECT_EQ(CrowFileLogger::formatLine(when, static_cast<web::LogLevel>(9), 1, "x"),
              "[2024-05-01 13:45:07] [] [TID:1] x\n");
}

TEST_F(LoggerFixture, CreatesFolderAndEmptyFileAndStartsAtCritical) {
    CrowFileLogger logger(options());
    EXPECT_TRUE(fs::exists(logs() / "tools.log"));
    EXPECT_EQ(fs::file_size(logs() / "tools.log"), 0u);
    web::logger::setHandler(&logger);
    QLOG_INFO << "info";
    QLOG_ERROR << "error";
    QLOG_CRITICAL << "[Main] critical";
    std::string text = readWholeFile(logs() / "tools.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[CRITICAL\] \[TID:\d+\] \[Main\] critical\n)")))
        << text;
}

TEST_F(LoggerFixture, SizeRotationMakesArchiveAndLimitLineEndsOldFile) {
    auto o = options();
    o.maxFileSize = 200;
    CrowFileLogger logger(o);
    std::string text(120, 'a');
    logger.log(text, web::LogLevel::Critical);  // ~160 bytes
    logger.log("second", web::LogLevel::Critical);  // crosses 200: last line of the old file
    logger.log("third", web::LogLevel::Critical);
    fs::path archive = logs() / ("tools_" + today(clock) + ".log");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_NE(readWholeFile(archive).find("second"), std::string::npos);
    std::string current = readWholeFile(logs() / "tools.log");
    EXPECT_NE(current.find("third"), std::string::npos);
    EXPECT_EQ(current.find("second"), std::string::npos);
}

TEST_F(LoggerFixture, SecondRotationOnSameDayKeepsFirstArchive) {
    auto o = options();
    o.maxFileSize = 50;
    CrowFileLogger logger(o);
    logger.log("first file line that is long enough", web::LogLevel::Critical);
    logger.log("second file line that is long enough", web::LogLevel::Critical);
    fs::path a1 = logs() / ("tools_" + today(clock) + ".log");
    fs::path a2 = logs() / ("tools_" + today(clock) + "_1.log");
    ASSERT_TRUE(fs::exists(a1));
    ASSERT_TRUE(fs::exists(a2));
    EXPECT_NE(readWholeFile(a1).find("first file"), std::string::npos);
    EXPECT_NE(readWholeFile(a2).find("second file"), std::string::npos);
}

TEST_F(LoggerFixture, RotatesAfterTwentyFourHours) {
    CrowFileLogger logger(options());
    logger.log("day one", web::LogLevel::Critical);
    clock += 23h + 59min;
    logger.log("still day one", web::LogLevel::Critical);
    EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 1);
    clock += 1min;
    logger.log("rotates after this", web::LogLevel::Critical);
    EXPECT_EQ(fs::file_size(logs() / "tools.log"), 0u);
    EXPECT_TRUE(fs::exists(logs() / ("tools_" + today(clock) + ".log")));
}

TEST_F(LoggerFixture, OversizedFileAtStartIsArchivedFirstAndEmptyOneIsNot) {
    fs::create_directories(logs());
    {
        std::ofstream big(logs() / "tools.log");
        big << std::string(300, 'x');
    }
    auto o = options();
    o.maxFileSize = 256;
    {
        CrowFileLogger logger(o);
        EXPECT_EQ(fs::file_size(logs() / "tools.log"), 0u);
        EXPECT_EQ(fs::file_size(logs() / ("tools_" + today(clock) + ".log")), 300u);
    }
    // Now an empty tools.log, 24 hours old: rotation does not archive it.
    clock += 25h;
    CrowFileLogger again(o);
    EXPECT_FALSE(fs::exists(logs() / ("tools_" + today(clock) + "_1.log")));
    EXPECT_TRUE(fs::exists(logs() / "tools.log"));
}

TEST_F(LoggerFixture, CleanupKeepsNewestEntriesFoldersIncluded) {
    fs::create_directories(logs());
    auto base = fs::file_time_type::clock::now() - 1000h;
    for (int i = 0; i < 150; ++i) {
        fs::path p = logs() / ("old_" + std::to_string(i) + (i % 10 == 0 ? "" : ".log"));
        if (i % 10 == 0) {
            fs::create_directories(p / "inner");  // a non-empty folder, like an old log bundle
            std::ofstream(p / "inner" / "f.txt") << "x";
        } else {
            std::ofstream(p) << "x";
        }
        fs::last_write_time(p, base + std::chrono::hours(i));
    }
    auto o = options();
    o.maxFileSize = 10;
    CrowFileLogger logger(o);
    logger.log("rotate now", web::LogLevel::Critical);
    // 100 kept (the archive among them, as the newest) plus the new current file.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 101);
    EXPECT_FALSE(fs::exists(logs() / "old_0"));     // oldest folder removed whole
    EXPECT_FALSE(fs::exists(logs() / "old_50"));
    EXPECT_TRUE(fs::exists(logs() / "old_51.log"));
    EXPECT_TRUE(fs::exists(logs() / "old_149.log"));
    EXPECT_TRUE(fs::exists(logs() / ("tools_" + today(clock) + ".log")));
}

// A log that cannot be made or written is a failure the start-up reads, never
// an exception out of the logger.
TEST_F(LoggerFixture, FolderOrFileThatCannotBeWrittenIsAFailureNotAnException) {
    std::ofstream(dir.path() / "plain") << "x";
    {
        auto o = options();
        o.basePath = dir.path() / "plain" / "logs" / "tools";
        std::unique_ptr<CrowFileLogger> logger;
        ASSERT_NO_THROW(logger = std::make_unique<CrowFileLogger>(o));
        EXPECT_EQ(logger->failure().rfind("cannot create folder " + (dir.path() / "plain" / "logs").string() + ": ", 0), 0u)
            << logger->failure();
        EXPECT_NO_THROW(logger->log("lost", web::LogLevel::Critical));
    }
    {
        // A full disk: the log file is /dev/full.
        fs::create_directories(logs());
        fs::create_symlink("/dev/full", logs() / "tools.log");
        CrowFileLogger logger(options());
        EXPECT_EQ(logger.failure(), "");
        logger.log("first", web::LogLevel::Critical);
        EXPECT_EQ(logger.failure(), "cannot write " + (logs() / "tools.log").string() + ": No space left on device");
        EXPECT_NO_THROW(logger.log("second", web::LogLevel::Critical));
    }
}

TEST_F(LoggerFixture, EchoedLinesAreWarningsAndAbove) {
    CrowFileLogger logger(options());
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    logger.log("before echo", web::LogLevel::Critical);
    logger.echoTo(echo, web::LogLevel::Warning);
    const std::pair<web::LogLevel, const char*> lines[] = {
        {web::LogLevel::Debug, "debug"}, {web::LogLevel::Info, "info"}, {web::LogLevel::Warning, "warning"},
        {web::LogLevel::Error, "error"}, {web::LogLevel::Critical, "[Main] API server failed: bind"}};
    for (const auto& [level, text] : lines) logger.log(text, level);
    logger.echoTo(nullptr);
    logger.log("after echo", web::LogLevel::Critical);
    std::rewind(echo);
    std::string got;
    char buf[256];
    while (std::fgets(buf, sizeof buf, echo)) got += buf;
    std::fclose(echo);
    EXPECT_EQ(got, "[WARNING] warning\n[ERROR] error\n[CRITICAL] [Main] API server failed: bind\n");
    // The file has them all.
    std::string file = readWholeFile(logs() / "tools.log");
    for (const char* text : {"before echo", "debug", "info", "after echo"}) EXPECT_NE(file.find(text), std::string::npos);
    EXPECT_EQ(logger.failure(), "");
}
