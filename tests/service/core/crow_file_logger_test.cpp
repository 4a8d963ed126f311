#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "platform/CrashHandler.h"
#include "platform/LocalTime.h"
#include "platform/System.h"
#include "service/core/log/CrowFileLogger.h"
#include "test_support/HeldFiles.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string today(std::chrono::system_clock::time_point t) {
    return platform::localTimeText(t, "%Y%m%d");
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
    void TearDown() override { qlog::logger::setHandler(nullptr); }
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
    EXPECT_EQ(CrowFileLogger::formatLine(when, qlog::LogLevel::Info, 4312, "[VPN] text"),
              "[2024-05-01 13:45:07] [INFO] [TID:4312] [VPN] text\n");
    EXPECT_EQ(CrowFileLogger::formatLine(when, static_cast<qlog::LogLevel>(9), 1, "x"),
              "[2024-05-01 13:45:07] [] [TID:1] x\n");
}

TEST_F(LoggerFixture, CreatesFolderAndEmptyFileAndStartsAtCritical) {
    CrowFileLogger logger(options());
    EXPECT_TRUE(fs::exists(logs() / "tools.log"));
    EXPECT_EQ(fs::file_size(logs() / "tools.log"), 0u);
    qlog::logger::setHandler(&logger);
    QLOG_INFO << "info";
    QLOG_ERROR << "error";
    QLOG_CRITICAL << "[Main] critical";
    std::string text = readWholeFile(logs() / "tools.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[CRITICAL\] \[TID:\d+\] \[Main\] critical\n)")))
        << text;
}

// A file holds the lines that keep it within its limit: the line that reaches
// the limit is its last, the line that would pass it begins the next file.
TEST_F(LoggerFixture, SizeRotationKeepsEachArchiveWithinTheLimit) {
    auto lineSize = [&](const std::string& text) {
        return static_cast<int64_t>(
            CrowFileLogger::formatLine(clock, qlog::LogLevel::Critical, CrowFileLogger::currentThreadId(), text).size());
    };
    const std::string first(120, 'a');
    auto o = options();
    o.maxFileSize = lineSize(first) + lineSize("second");
    CrowFileLogger logger(o);
    logger.log(first, qlog::LogLevel::Critical);
    logger.log("second", qlog::LogLevel::Critical);  // reaches the limit: the last line of the file
    const fs::path archive = logs() / ("tools_" + today(clock) + ".log");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(archive)), o.maxFileSize);
    EXPECT_EQ(fs::file_size(logs() / "tools.log"), 0u);

    logger.log(first, qlog::LogLevel::Critical);
    logger.log("the third, one byte longer", qlog::LogLevel::Critical);  // would pass it: begins the next file
    const fs::path second = logs() / ("tools_" + today(clock) + "_1.log");
    ASSERT_TRUE(fs::exists(second));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(second)), lineSize(first));
    EXPECT_NE(readWholeFile(logs() / "tools.log").find("the third"), std::string::npos);
}

TEST_F(LoggerFixture, SecondRotationOnSameDayKeepsFirstArchive) {
    auto o = options();
    o.maxFileSize = 50;
    CrowFileLogger logger(o);
    logger.log("first file line that is long enough", qlog::LogLevel::Critical);
    logger.log("second file line that is long enough", qlog::LogLevel::Critical);
    fs::path a1 = logs() / ("tools_" + today(clock) + ".log");
    fs::path a2 = logs() / ("tools_" + today(clock) + "_1.log");
    ASSERT_TRUE(fs::exists(a1));
    ASSERT_TRUE(fs::exists(a2));
    EXPECT_NE(readWholeFile(a1).find("first file"), std::string::npos);
    EXPECT_NE(readWholeFile(a2).find("second file"), std::string::npos);
}

