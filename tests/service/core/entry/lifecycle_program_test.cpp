// The real QuonService program's life cycle: servers that cannot listen, a
// stop during the start-up, the agent that ends with the service and is not
// started from a program others may change, and starts beside the desktop
// program's reader of the session token.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/NetnsThread.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kReady = "[Main] Service ready: API port ";

// A listener on 127.0.0.1:port, as a squatter holds it.
struct Squatter {
    int fd = -1;
    explicit Squatter(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Squatter() {
        if (fd >= 0) close(fd);
    }
    bool holds() const { return fd >= 0; }
};

// The program started with its standard error written to `errFile`.
pid_t startWithStderr(const ServiceProgram& f, std::vector<std::string> args, const fs::path& errFile) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
        std::vector<char*> argv;
        std::string p = f.program.string();
        argv.push_back(p.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(p.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// Living children of `parent` that run `program`.
std::vector<pid_t> childrenRunning(pid_t parent, const fs::path& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        std::string stat = readWholeFile(it->path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || ended(pid)) continue;
        // After ") " come the state and the parent's pid.
        pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
        std::error_code linkEc;
        if (ppid == parent && fs::read_symlink(it->path() / "exe", linkEc) == program) out.push_back(pid);
    }
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A console start that reached its ready line: its pid, or -1 after `tries`
// starts that lost their ports to another process meanwhile (exit code 4).
// A start that ends otherwise fails the test with its exit code.
pid_t startReady(const ServiceProgram& f, int tries = 5) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        int port = freePortPair();
        if (port == 0) continue;
        const size_t readyBefore = count(f.log(), kReady);
        pid_t pid = f.start({"-p", std::to_string(port)});
        int status = 0;
        bool exited = false;
        bool ready = waitUntil(
            [&] {
                exited = waitpid(pid, &status, WNOHANG) == pid;
                return exited || count(f.log(), kReady) > readyBefore;
            },
            180s, 5ms);  // a first start makes its certificate: slow on a loaded machine
        if (ready && !exited) return pid;
        if (!exited) {
            ADD_FAILURE() << "no ready line in time\n" << f.log();
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (code != 4) {
            ADD_FAILURE() << "the start ended with " << code << "\n" << f.log();
            return -1;
        }
    }
    return -1;
}

}  // namespace

// A server that cannot listen ends the start at once, before any agent runs,
// with a line on standard error and exit code 4 (the service manager starts it
// again).
TEST(ServiceLifecycle, AServerThatCannotListenEndsTheStartWithCodeFour) {
    OwnLoopback loopback;  // its probed ports stay free
    const fs::path agent = fs::path(QUON_RUN_DIR) / "PeerAgent";
    {
        SCOPED_TRACE("the API port is taken");
        ServiceProgram f;
        f.usePeerAgent(agent);
        int port = 0;
        std::unique_ptr<Squatter> squat;
        for (int i = 0; i < 20 && !(squat && squat->holds()); ++i) squat = std::make_unique<Squatter>(port = freePortPair());
        ASSERT_TRUE(squat->holds());
        TempDir errDir;
        pid_t pid = startWithStderr(f, {"-p", std::to_string(port)}, errDir.path() / "stderr");
        EXPECT_EQ(waitExit(pid), 4) << f.log();
        const std::string err = readWholeFile(errDir.path() / "stderr");
        EXPECT_NE(err.find("[Main] Cannot start the API server: Cannot listen on 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << err;
        EXPECT_EQ(f.log().find("P2P Service started"), std::string::npos) << f.log();
        EXPECT_EQ(f.log().find(kReady), std::string::npos);
        EXPECT_TRUE(loopbackPortFree(port + 1)) << "the peer-link server is closed again";
    }
    {
        SCOPED_TRACE("the next port is taken while the service starts");
        // Another socket takes the port above the API port after the client
        // identity is loaded, before the servers bind (a new certificate is
        // made between): the peer link is chosen by binding, so it takes the
        // next port that is free then and the start goes on. When the service
        // binds first, the round is tried again.
        bool squatted = false;
        for (int attempt = 0; attempt < 5 && !squatted; ++attempt) {
            ServiceProgram f;
            f.usePeerAgent(agent);
            int port = freePortPair();
            ASSERT_NE(port, 0);
            pid_t pid = f.start({"-p", std::to_string(port)});
            ASSERT_TRUE(waitUntil([&] { return f.log().find("[Main] Authentication initialized") != std::string::npos; },
                                  30s, 1ms))
                << f.log();
            Squatter squat(port + 1);
            if (!squat.holds() || f.log().find(kReady) != std::string::npos) {
                kill(pid, SIGINT);
                waitExit(pid);
                continue;
            }
            squatted = true;
            ASSERT_TRUE(waitUntil([&] { return f.log().find(kReady) != std::string::npos; }, 60s)) << f.log();
            const std::string log = f.log();
            const std::string marker = "peer-link port ";
            const size_t at = log.find(marker, log.find(kReady));
            ASSERT_NE(at, std::string::npos) << log;
            const int peerLink = std::atoi(log.c_str() + at + marker.size());
            EXPECT_GT(peerLink, port + 1) << log;
            EXPECT_NE(log.find("P2P Service started: PeerAgent on port " + std::to_string(peerLink)), std::string::npos)
                << log;
            kill(pid, SIGINT);
            EXPECT_EQ(waitExit(pid), 0) << f.log();
        }
        EXPECT_TRUE(squatted) << "the service always bound first";
    }
}

// SIGINT (console) or SIGTERM (service mode) while the service starts ends the
// start-up: nothing that a stop would end is started afterwards.
TEST(ServiceLifecycle, AStopDuringTheStartUpEndsIt) {
    OwnLoopback loopback;  // its probed ports stay free
    struct Case {
        const char* name;
        bool serviceMode;
        int signal;
    };
    const Case cases[] = {{"console, SIGINT", false, SIGINT}, {"service mode, SIGTERM", true, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool duringStartUp = false;
        // A stop that comes only after the start-up ended is an ordinary stop:
        // such a round is tried again.
        for (int attempt = 0; attempt < 5 && !duringStartUp; ++attempt) {
            ServiceProgram f;
            f.usePeerAgent(fs::path(QUON_RUN_DIR) / "PeerAgent");
            pid_t pid = f.start(c.serviceMode ? std::vector<std::string>{"--service"}
                                              : std::vector<std::string>{"-p", std::to_string(freePortPair())});
            ASSERT_TRUE(waitUntil([&] { return f.log().find("[Main] Service startup: Cleaning up") != std::string::npos; },
                                  30s, 1ms))
                << f.log();
            kill(pid, c.signal);
            EXPECT_EQ(waitExit(pid), 0) << f.log();
            const std::string log = f.log();
            if (log.find(kReady) != std::string::npos) continue;
            duringStartUp = true;
            EXPECT_NE(log.find("[Main] Start-up ended: a stop was requested"), std::string::npos) << log;
            EXPECT_EQ(log.find("P2P Service started"), std::string::npos) << log;
        }
        EXPECT_TRUE(duringStartUp) << "every stop came after the start-up";
    }
}

// The agent ends with the service, even when the service is killed outright;
// an agent program that others may change is never started.
TEST(ServiceLifecycle, TheAgentEndsWithTheServiceAndAnUnsafeOneIsNotStarted) {
    {
        SCOPED_TRACE("kill -9 of the service");
        ServiceProgram f;
        f.usePeerAgent(fs::path(QUON_RUN_DIR) / "PeerAgent");
        pid_t service = startReady(f);
        ASSERT_GT(service, 0);
        std::vector<pid_t> agents;
        ASSERT_TRUE(waitUntil([&] { return !(agents = childrenRunning(service, f.dir.path() / "PeerAgent")).empty(); },
                              10s))
            << f.log();
        ASSERT_EQ(agents.size(), 1u);
        // The agent asks for its death signal before it makes its log.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (auto& e : fs::directory_iterator(f.dir.path() / "logs"))
                    if (e.path().filename().string().rfind("PeerAgent_", 0) == 0) return true;
                return false;
            },
            10s));
        kill(service, SIGKILL);
        EXPECT_EQ(waitExit(service), -SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return ended(agents[0]); }, 1s)) << "the agent outlived the service";
    }
    {
        SCOPED_TRACE("a PeerAgent its group may write");
        ServiceProgram f;
        f.usePeerAgent(fs::path(QUON_RUN_DIR) / "PeerAgent");
        fs::permissions(f.dir.path() / "PeerAgent", fs::perms(0775));
        pid_t service = startReady(f);
        ASSERT_GT(service, 0);
        const fs::path real = fs::canonical(f.dir.path() / "PeerAgent");
        EXPECT_NE(f.log().find("[VPN] P2P Service not started: " + real.string() + " may be written by its group or others"),
                  std::string::npos)
            << f.log();
        EXPECT_EQ(f.log().find("P2P Service started"), std::string::npos);
        EXPECT_TRUE(childrenRunning(service, real).empty());
        kill(service, SIGINT);
        EXPECT_EQ(waitExit(service), 0) << f.log();
    }
}

