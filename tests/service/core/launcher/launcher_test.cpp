#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "service/core/log/Logging.h"
#include "service/core/agent/PeerAgentLauncher.h"
#include "test_support/LogCapture.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;
using namespace std::chrono_literals;

namespace {

std::string readProc(pid_t pid, const char* what) {
    return readWholeFile("/proc/" + std::to_string(pid) + "/" + what);
}

// Until the child has called exec its environment is still ours: wait for the
// agent's own, the one that holds the secret.
std::string agentEnv(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        std::string env = readProc(pid, "environ");
        if (env.find(std::string(PeerAgentLauncher::kSecretEnv) + "=") != std::string::npos) return env;
        std::this_thread::sleep_for(5ms);
    }
    return {};
}

// True when the process has ended: no longer there, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
    std::string stat = readProc(pid, "stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// True once the process has ended (and been reaped) within `wait`.
bool gone(pid_t pid, std::chrono::milliseconds wait = 3000ms) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A stand-in agent: the probe child, sleeping, copied into a private working
// directory (a folder chain only root may change, as an installed agent's).
struct LauncherFixture : ::testing::Test {
    TempDir dir;
    fs::path oldCwd = fs::current_path();
    fs::path probe;
    std::unique_ptr<PeerAgentLauncher> owned;
    LogCapture logs;
    void SetUp() override {
        fs::current_path(dir.path());
        setenv("QUON_PROBE_SLEEP_MS", "30000", 1);
        setenv("QUON_PROBE_OUT", (dir.path() / "probe.txt").c_str(), 1);
        probe = dir.path() / "probe_child";
        fs::copy_file(PROBE_CHILD, probe);
        use(probe);
        qlog::logger::setHandler(&logs);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
    }
    void TearDown() override {
        owned.reset();
        qlog::logger::setHandler(nullptr);
        fs::current_path(oldCwd);
    }
    // A new launcher of `program`; the one before is stopped first.
    void use(const fs::path& program, std::chrono::milliseconds spacing = 300ms) {
        owned.reset();
        owned = std::make_unique<PeerAgentLauncher>(PeerAgentLauncherOptions{program.string(), spacing});
    }
    PeerAgentLauncher& launcher() { return *owned; }
};

}  // namespace

TEST_F(LauncherFixture, StartsWithPortArgumentsAndSecretInEnvironmentOnly) {
    launcher().start(8401);
    auto pid = launcher().agentPid();
    ASSERT_TRUE(pid);
    for (int i = 0; i < 300 && !fs::exists(dir.path() / "probe.txt"); ++i) std::this_thread::sleep_for(10ms);
    std::string probe = readWholeFile(dir.path() / "probe.txt");
    EXPECT_NE(probe.find("argc=3\narg=-p\narg=8401\n"), std::string::npos) << probe;
    std::string env = agentEnv(*pid);
    auto at = env.find(std::string(PeerAgentLauncher::kSecretEnv) + "=");
    ASSERT_NE(at, std::string::npos);
    std::string secret = env.substr(at + std::strlen(PeerAgentLauncher::kSecretEnv) + 1);
    secret = secret.substr(0, secret.find('\0'));
    EXPECT_EQ(secret.size(), 48u);
    EXPECT_EQ(readProc(*pid, "cmdline").find(secret), std::string::npos);
    EXPECT_TRUE(launcher().isAgentSecret(secret));
    EXPECT_FALSE(launcher().isAgentSecret(""));
    EXPECT_FALSE(launcher().isAgentSecret(std::string(48, 'a')));
    EXPECT_EQ(launcher().port(), 8401);
}

// The agent learns its NAT type before the first connect from the STUN host
// it is handed: only a host text it can take (one short line, no blanks).
TEST_F(LauncherFixture, HandsTheAgentTheStunHostWhenItIsOneShortPrintableWord) {
    struct Case {
        std::string host;
        bool handed;
    } cases[] = {{"203.0.113.100", true},       {"stun.example.net:3478", true}, {"", false},
                 {"stun example", false},       {"stun\nPATH=/tmp", false},      {std::string(127, 's'), true},
                 {std::string(128, 's'), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.substr(0, 40));
        owned.reset();
        PeerAgentLauncherOptions options{probe.string(), 300ms};
        options.stunHost = [host = c.host] { return host; };
        owned = std::make_unique<PeerAgentLauncher>(std::move(options));
        launcher().start(8401);
        auto pid = launcher().agentPid();
        ASSERT_TRUE(pid);
        const std::string env = agentEnv(*pid);
        ASSERT_FALSE(env.empty());
        const std::string entry = std::string(kPeerStunHostEnv) + "=";
        const bool found = env.find(entry + c.host + '\0') != std::string::npos;
        EXPECT_EQ(found, c.handed);
        if (!c.handed) {
            EXPECT_EQ(env.find(entry), std::string::npos);
        }
    }
}