TEST_F(LoggerFixture, RotatesAfterTwentyFourHours) {
    CrowFileLogger logger(options());
    logger.log("day one", qlog::LogLevel::Critical);
    clock += 23h + 59min;
    logger.log("still day one", qlog::LogLevel::Critical);
    EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 1);
    clock += 1min;
    logger.log("rotates after this", qlog::LogLevel::Critical);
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
    logger.log("rotate now", qlog::LogLevel::Critical);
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
        EXPECT_NO_THROW(logger->log("lost", qlog::LogLevel::Critical));
    }
    // A file that cannot grow (a full disk, here the file size limit of a
    // child process): the first failed write is the failure.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = {};
            small.rlim_cur = small.rlim_max = 100;
            ::setrlimit(RLIMIT_FSIZE, &small);
            bool right = false;
            {
                CrowFileLogger logger(options());
                right = logger.failure().empty();
                logger.log(std::string(200, 'x'), qlog::LogLevel::Critical);
                right = right && logger.failure() == "cannot write " + (logs() / "tools.log").string() + ": File too large";
                logger.log("second", qlog::LogLevel::Critical);
            }
            std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerFixture, EchoedLinesAreWarningsAndAbove) {
    CrowFileLogger logger(options());
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    logger.log("before echo", qlog::LogLevel::Critical);
    logger.echoTo(echo, qlog::LogLevel::Warning);
    const std::pair<qlog::LogLevel, const char*> lines[] = {
        {qlog::LogLevel::Debug, "debug"}, {qlog::LogLevel::Info, "info"}, {qlog::LogLevel::Warning, "warning"},
        {qlog::LogLevel::Error, "error"}, {qlog::LogLevel::Critical, "[Main] API server failed: bind"}};
    for (const auto& [level, text] : lines) logger.log(text, level);
    logger.echoTo(nullptr);
    logger.log("after echo", qlog::LogLevel::Critical);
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

// ---- the buffer, the writer and the retention cap ----

namespace {

std::vector<fs::path> logFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    return files;
}

}  // namespace

TEST_F(LoggerFixture, LinesBelowWarningWaitForTheWriterWarningsAndFlushDoNot) {
    auto o = options();
    o.flushInterval = 1h;  // only what the test asks for is written
    auto logger = std::make_unique<CrowFileLogger>(o);
    const fs::path file = logs() / "tools.log";

    logger->log("debug one", qlog::LogLevel::Debug);
    logger->log("info one", qlog::LogLevel::Info);
    EXPECT_EQ(readWholeFile(file), "");
    logger->log("warning one", qlog::LogLevel::Warning);  // written with everything before it, in order
    std::string text = readWholeFile(file);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"((\[[^\]]+\] \[(DEBUG|INFO|WARNING)\] \[TID:\d+\] \w+ one\n){3})")))
        << text;
    EXPECT_LT(text.find("debug one"), text.find("info one"));
    EXPECT_LT(text.find("info one"), text.find("warning one"));

    logger->log("info two", qlog::LogLevel::Info);
    EXPECT_EQ(readWholeFile(file).find("info two"), std::string::npos);
    logger->flush();
    EXPECT_NE(readWholeFile(file).find("info two"), std::string::npos);

    logger->log("info three", qlog::LogLevel::Info);
    EXPECT_EQ(logger->failure(), "");  // the buffer is written first
    EXPECT_NE(readWholeFile(file).find("info three"), std::string::npos);

    logger->log("info four", qlog::LogLevel::Info);
    logger->setBuffered(false);  // what waits is written, and every line from now on
    EXPECT_NE(readWholeFile(file).find("info four"), std::string::npos);
    logger->log("info unbuffered", qlog::LogLevel::Info);
    EXPECT_NE(readWholeFile(file).find("info unbuffered"), std::string::npos);
    logger->setBuffered(true);

    logger->log("info at the end", qlog::LogLevel::Info);
    EXPECT_EQ(readWholeFile(file).find("info at the end"), std::string::npos);
    logger.reset();  // a clean stop writes what is left
    EXPECT_NE(readWholeFile(file).find("info at the end"), std::string::npos);
}

TEST_F(LoggerFixture, TheWriterWritesBufferedLinesOnItsTimer) {
    auto o = options();
    o.flushInterval = 20ms;
    CrowFileLogger logger(o);
    logger.log("info by the timer", qlog::LogLevel::Info);
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(logs() / "tools.log").find("info by the timer") != std::string::npos; },
                          10s));
}

