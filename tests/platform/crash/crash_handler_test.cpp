#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CrashHandler.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

extern "C" void __cxa_pure_virtual();  // what a pure virtual call lands in

namespace {

// Runs `crash` in a forked child with the handler installed; returns how it ended.
int crashInChild(const fs::path& dumpPath, const std::function<void()>& crash) {
    pid_t pid = fork();
    if (pid == 0) {
        installCrashHandlerAt(dumpPath.string());
        crash();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<fs::path> dumps(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(CrashDumpName, Table) {
    EXPECT_EQ(crashDumpFileName("/opt/q/logs/QuonService.dmp", "", 2026, 3, 5, 14, 7, 9),
              "/opt/q/logs/QuonService_x64_2026-03-05 14-07-09.dmp");
    EXPECT_EQ(crashDumpFileName("/opt/q/logs/PeerAgent.dmp", "1.0.23", 2026, 12, 31, 0, 0, 0),
              "/opt/q/logs/PeerAgent_x64_1.0.23_2026-12-31 00-00-00.dmp");
    EXPECT_EQ(crashDumpFileName("/opt/q.d/logs/Quon", "", 2026, 1, 2, 3, 4, 5), "/opt/q.d/logs/Quon_x64_2026-01-02 03-04-05.dmp");
}

TEST(CrashHandler, EachCrashKindLeavesExactlyOneDump) {
    struct Case {
        const char* name;
        int signal;
        std::function<void()> crash;
        const char* mustContain;
    } cases[] = {
        {"segfault", SIGSEGV, [] { *static_cast<volatile int*>(nullptr) = 1; }, "SIGSEGV"},
        {"abort", SIGABRT, [] { std::abort(); }, "SIGABRT"},
        {"uncaught", SIGABRT, [] { std::thread([] { throw std::runtime_error("left uncaught"); }).join(); }, "uncaught exception: left uncaught"},
        {"pure virtual", SIGABRT, [] { __cxa_pure_virtual(); }, "SIGABRT"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() / "logs");
        int status = crashInChild(dir.path() / "logs" / "QuonService.dmp", c.crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
        auto files = dumps(dir.path() / "logs");
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                     std::regex(R"(QuonService_x64_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.dmp)")))
            << files[0];
        std::string text = readWholeFile(files[0]);
        EXPECT_NE(text.find(c.mustContain), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    }
}

TEST(CrashHandler, MissingLogsFolderWritesNothingAndProcessStillEnds) {
    TempDir dir;
    int status = crashInChild(dir.path() / "logs" / "QuonService.dmp", [] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    EXPECT_TRUE(dumps(dir.path()).empty());
}