TEST_F(LauncherFixture, NewStartEndsPidFileProcessAndPreviousAgentAndRenewsSecret) {
    auto stray = platform::spawnDetached(probe.string(), {});
    ASSERT_TRUE(stray);
    std::ofstream("p2p.pid") << *stray;
    launcher().start(9001);
    EXPECT_TRUE(ended(*stray)) << "ended before the new agent started";
    auto first = launcher().agentPid();
    ASSERT_TRUE(first);
    std::string firstEnv = agentEnv(*first);
    ASSERT_FALSE(firstEnv.empty());
    // The agent is told which process started it, so that it ends with it.
    EXPECT_NE(firstEnv.find(std::string(kPeerServicePidEnv) + "=" + std::to_string(getpid()) + '\0'),
              std::string::npos);

    launcher().start(-1);  // a restart keeps the port
    auto second = launcher().agentPid();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(ended(*first)) << "never two agents";
    EXPECT_EQ(launcher().port(), 9001);
    std::string probe;
    const std::string portArgs("-p\0" "9001", 7);
    for (int i = 0; i < 600 && probe.find(portArgs) == std::string::npos; ++i, std::this_thread::sleep_for(5ms))
        probe = readProc(*second, "cmdline");
    EXPECT_NE(probe.find(portArgs), std::string::npos);
    EXPECT_NE(agentEnv(*second), firstEnv);  // a new secret
}