// Many threads at once, rotations in the middle of batches: every line arrives
// once, whole, in its thread's order, and each file but the current one is
// within the size limit and full but for less than the line that begins the next.
TEST_F(LoggerFixture, ConcurrentLinesArriveWholeOnceAndInOrderAcrossRotations) {
    auto o = options();
    o.maxFileSize = 64 * 1024;
    o.maxTotalBytes = 0;  // no cap: every archive stays to be read
    o.keepEntries = 100000;
    o.flushInterval = 5ms;
    constexpr int kThreads = 8;
    constexpr int kLines = 4000;
    {
        CrowFileLogger logger(o);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    auto level = i % 500 == 499 ? qlog::LogLevel::Warning : qlog::LogLevel::Info;
                    logger.log("t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(i % 40, 'p'), level);
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    // Archives of one day: tools_<date>.log, tools_<date>_1.log, ... then tools.log.
    std::vector<fs::path> files = logFiles(logs());
    ASSERT_GT(files.size(), 3u);
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        auto rank = [](const fs::path& p) {
            std::string s = p.stem().string();
            if (s == "tools") return 1000000;
            auto us = s.find('_', 6);
            return us == std::string::npos ? 0 : std::stoi(s.substr(us + 1));
        };
        return rank(a) < rank(b);
    });
    std::vector<int> next(kThreads, 0);
    const std::regex line(R"(\[[^\]]+\] \[(INFO|WARNING)\] \[TID:\d+\] t(\d+) n(\d+) p*)");
    for (const auto& f : files) {
        std::string text = readWholeFile(f);
        if (f.filename() != "tools.log") {
            // Within the limit, and full but for less than a line (the longest is under 200 bytes).
            EXPECT_LE(static_cast<int64_t>(text.size()), o.maxFileSize) << f;
            EXPECT_GT(static_cast<int64_t>(text.size()), o.maxFileSize - 200) << f;
        }
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << f << ": " << l;
            int t = std::stoi(m[2]);
            int n = std::stoi(m[3]);
            ASSERT_EQ(n, next[t]) << "thread " << t << " in " << f;
            next[t] = n + 1;
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

// The folder as a whole stays under the cap, with room for a full current
// file: the newest entries that fit stay (a folder counts with its contents, a
// link as a link), at start-up and after each rotation.
TEST_F(LoggerFixture, TotalCapKeepsTheNewestEntriesThatFit) {
    fs::create_directories(logs());
    TempDir outside;
    std::ofstream(outside.path() / "big") << std::string(100000, 'b');
    auto base = fs::file_time_type::clock::now() - 1000h;
    for (int i = 0; i < 10; ++i) {
        fs::path p = logs() / ("old_" + std::to_string(i) + ".log");
        std::ofstream(p) << std::string(500, 'o');
        fs::last_write_time(p, base + std::chrono::hours(i));
    }
    fs::create_directories(logs() / "bundle" / "inner");
    std::ofstream(logs() / "bundle" / "inner" / "tools.log") << std::string(300, 'x');
    fs::last_write_time(logs() / "bundle", base + 20h);
    fs::create_symlink(outside.path() / "big", logs() / "link");  // its own time: the oldest

    auto o = options();
    o.maxFileSize = 100;
    o.maxTotalBytes = 2100;  // 2000 for the entries besides tools.log
    auto present = [&](std::initializer_list<const char*> names) {
        std::set<std::string> have;
        for (const auto& f : logFiles(logs())) have.insert(f.filename().string());
        return have == std::set<std::string>(names.begin(), names.end());
    };
    CrowFileLogger logger(o);
    // bundle 300 + old_9..old_7 1500 = 1800; old_6 would make 2300.
    EXPECT_TRUE(present({"tools.log", "bundle", "old_9.log", "old_8.log", "old_7.log"}));
    EXPECT_TRUE(fs::exists(outside.path() / "big"));  // a link goes, never its target

    logger.log(std::string(120, 'r'), qlog::LogLevel::Critical);  // reaches 100: rotates
    fs::path archive = "tools_" + today(clock) + ".log";
    // archive ~160 + bundle 300 + old_9..old_7 1500 = ~1960.
    EXPECT_TRUE(present({"tools.log", archive.c_str(), "bundle", "old_9.log", "old_8.log", "old_7.log"}));
    logger.log(std::string(120, 's'), qlog::LogLevel::Critical);
    EXPECT_TRUE(present({"tools.log", archive.c_str(), ("tools_" + today(clock) + "_1.log").c_str(), "bundle",
                         "old_9.log", "old_8.log"}));
}

// With a cap under the file size (10 MiB here) a rotation keeps what the
// budget holds by the files' real sizes, and never a file one of the product's
// programs writes (the running agent's log) nor the newest log of each program.
TEST_F(LoggerFixture, ASmallCapKeepsTheOpenAgentLogAndEachProgramsNewestLog) {
    fs::create_directories(logs());
    const int64_t mib = 1 << 20;
    auto base = fs::file_time_type::clock::now() - 100h;
    auto make = [&](const char* name, int64_t bytes, int hour) {
        fs::path p = logs() / name;
        std::ofstream(p) << std::string(static_cast<size_t>(bytes), 'x');
        fs::last_write_time(p, base + std::chrono::hours(hour));
        return p;
    };
    // The running agent writes to an older file of its own (it opened it at
    // its start); a newer agent log is from a run that ended.
    const fs::path running = make("PeerAgent_20250301_080000.log", 3 * mib, 1);
    make("PeerAgent_20250302_080000.log", 2 * mib, 5);
    make("client_20250301_090000.log", 1 * mib, 2);
    make("client_20250302_090000.log", 1 * mib, 6);
    make("tools_20250301.log", 4 * mib, 3);
    make("tools_20250302.log", 4 * mib, 4);
    std::ofstream open(running, std::ios::app);  // written, as the agent writes it
    ASSERT_TRUE(open.is_open());

    auto o = options();
    o.maxTotalBytes = 10 * mib;
    CrowFileLogger logger(o);
    std::set<std::string> have;
    for (const auto& f : logFiles(logs())) have.insert(f.filename().string());
    // Kept: the open file, the newest of each program; the budget (10 MiB less
    // room for the current file, 6.25 MiB) then holds nothing else by size.
    EXPECT_EQ(have, (std::set<std::string>{"tools.log", "PeerAgent_20250301_080000.log", "PeerAgent_20250302_080000.log",
                                           "client_20250302_090000.log"}));

    // And so after a rotation (the file's limit: 3.75 MiB, half of what the
    // agent's share leaves).
    const std::string line(512 * 1024, 'r');
    for (int i = 0; i < 11; ++i) logger.log(line, qlog::LogLevel::Critical);
    have.clear();
    for (const auto& f : logFiles(logs())) have.insert(f.filename().string());
    EXPECT_TRUE(have.count("PeerAgent_20250301_080000.log"));
    EXPECT_TRUE(have.count("PeerAgent_20250302_080000.log"));
    EXPECT_TRUE(have.count("client_20250302_090000.log"));
    EXPECT_LT(fs::file_size(logs() / "tools.log"), static_cast<uintmax_t>(serviceLogFileLimit(o.maxFileSize, 10 * mib)));
}

namespace {

// A file the timer's clean-up removes meanwhile counts for nothing.
int64_t folderBytes(const fs::path& folder) {
    int64_t total = 0;
    for (const auto& f : logFiles(folder)) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (!ec) total += static_cast<int64_t>(size);
    }
    return total;
}

}  // namespace

// Under a 10 MiB cap the folder stays within it while another user holds
// every archive open for reading and another program holds one for writing:
// their descriptors count for nothing. What stays whatever the cap: the file
// the agent writes (its share of the cap kept free for it to grow into) and
// the newest log of each program.
TEST_F(LoggerFixture, OtherUsersDescriptorsDoNotKeepFilesBeyondTheCap) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold files as another user";
    fs::create_directories(logs());
    const int64_t mib = 1 << 20;
    auto base = fs::file_time_type::clock::now() - 100h;
    std::vector<fs::path> archives;
    auto make = [&](const std::string& name, int64_t bytes, int hour) {
        fs::path p = logs() / name;
        std::ofstream(p) << std::string(static_cast<size_t>(bytes), 'x');
        fs::last_write_time(p, base + std::chrono::hours(hour));
        archives.push_back(p);
        return p;
    };
    for (int i = 0; i < 8; ++i) make("tools_2025030" + std::to_string(i) + ".log", 2 * mib, i);
    for (int i = 0; i < 4; ++i) make("PeerAgent_2025030" + std::to_string(i) + "_080000.log", mib, 10 + i);
    make("client_20250301_090000.log", mib, 20);
    const fs::path newestClient = make("client_20250302_090000.log", mib, 21);
    // The running agent's file: the newest of the agent's, written by "the agent" (this program here).
    const fs::path agentFile = logs() / "PeerAgent_20250305_080000.log";
    std::ofstream agent(agentFile, std::ios::app);
    agent << std::string(static_cast<size_t>(mib), 'a') << std::flush;

    HeldFiles reader(HeldFiles::Fork, archives, O_RDONLY, 65534);
    ASSERT_TRUE(reader.ok()) << reader.error();
    HeldFiles writer(HeldFiles::Sleep, {archives.front()}, O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok()) << writer.error();

    auto o = options();
    o.maxTotalBytes = 10 * mib;
    o.agentProgram = platform::executablePath();
    o.cleanupInterval = 0ms;
    CrowFileLogger logger(o);
    const std::string line(512 * 1024, 'r');
    for (int i = 0; i < 40; ++i) {
        logger.log(line, qlog::LogLevel::Critical);
        ASSERT_LE(folderBytes(logs()), 10 * mib) << "after line " << i;
    }
    EXPECT_TRUE(fs::exists(agentFile));
    EXPECT_TRUE(fs::exists(newestClient));
    EXPECT_TRUE(fs::exists(logs() / "tools.log"));
    EXPECT_FALSE(fs::exists(archives.front())) << "held for writing by another program";
    // The agent's file may grow into its share (a quarter of the cap) and the
    // service's to its limit (half): still within the cap.
    agent << std::string(static_cast<size_t>(agentLogFileLimit(10 * mib) - mib), 'a') << std::flush;
    const auto limit = static_cast<uintmax_t>(serviceLogFileLimit(o.maxFileSize, 10 * mib));
    while (fs::file_size(logs() / "tools.log") + line.size() < limit) logger.log(line, qlog::LogLevel::Critical);
    EXPECT_LE(folderBytes(logs()), 10 * mib);
}

