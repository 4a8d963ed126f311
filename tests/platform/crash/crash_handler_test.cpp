/*
 * Checks the crash handler by running each crash in a forked child with a CrashHandler installed
 * at a dump path, so the test process itself survives. The parent then reads how the child ended
 * and which files appeared in the logs folder. Dump names are checked against crashDumpFileName
 * and crashSoftwareType: the stem of the given path, then the software type and a timestamp, then
 * .dmp. Later tests show that a missing folder leaves no dump, and that only the handler installed
 * last and still alive writes one.
 */
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CrashHandler.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

// Declared here so a test can call the C++ runtime's pure virtual entry point directly and end up
// where a call to a pure virtual function would.
extern "C" void __cxa_pure_virtual();  // what a pure virtual call lands in

namespace {

// Runs `crash` in a forked child with the handler installed; returns how it ended.
int crashInChild(const fs::path& dumpPath, const std::function<void()>& crash, const std::string& softwareType = {}) {
    // The child installs the handler itself, so the parent never has it. If the crash does not
    // happen, _exit(0) ends the child without running atexit handlers, and the parent sees a
    // normal exit rather than a signal.
    pid_t pid = fork();
    if (pid == 0) {
        CrashHandler crashes;
        crashes.installAt(dumpPath.string(), softwareType);
        crash();
        _exit(0);
    }
    int status = 0;
    // Blocks until the child is gone; status holds the raw wait status, which callers decode with
    // WIFSIGNALED and WTERMSIG.
    waitpid(pid, &status, 0);
    return status;
}

std::vector<fs::path> dumps(const fs::path& dir) {
    std::vector<fs::path> out;
    // A folder that does not exist counts as holding no dumps, instead of letting
    // directory_iterator throw.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(CrashDumpName, Table) {
    // The stem of the given path gets the software type and a zero-padded date and time appended.
    // A path with no extension, as in the third case where the only dot is in a folder name, still
    // ends in .dmp.
    EXPECT_EQ(crashDumpFileName("/opt/q/logs/QuonService.dmp", "x64", 2026, 3, 5, 14, 7, 9),
              "/opt/q/logs/QuonService_x64_2026-03-05 14-07-09.dmp");
    EXPECT_EQ(crashDumpFileName("/opt/q/logs/PeerAgent.dmp", "arm64", 2026, 12, 31, 0, 0, 0),
              "/opt/q/logs/PeerAgent_arm64_2026-12-31 00-00-00.dmp");
    EXPECT_EQ(crashDumpFileName("/opt/q.d/logs/Quon", "riscv64", 2026, 1, 2, 3, 4, 5),
              "/opt/q.d/logs/Quon_riscv64_2026-01-02 03-04-05.dmp");
}

// The software type names the machine the program was built for; on this
// machine that is what the kernel reports.
TEST(CrashDumpName, SoftwareTypeIsTheArchitecture) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const std::string machine = u.machine;
    const std::map<std::string, std::string> known = {
        {"x86_64", "x64"}, {"aarch64", "arm64"}, {"i686", "x86"}, {"armv7l", "arm"}};
    auto it = known.find(machine);
    // An architecture outside the table is expected under the kernel's own name, so riscv64 stays
    // riscv64.
    EXPECT_EQ(crashSoftwareType(), it != known.end() ? it->second : machine);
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
    // Each case gets a fresh temporary folder, so the one-file count only sees that case's dump.
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path() / "logs");
        int status = crashInChild(dir.path() / "logs" / "QuonService.dmp", c.crash);
        // The handler must not swallow the crash: after writing, the child still dies of the
        // expected signal. This is why an uncaught exception and a pure virtual call both end in
        // SIGABRT.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
        auto files = dumps(dir.path() / "logs");
        ASSERT_EQ(files.size(), 1u) << c.name;
        // The timestamp is matched by shape only, since the crash time is not known in advance.
        EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                     std::regex("QuonService_" + crashSoftwareType() +
                                                R"(_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.dmp)")))
            << files[0];
        std::string text = readWholeFile(files[0]);
        EXPECT_NE(text.find(c.mustContain), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
        // The dump must carry the owner's read and write bits and nothing else, with no group or
        // other rights.
        EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    }
}

TEST(CrashHandler, GivenSoftwareTypeNamesTheDump) {
    TempDir dir;
    fs::create_directories(dir.path() / "logs");
    // A given software type replaces the detected one in the name; the trailing 2 in the check is
    // the first digit of the year.
    int status = crashInChild(dir.path() / "logs" / "PeerAgent.dmp", [] { std::abort(); }, "arm64");
    ASSERT_TRUE(WIFSIGNALED(status));
    auto files = dumps(dir.path() / "logs");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("PeerAgent_arm64_2")) << files[0];
}

TEST(CrashHandler, MissingLogsFolderWritesNothingAndProcessStillEnds) {
    TempDir dir;
    int status = crashInChild(dir.path() / "logs" / "QuonService.dmp", [] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // Nothing creates the folder on the way: the child aborts without writing, and the parent
    // finds neither the folder nor any file.
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    EXPECT_TRUE(dumps(dir.path()).empty());
}

// The handler belongs to its owner: the one installed last writes, and once
// that is gone a crash takes the default action and leaves no dump.
TEST(CrashHandler, OnlyTheLiveHandlerInstalledLastWrites) {
    TempDir dir;
    fs::create_directories(dir.path() / "logs");
    const fs::path first = dir.path() / "logs" / "First.dmp";
    const fs::path second = dir.path() / "logs" / "Second.dmp";
    // A second handler is installed in the child while the first is still live, so the abort must
    // produce only the Second dump.
    int status = crashInChild(first, [&] {
        CrashHandler later;
        later.installAt(second.string());
        std::abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    auto files = dumps(dir.path() / "logs");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("Second_")) << files[0];

    // The dump is removed so the next check starts from an empty folder.
    fs::remove(files[0]);
    pid_t pid = fork();
    if (pid == 0) {
        {
            // This handler is destroyed before the abort, so the crash must take the default
            // SIGABRT action and leave no dump.
            CrashHandler gone;
            gone.installAt(first.string());
        }
        std::abort();
    }
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_TRUE(dumps(dir.path() / "logs").empty());
}