TEST_F(LauncherFixture, RestartsAreSpacedAndCoalescedAndStopWhenStopping) {
    // The spacing counts from the start before: taken before it began.
    auto t0 = std::chrono::steady_clock::now();
    launcher().start(9100);
    auto first = launcher().agentPid();
    ASSERT_TRUE(first);
    EXPECT_EQ(launcher().startCount(), 1);
    for (int i = 0; i < 5; ++i) launcher().restart();
    EXPECT_TRUE(launcher().restartPending());
    ASSERT_TRUE(waitUntil([&] { return !launcher().restartPending(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(launcher().startCount(), 2);  // one start for five restarts
    auto second = launcher().agentPid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    launcher().stopAll();
    EXPECT_TRUE(gone(*second));
    launcher().restart();
    launcher().start(9100);
    EXPECT_FALSE(launcher().restartPending());
    EXPECT_EQ(launcher().startCount(), 2);
    EXPECT_FALSE(launcher().agentPid());
}

// A restart waiting out its spacing ends with the stop, and with the launcher:
// nothing starts after either.
TEST_F(LauncherFixture, AWaitingRestartEndsWithTheStopAndTheLauncher) {
    use(probe, 1h);
    launcher().start(9150);
    auto first = launcher().agentPid();
    ASSERT_TRUE(first);
    launcher().restart();
    ASSERT_TRUE(launcher().restartPending());
    launcher().stopAll();  // cuts the hour's wait short and joins the restart thread
    EXPECT_FALSE(launcher().restartPending());
    EXPECT_EQ(launcher().startCount(), 1);
    EXPECT_TRUE(gone(*first));

    use(probe, 1h);
    launcher().start(9151);
    auto pid = launcher().agentPid();
    ASSERT_TRUE(pid);
    launcher().restart();
    owned.reset();  // the destructor stops the agent and joins the waiting restart
    EXPECT_TRUE(gone(*pid));
}

TEST_F(LauncherFixture, MissingProgramIsReportedAndAdmitsNobody) {
    use(dir.path() / "PeerAgent");
    launcher().start(9200);
    EXPECT_FALSE(launcher().agentPid());
    EXPECT_FALSE(launcher().isAgentSecret(""));
}

TEST_F(LauncherFixture, OnlyOurAgentIsEverSignalled) {
    // A stale "p2p.pid" naming a process that runs another program.
    auto foreign = platform::spawnDetached("/bin/sleep", {"30"});
    ASSERT_TRUE(foreign);
    std::ofstream("p2p.pid") << *foreign << "\n";
    launcher().start(9300);
    ASSERT_TRUE(launcher().agentPid());
    EXPECT_FALSE(gone(*foreign, 300ms)) << "a foreign process named by p2p.pid is left alone";

    launcher().stopAll();
    EXPECT_FALSE(gone(*foreign, 300ms));
    platform::killPidGuarded(*foreign);
    EXPECT_TRUE(gone(*foreign));
}

// The agent runs as the service's user: a program, or a folder above it, that
// another user could change is never started. A sticky folder others may write
// (as /tmp) is safe for the root-owned entries it holds.
TEST_F(LauncherFixture, AProgramOthersMayChangeIsNotStarted) {
    struct Case {
        const char* name;
        fs::perms folderMode;
        fs::perms programMode;
        bool otherOwner;
        const char* problem;  // nullptr: started
    };
    const Case cases[] = {
        {"safe", fs::perms(0755), fs::perms(0755), false, nullptr},
        {"group may write the program", fs::perms(0755), fs::perms(0775), false, "may be written by its group or others"},
        {"others may write the program", fs::perms(0755), fs::perms(0757), false, "may be written by its group or others"},
        {"others may write the folder", fs::perms(0777), fs::perms(0755), false, "may be written by its group or others"},
        {"group may write the folder", fs::perms(0775), fs::perms(0755), false, "may be written by its group or others"},
        {"sticky folder others may write", fs::perms(01777), fs::perms(0755), false, nullptr},
        {"program of another user", fs::perms(0755), fs::perms(0755), true, "belongs to user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) continue;  // only root gives files away
        const fs::path folder = dir.path() / "program";
        const fs::path program = folder / "agent-probe";
        fs::create_directories(folder);
        fs::copy_file(probe, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, c.programMode);
        if (c.otherOwner) {
            ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);
        }
        fs::permissions(folder, c.folderMode);
        logs.clear();
        use(program);
        launcher().start(9400);
        auto pid = launcher().agentPid();
        if (!c.problem) {
            ASSERT_TRUE(pid) << logs.all();
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), program);
        } else {
            EXPECT_FALSE(pid);
            EXPECT_FALSE(launcher().isAgentSecret(""));
            EXPECT_TRUE(logs.contains("[VPN] P2P Service not started: ", qlog::LogLevel::Critical)) << logs.all();
            EXPECT_TRUE(logs.contains(c.problem, qlog::LogLevel::Critical)) << logs.all();
        }
        owned.reset();
        fs::permissions(folder, fs::perms(0755));
        fs::remove_all(folder);
    }
}

// A link to a safe program, in a folder others may write: whoever may write
// the folder chooses where the link leads, so it is refused as well.
TEST_F(LauncherFixture, ALinkInAFolderOthersMayWriteIsNotStarted) {
    const fs::path safe = dir.path() / "safe";
    const fs::path open = dir.path() / "open";
    fs::create_directories(safe);
    fs::create_directories(open);
    fs::copy_file(probe, safe / "agent-probe");
    fs::permissions(safe / "agent-probe", fs::perms(0755));
    fs::create_symlink(safe / "agent-probe", open / "agent-probe");
    fs::permissions(open, fs::perms(0777));
    use(open / "agent-probe");
    launcher().start(9400);
    EXPECT_FALSE(launcher().agentPid());
    EXPECT_TRUE(logs.contains("[VPN] P2P Service not started: " + open.string() + " may be written by its group or others",
                              qlog::LogLevel::Critical))
        << logs.all();
    fs::permissions(open, fs::perms(0755));
}

// The agent's parent-death signal follows the thread that started it: an agent
// restarted from a short-lived thread must outlive that thread.
TEST_F(LauncherFixture, AnAgentStartedFromAThreadThatEndsKeepsRunning) {
    fs::copy_file(fs::path(QUON_RUN_DIR) / "PeerAgent", dir.path() / "PeerAgent");
    use(dir.path() / "PeerAgent");
    // The starting thread ends only once the agent has set its death signal,
    // which it does before it makes its log folder. A closed port: the agent
    // keeps trying to link for a while.
    auto logged = [&] {
        std::error_code ec;
        return fs::exists(dir.path() / "logs", ec) && !fs::is_empty(dir.path() / "logs", ec);
    };
    std::thread([&] {
        launcher().start(1);
        waitUntil(logged, 10s);
    }).join();
    auto pid = launcher().agentPid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(logged());
    EXPECT_FALSE(waitUntil([&] { return ended(*pid); }, 500ms)) << "killed when the starting thread ended";
}