// Between the service's own rotations the agent moves on to new files; the
// clean-up on the timer removes the older ones.
TEST_F(LoggerFixture, TheTimerCleansUpWhatTheAgentLeavesBetweenRotations) {
    auto o = options();
    const int64_t cap = 4 << 20;
    o.maxTotalBytes = cap;
    o.agentProgram = platform::executablePath();
    o.cleanupInterval = 50ms;
    CrowFileLogger logger(o);
    logger.log("started", qlog::LogLevel::Critical);
    const int64_t share = agentLogFileLimit(cap);
    for (int i = 0; i < 12; ++i) {
        std::ofstream(logs() / ("PeerAgent_20250301_0800" + std::to_string(10 + i) + ".log"))
            << std::string(static_cast<size_t>(share), 'a');
    }
    const fs::path current = logs() / "PeerAgent_20250301_080100.log";
    std::ofstream agent(current, std::ios::app);
    agent << "the agent's current file\n" << std::flush;
    // The files no program writes leave room for the agent's to grow to its
    // share and for the service's to its limit.
    auto closedBytes = [&] {
        return folderBytes(logs()) - static_cast<int64_t>(fs::file_size(current) + fs::file_size(logs() / "tools.log"));
    };
    EXPECT_TRUE(waitUntil([&] { return closedBytes() <= cap - serviceLogFileLimit(o.maxFileSize, cap) - share; }, 10s))
        << closedBytes() << " bytes";
    EXPECT_TRUE(fs::exists(logs() / "PeerAgent_20250301_080100.log"));
    EXPECT_TRUE(fs::exists(logs() / "tools.log"));
}