// In service mode SIGHUP (no terminal is there to close) changes nothing: the
// service and its agent run on until the stop control.
TEST(ServiceLifecycle, ServiceModeIgnoresSighup) {
    ServiceProgram f;
    f.usePeerAgent(fs::path(QUON_RUN_DIR) / "PeerAgent");
    pid_t pid = f.start({"--service"});
    ASSERT_TRUE(waitUntil([&] { return f.log().find(kReady) != std::string::npos || ended(pid); }, 180s, 5ms))
        << f.log();
    ASSERT_FALSE(ended(pid)) << f.log();
    std::vector<pid_t> agents;
    ASSERT_TRUE(waitUntil([&] { return !(agents = childrenRunning(pid, f.dir.path() / "PeerAgent")).empty(); }, 10s))
        << f.log();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_TRUE(waitUntil(
        [&] { return f.log().find("[Main] Received SIGHUP, ignored in service mode.") != std::string::npos; }, 10s))
        << f.log();
    EXPECT_FALSE(ended(pid));
    EXPECT_EQ(childrenRunning(pid, f.dir.path() / "PeerAgent"), agents);
    EXPECT_EQ(f.log().find("cleaning up"), std::string::npos) << f.log();
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
}

// The desktop program reads the session token read-only while the service
// starts; the service never drops its own locks on the database files, so the
// reader never rebuilds the shared memory under the service.
TEST(ServiceLifecycle, StartsBesideAReaderPollingTheTokenEveryTenMilliseconds) {
    ServiceProgram f;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(f.database().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) ==
                SQLITE_OK) {
                sqlite3_busy_timeout(db, 5000);
                sqlite3_stmt* st = nullptr;
                if (sqlite3_prepare_v2(db, "SELECT data_value FROM client_cache WHERE data_key = 'frontend_context'", -1,
                                       &st, nullptr) == SQLITE_OK &&
                    sqlite3_step(st) == SQLITE_ROW)
                    ++reads;
                sqlite3_finalize(st);
            }
            sqlite3_close_v2(db);
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        pid_t pid = startReady(f);
        if (pid <= 0) break;
        kill(pid, SIGINT);
        int code = waitExit(pid);
        if (code != 0) {
            ADD_FAILURE() << "ended with " << code << "\n" << f.log();
            break;
        }
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
}
