#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string waitForFile(const fs::path& p) {
    waitUntil([&] { return fs::exists(p); }, 5s, 10ms);
    return readWholeFile(p);
}

char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return '?';
    return all[close + 2];
}

}  // namespace

TEST(SpawnDetached, KeepsArgumentVectorAndInheritsNoDescriptors) {
    TempDir dir;
    fs::path out = dir.path() / "probe.txt";
    // A descriptor without close-on-exec must still not reach the child.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    platform::SpawnOptions opt;
    opt.extraEnv = {"QUON_PROBE_OUT=" + out.string()};
    opt.workingDirectory = dir.path().string();
    auto pid = platform::spawnDetached(PROBE_CHILD, {"-p", "8401", "two words", "", "quote\"d"}, opt);
    close(leaky);
    ASSERT_TRUE(pid.has_value());
    std::string text = waitForFile(out);
    EXPECT_NE(text.find("argc=6\n"), std::string::npos) << text;
    EXPECT_NE(text.find("arg=-p\narg=8401\narg=two words\narg=\narg=quote\"d\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cwd=" + fs::canonical(dir.path()).string()), std::string::npos) << text;
    // Only the three standard handles.
    EXPECT_NE(text.find("fd=0\n"), std::string::npos);
    EXPECT_EQ(text.find("fd=3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("fd=" + std::to_string(leaky) + "\n"), std::string::npos) << text;
}

TEST(SpawnDetached, EndedChildIsReaped) {
    auto pid = platform::spawnDetached(PROBE_CHILD, {});
    ASSERT_TRUE(pid.has_value());
    // Gone entirely once reaped; a zombie would linger with state 'Z'.
    const bool gone = waitUntil([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, 3s, 10ms);
    EXPECT_TRUE(gone) << "state " << processState(*pid);
}

// A child that asks for the death signal of the thread that started it:
// started from a lasting thread, it outlives the short thread that asked for
// it, and ends once the lasting thread's owner lets that go.
TEST(LastingThread, ChildLivesAsLongAsTheThreadThatStartedIt) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    std::optional<platform::LastingThread> lasting(std::in_place);
    platform::SpawnOptions o;
    o.extraEnv = {"QUON_PROBE_OUT=" + out.string(), "QUON_PROBE_SLEEP_MS=30000", "QUON_PROBE_DEATHSIG=1"};
    o.lastingThread = &*lasting;
    std::optional<pid_t> pid;
    std::thread([&] { pid = platform::spawnChild(PROBE_CHILD, {}, o); }).join();
    ASSERT_TRUE(pid.has_value());
    ASSERT_FALSE(waitForFile(out).empty());  // the death signal is asked for by now
    int status = 0;
    EXPECT_EQ(waitpid(*pid, &status, WNOHANG), 0) << "the child ended with the short thread";

    lasting.reset();
    ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST(SpawnDetached, MissingProgramFails) {
    EXPECT_FALSE(platform::spawnDetached("/nonexistent/program", {"-p", "1"}).has_value());
    EXPECT_FALSE(platform::spawnDetached("probe_child_not_on_path", {}).has_value());
}

TEST(RunProcess, CapturesOutputAndExitCode) {
    platform::SpawnOptions opt;
    opt.extraEnv = {"QUON_PROBE_PRINT=hello"};
    auto r = platform::runProcess({PROBE_CHILD, "exit7"}, 5s, opt);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err");
}

TEST(RunProcess, TimeOutKillsAndReaps) {
    platform::SpawnOptions opt;
    opt.extraEnv = {"QUON_PROBE_SLEEP_MS=10000"};
    auto start = std::chrono::steady_clock::now();
    auto r = platform::runProcess({PROBE_CHILD}, 200ms, opt);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
}

TEST(RunProcess, SearchesPathAndReportsUnknownProgram) {
    auto ok = platform::runProcess({"true"}, 5s);
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitCode, 0);
    auto missing = platform::runProcess({"/nonexistent/tool"}, 5s);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(platform::runProcess({}, 5s).started);
}

TEST(KillPidGuarded, RefusesInitAndSelfAndKillsAChild) {
    EXPECT_FALSE(platform::killPidGuarded(0));
    EXPECT_FALSE(platform::killPidGuarded(1));
    EXPECT_FALSE(platform::killPidGuarded(-5));
    EXPECT_FALSE(platform::killPidGuarded(getpid()));
    platform::SpawnOptions opt;
    opt.extraEnv = {"QUON_PROBE_SLEEP_MS=20000"};
    auto pid = platform::spawnDetached(PROBE_CHILD, {}, opt);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(platform::killPidGuarded(*pid));
    const bool gone = waitUntil([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, 3s, 10ms);
    EXPECT_TRUE(gone);
}

// A stop ends the program at once: with a group of its own, the children it
// started go with it (a shell waiting on one, a second one in the background,
// one that ignores SIGTERM); a stop raised before the start starts nothing.
TEST(RunProcess, AStopEndsTheProgramAndItsGroup) {
    TempDir dir;
    const fs::path pids = dir.path() / "pids";
    const std::string script = "sleep 300 & echo $! >> '" + pids.string() + "'; "
                               "(trap '' TERM; sleep 300) & echo $! >> '" + pids.string() + "'; "
                               "echo $$ >> '" + pids.string() + "'; wait";
    platform::StopSignal stop;
    platform::SpawnOptions opt;
    opt.ownProcessGroup = true;
    opt.stop = &stop;
    platform::RunResult r;
    std::thread run([&] { r = platform::runProcess({"sh", "-c", script}, 300s, opt); });
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream in(readWholeFile(pids));
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n') == 3;
    }, 10s, 10ms));
    const auto asked = std::chrono::steady_clock::now();
    stop.raise();
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    std::istringstream in(readWholeFile(pids));
    for (pid_t pid; in >> pid;) {
        const bool gone = waitUntil([&] { return processState(pid) == '?' || processState(pid) == 'Z'; }, 5s, 10ms);
        EXPECT_TRUE(gone) << pid << " state " << processState(pid);
    }
    // Raised before: nothing starts; lowered: runs again.
    EXPECT_TRUE(stop.raised());
    auto again = platform::runProcess({"true"}, 5s, opt);
    EXPECT_FALSE(again.started);
    EXPECT_TRUE(again.stopped);
    stop.reset();
    EXPECT_EQ(platform::runProcess({"true"}, 5s, opt).exitCode, 0);
}