// The log files are readable by their owner and the product group only; a
// file an older version left readable by all is restricted at the start.
TEST_F(LoggerFixture, LogFilesAreReadableByTheProductGroupOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    fs::create_directories(logs());
    const fs::path old = logs() / "tools_20250301.log";
    std::ofstream(old) << "old";
    fs::permissions(old, fs::perms(0644));
    auto o = options();
    o.group = group.name;
    o.maxFileSize = 10;
    CrowFileLogger logger(o);
    logger.log("rotates at once", qlog::LogLevel::Critical);
    std::vector<fs::path> files = {old, logs() / "tools.log", logs() / ("tools_" + today(clock) + ".log")};
    for (const auto& f : files) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
        EXPECT_EQ(st.st_gid, group.gid) << f;
    }
    o.group = kNoSuchGroup;
    o.basePath = dir.path() / "other" / "tools";
    CrowFileLogger alone(o);
    EXPECT_EQ(fs::status(dir.path() / "other" / "tools.log").permissions(), fs::perms(0600));
}

TEST_F(LoggerFixture, ACapBelowTheFileSizeBoundsTheFile) {
    auto o = options();
    o.maxFileSize = 1 << 20;
    o.maxTotalBytes = 300;
    CrowFileLogger logger(o);
    for (int i = 0; i < 10; ++i) logger.log(std::string(100, 'a'), qlog::LogLevel::Critical);
    int64_t total = 0;
    for (const auto& f : logFiles(logs())) total += static_cast<int64_t>(fs::file_size(f));
    EXPECT_LE(total, 300 + 150);  // the current file may end with the line that reached the cap
}

TEST(CrowFileLoggerSetting, MaxTotalBytesIsAPositiveNumberOrTheDefault) {
    TempDir dir;
    const fs::path file = dir.path() / "QuonService.properties";
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"", CrowFileLogger::kDefaultMaxTotalBytes},
        {"log.maxTotalBytes=\n", CrowFileLogger::kDefaultMaxTotalBytes},
        {"log.maxTotalBytes=1048576\n", 1048576},
        {"log.maxTotalBytes=0\n", std::nullopt},
        {"log.maxTotalBytes=-5\n", std::nullopt},
        {"log.maxTotalBytes=300MB\n", std::nullopt},
        {"log.maxTotalBytes= 300\n", std::nullopt},
        {"log.maxTotalBytes=99999999999999999999999\n", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.text;
        ProgramSettings settings(file);
        EXPECT_EQ(CrowFileLogger::maxTotalBytesSetting(settings), c.expected) << c.text;
    }
    ProgramSettings shipped(fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties");
    EXPECT_EQ(CrowFileLogger::maxTotalBytesSetting(shipped), CrowFileLogger::kDefaultMaxTotalBytes);

    // The service's log takes its cap and its files' group from the settings.
    std::ofstream(file, std::ios::trunc) << "log.maxTotalBytes=1048576\nfiles.group=quon-logs\n";
    ProgramSettings named(file);
    auto log = CrowFileLogger::ServiceLog::fromSettings(named);
    EXPECT_EQ(log.maxTotalBytes, std::optional<int64_t>(1048576));
    EXPECT_EQ(log.group, "quon-logs");
    EXPECT_EQ(CrowFileLogger::ServiceLog::fromSettings(shipped).group, platform::kDefaultProductGroup);
}