// Names taken out of the child's environment; extra ones added after.
TEST(RunProcess, RemovedEnvironmentNamesDoNotReachTheChild) {
    ::setenv("QUON_PROBE_GONE", "1", 1);
    ::setenv("QUON_PROBE_KEPT", "2", 1);
    platform::SpawnOptions opt;
    opt.removeEnv = {"QUON_PROBE_GONE", "QUON_PROBE_KEPT"};
    opt.extraEnv = {"QUON_PROBE_KEPT=3"};
    auto r = platform::runProcess({"sh", "-c", "echo \"${QUON_PROBE_GONE-unset} $QUON_PROBE_KEPT\""}, 5s, opt);
    ::unsetenv("QUON_PROBE_GONE");
    ::unsetenv("QUON_PROBE_KEPT");
    EXPECT_EQ(r.out, "unset 3\n");
}

// A program that hands work to a child in a session of its own (as apt
// hands the package database to dpkg) and says so on standard output first:
// once mayEnd keeps it, neither a stop nor the time-out ends it, and its own
// result comes back; before that, a stop still ends it at once.
TEST(RunProcess, MayEndKeepsAProgramWhoseWorkHasBegun) {
    TempDir dir;
    const fs::path started = dir.path() / "started", release = dir.path() / "release", done = dir.path() / "done";
    const std::string script = "echo begin; while [ ! -e '" + (dir.path() / "go").string() +
                               "' ]; do sleep 0.01; done; echo changing; setsid sh -c 'touch \"" + started.string() +
                               "\"; while [ ! -e \"" + release.string() + "\" ]; do sleep 0.01; done; touch \"" +
                               done.string() + "\"' & wait $!; exit 3";
    struct Case {
        const char* name;
        bool byTimeOut;
    };
    for (const Case& c : {Case{"stop", false}, Case{"time-out", true}}) {
        SCOPED_TRACE(c.name);
        for (const fs::path& f : {started, release, done, dir.path() / "go"}) fs::remove(f);
        platform::StopSignal stop;
        std::atomic<bool> changing{false}, asked{false};
        platform::SpawnOptions opt;
        opt.ownProcessGroup = true;
        opt.stop = &stop;
        opt.onOutput = [&](const char* data, size_t size) {
            if (std::string(data, size).find("changing") != std::string::npos) changing = true;
        };
        opt.mayEnd = [&] {
            asked = true;
            return !changing.load();
        };
        // The time-out comes well after the program has said so.
        if (c.byTimeOut) std::ofstream(dir.path() / "go").put('\n');
        platform::RunResult r;
        std::thread run([&] { r = platform::runProcess({"sh", "-c", script}, c.byTimeOut ? 2s : 300s, opt); });
        if (!c.byTimeOut) std::ofstream(dir.path() / "go").put('\n');
        ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }, 10s, 5ms));
        if (!c.byTimeOut) stop.raise();
        ASSERT_TRUE(waitUntil([&] { return asked.load(); }, 10s, 5ms));
        std::ofstream(release).put('\n');
        run.join();
        EXPECT_TRUE(fs::exists(done)) << "the child's work was cut short";
        EXPECT_FALSE(r.stopped);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 3);
    }
}

// The answer is asked with the program held still and its output read: a
// stop raised while it says "changing" and starts its child either ends it
// before the child starts or keeps it until the child is done, never between.
TEST(RunProcess, MayEndIsNeverOvertakenByTheProgram) {
    TempDir dir;
    const fs::path go = dir.path() / "go", started = dir.path() / "started", done = dir.path() / "done";
    const std::string script = "echo begin; while [ ! -e '" + go.string() +
                               "' ]; do :; done; echo changing; setsid sh -c 'touch \"" + started.string() +
                               "\"; touch \"" + done.string() + "\"' & wait $!";
    int ended = 0, kept = 0;
    for (int round = 0; round < 20; ++round) {
        for (const fs::path& f : {go, started, done}) fs::remove(f);
        platform::StopSignal stop;
        std::atomic<bool> begun{false}, changing{false};
        platform::SpawnOptions opt;
        opt.ownProcessGroup = true;
        opt.stop = &stop;
        opt.onOutput = [&](const char* data, size_t size) {
            const std::string piece(data, size);
            if (piece.find("begin") != std::string::npos) begun = true;
            if (piece.find("changing") != std::string::npos) changing = true;
        };
        opt.mayEnd = [&] { return !changing.load(); };
        platform::RunResult r;
        std::thread run([&] { r = platform::runProcess({"sh", "-c", script}, 300s, opt); });
        ASSERT_TRUE(waitUntil([&] { return begun.load(); }, 10s, 1ms));
        std::ofstream(go).put('\n');
        stop.raise();
        run.join();
        if (r.stopped) {
            ++ended;
            EXPECT_FALSE(fs::exists(started)) << "round " << round;
        } else {
            ++kept;
            EXPECT_TRUE(fs::exists(done)) << "round " << round;
        }
    }
    EXPECT_EQ(ended + kept, 20);
}