// A process that dies of a fatal signal, or exits without destroying its
// logger, still leaves the lines it buffered; the crash dump installed before
// the logger still follows.
TEST_F(LoggerFixture, BufferedLinesSurviveAFatalSignalAndExit) {
    // The "fast" death tests: the child is a fork and writes into this test's folder.
    fs::create_directories(logs());
    auto o = options();
    o.flushInterval = 1h;
    o.flushOnFatalSignals = true;
    const std::string dump = (logs() / "probe.dmp").string();
    struct Case {
        const char* name;
        int signal;
        void (*die)();
    };
    const Case cases[] = {
        {"abort", SIGABRT, [] { std::abort(); }},
        {"segv", SIGSEGV, [] { raise(SIGSEGV); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                CrashHandler crashes;
                crashes.installAt(dump);
                auto* logger = new CrowFileLogger(o);
                logger->log(std::string("before the ") + c.name, qlog::LogLevel::Info);
                c.die();
            },
            ::testing::KilledBySignal(c.signal), "");
        EXPECT_NE(readWholeFile(logs() / "tools.log").find(std::string("before the ") + c.name), std::string::npos);
    }
    int dumps = 0;
    for (const auto& f : logFiles(logs())) dumps += f.extension() == ".dmp";
    EXPECT_GE(dumps, 1);

    EXPECT_EXIT(
        {
            auto* logger = new CrowFileLogger(o);  // never destroyed, like the service's
            logger->log("before exit", qlog::LogLevel::Info);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_NE(readWholeFile(logs() / "tools.log").find("before exit"), std::string::npos);
}

// ---- the logs folder held by its descriptor ----

namespace {

// Names and contents of the files in `folder`, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = readWholeFile(e.path());
    return files;
}

}  // namespace

// A link in place of logs/ is never followed: at the start the log refuses it;
// one put there while the service runs changes nothing, since every file is
// made, moved and removed in the folder opened at the start.
TEST_F(LoggerFixture, ALinkInPlaceOfTheLogsFolderLeavesTheLinkedFolderUntouched) {
    TempDir elsewhere;
    auto base = fs::file_time_type::clock::now() - 1000h;
    for (int i = 0; i < 60; ++i) {
        const fs::path p = elsewhere.path() / ("keep_" + std::to_string(i) + ".log");
        std::ofstream(p) << "keep " << i;
        fs::last_write_time(p, base + std::chrono::hours(i));
    }
    const auto before = snapshot(elsewhere.path());
    auto o = options();
    o.maxFileSize = 10;
    o.keepEntries = 3;
    {
        fs::create_directory_symlink(elsewhere.path(), logs());
        CrowFileLogger logger(o);
        EXPECT_EQ(logger.failure(), "cannot open folder " + logs().string() + ": Too many levels of symbolic links");
        for (int i = 0; i < 5; ++i) logger.log("rotates at once", qlog::LogLevel::Critical);
        EXPECT_EQ(snapshot(elsewhere.path()), before);
        fs::remove(logs());
    }
    {
        CrowFileLogger logger(o);
        logger.log("in the real folder", qlog::LogLevel::Critical);
        const fs::path moved = dir.path() / "moved";
        fs::rename(logs(), moved);
        fs::create_directory_symlink(elsewhere.path(), logs());
        for (int i = 0; i < 5; ++i) logger.log("rotates at once", qlog::LogLevel::Critical);
        EXPECT_EQ(logger.failure(), "");
        EXPECT_EQ(snapshot(elsewhere.path()), before);
        // The folder opened at the start got the lines and was kept to its 3
        // entries besides the current file.
        EXPECT_EQ(logFiles(moved).size(), 4u);
        EXPECT_TRUE(fs::exists(moved / "tools.log"));
    }
}

// A link, a fifo or a folder in place of tools.log is never written: the
// log refuses it at once (no wait on a fifo) and its target stays as it was.
TEST_F(LoggerFixture, ALinkOrFifoInPlaceOfTheFileIsNeverWritten) {
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "target";
    std::ofstream(target) << "untouched";
    fs::permissions(target, fs::perms(0644));
    fs::create_directories(logs());
    fs::create_symlink(target, logs() / "tools.log");
    {
        CrowFileLogger logger(options());
        logger.log("lost", qlog::LogLevel::Critical);
        EXPECT_EQ(logger.failure(),
                  "cannot open " + (logs() / "tools.log").string() + ": Too many levels of symbolic links");
    }
    EXPECT_EQ(readWholeFile(target), "untouched");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    fs::remove(logs() / "tools.log");
    ASSERT_EQ(::mkfifo((logs() / "tools.log").c_str(), 0600), 0);
    CrowFileLogger logger(options());
    EXPECT_EQ(logger.failure().rfind("cannot open " + (logs() / "tools.log").string() + ": ", 0), 0u)
        << logger.failure();
}

// A reader (another user's program) that opens each new archive and holds it
// keeps no blocks once the clean-up removed it: a file is emptied before it
// goes, so the folder and what readers hold stay within the cap together.
TEST_F(LoggerFixture, AReaderHoldingEveryArchiveKeepsNoDeletedBlocks) {
    const int64_t mib = 1 << 20;
    auto o = options();
    o.maxTotalBytes = 10 * mib;
    o.cleanupInterval = 0ms;
    CrowFileLogger logger(o);
    std::map<std::string, int> held;  // archive name -> descriptor, while the file is there
    std::vector<int> fds;
    const std::string line(512 * 1024, 'r');
    auto heldDeletedBytes = [&] {
        int64_t bytes = 0;
        for (int fd : fds) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_nlink == 0) bytes += static_cast<int64_t>(st.st_blocks) * 512;
        }
        return bytes;
    };
    for (int i = 0; i < 60; ++i) {
        logger.log(line, qlog::LogLevel::Critical);
        for (const auto& f : logFiles(logs())) {
            const std::string name = f.filename().string();
            if (name == "tools.log" || held.count(name)) continue;
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << f;
            held[name] = fd;
            fds.push_back(fd);
        }
        // A name the clean-up freed may come again for a later archive.
        for (auto it = held.begin(); it != held.end();) it = fs::exists(logs() / it->first) ? std::next(it) : held.erase(it);
        ASSERT_LE(folderBytes(logs()) + heldDeletedBytes(), 10 * mib) << "after line " << i;
    }
    EXPECT_GT(fds.size(), 4u) << "rotations and removals happened";
    EXPECT_EQ(heldDeletedBytes(), 0);
    for (int fd : fds) ::close(fd);
}

// Under a 10 MiB cap with the agent writing its file, each rotation keeps the
// archive it made (it fits the room the cap leaves), so the service's history
// right after a rotation is a whole file, not one line.
TEST_F(LoggerFixture, TheNewestArchiveIsKeptAfterEachRotationUnderASmallCap) {
    fs::create_directories(logs());
    const int64_t mib = 1 << 20;
    const fs::path agentFile = logs() / "PeerAgent_20250305_080000.log";
    std::ofstream agent(agentFile, std::ios::app);
    agent << "the agent's current file\n" << std::flush;
    auto o = options();
    o.maxTotalBytes = 10 * mib;
    o.agentProgram = platform::executablePath();
    o.cleanupInterval = 0ms;
    CrowFileLogger logger(o);
    const std::string body(512 * 1024, 'r');
    int rotations = 0;
    for (int i = 0; i < 40; ++i) {
        const auto before = fs::file_size(logs() / "tools.log");
        logger.log("line " + std::to_string(i) + " " + body, qlog::LogLevel::Critical);
        ASSERT_LE(folderBytes(logs()), 10 * mib) << "after line " << i;
        if (fs::file_size(logs() / "tools.log") > before) continue;
        // Rotated before this line: the line before it ends the newest archive.
        ++rotations;
        const std::string last = "line " + std::to_string(i - 1) + " ";
        bool found = false;
        for (const auto& f : logFiles(logs()))
            if (f.filename() != "tools.log" && f.filename().string().rfind("tools_", 0) == 0)
                found = found || readWholeFile(f).find(last) != std::string::npos;
        EXPECT_TRUE(found) << "no archive ends with " << last;
    }
    EXPECT_GE(rotations, 4);
    EXPECT_TRUE(fs::exists(agentFile));
}
