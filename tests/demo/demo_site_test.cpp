// The demo site of scripts/run.sh as a newcomer uses it, as root: run.sh
// started in the background on the programs of this build (no set-up, no
// build) with a fresh demo folder and namespace names of this test process;
// the printed lines are read back and followed as a user without a display
// would: the curl line with the session cookie, the printed import, connect,
// disconnect and delete lines, a ping through the tunnel, the browser's
// console line and the imported, connected VPN in headless Chromium
// (screenshot in test-artefacts/); then Ctrl+C (SIGINT) and nothing of the
// demo is left, also when the terminal sends more signals during the clean-up.
// Wrong starts and faults end with their message and leave nothing; a running
// or starting demo is left alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Process.h"
#include "test_support/Lab.h"
#include "test_support/LabKillGuard.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"
#include "test_support/Xvfb.h"
#include "static/WebAppDriver.h"
#include "test_support/LoopbackPort.h"

extern char** environ;

namespace {

using webapp::Browser;
using webapp::kChromium;
using webapp::spkiPin;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Namespace and tunnel names of this test process, apart from a demo of the
// machine's own ("quondemo-") and from parallel runs.
const std::string& prefix() {
    static const std::string p = "qd" + std::to_string(getpid()) + "-";
    return p;
}

// The file naming the run.sh that owns the names; gone after a clean stop.
fs::path ownerFile() { return fs::path("/run") / (prefix() + "run.pid"); }

// The owner file of this test's names, gone at the end of the test whatever happened.
struct OwnerFileGuard {
    ~OwnerFileGuard() {
        std::error_code ec;
        fs::remove(ownerFile(), ec);
    }
};
// And the namespaces, also when the test process dies (its guard process
// carries the prefix: reset it before looking for leftovers).
struct DemoNamesGuard {
    OwnerFileGuard owner;
    lab::KillGuard namespaces{prefix()};
};

// The exit code, -signal, or nullopt while it still runs after `limit`.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A listening socket on a loopback port: the port taken, as another program would.
struct TakenPort {
    int fd = -1, port = 0;
    TakenPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~TakenPort() { close(fd); }
};

// run.sh on this build's programs: no set-up, no build, a demo folder of the
// test's own, no display unless asked for (then this process's), `extra` added.
std::vector<std::string> demoEnv(const fs::path& demoDir, bool display, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if ((!display && (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)) ||
            v.rfind("SUDO_USER=", 0) == 0)
            continue;
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced) env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    for (const std::string& v : {std::string("QUON_SKIP_BUILD=1"), std::string("BUILD_DIR=") + QUON_BINARY_DIR,
                                 "DEMO_DIR=" + demoDir.string(), "QUON_DEMO_PREFIX=" + prefix()}) {
        const std::string name = v.substr(0, v.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
            env.push_back(v);
    }
    return env;
}

// Namespaces, interfaces, control sockets and processes of the demo still there.
std::string leftovers(const fs::path& demoDir) {
    std::string found;
    auto ns = platform::runProcess({"ip", "netns", "list"}, 10s);
    if (ns.out.find(prefix()) != std::string::npos) found += "namespaces: " + ns.out;
    auto links = platform::runProcess({"ip", "-o", "link"}, 10s);
    if (links.out.find(prefix()) != std::string::npos) found += "interfaces: " + links.out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/run/wireguard", ec))
        if (e.path().filename().string().rfind(prefix(), 0) == 0) found += "socket: " + e.path().string() + "\n";
    // Processes: started in the demo folder (the service, its agent) or naming it or the prefix.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
        std::error_code ec2;
        fs::path cwd = fs::read_symlink(e.path() / "cwd", ec2);
        std::string cmd = readWholeFile(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if ((!ec2 && cwd.string().rfind(demoDir.string(), 0) == 0) || cmd.find(demoDir.string()) != std::string::npos ||
            cmd.find(prefix()) != std::string::npos)
            found += "process " + pid + ": " + cmd + "\n";
    }
    return found;
}

// The environment of a process, one "NAME=value" a line, sorted.
std::vector<std::string> environmentOf(pid_t pid) {
    std::vector<std::string> out;
    const std::string text = readWholeFile(fs::path("/proc") / std::to_string(pid) / "environ");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The pids of the demo's service and agent processes (their programs in the demo folder).
std::string servicesOf(const fs::path& demoDir) {
    std::string found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec2);
        if (!ec2 && (exe == demoDir / "QuonService" || exe == demoDir / "PeerAgent")) found += pid + " ";
    }
    return found;
}

// The running desktop programs of the demo: processes of its copy of Quon.
std::vector<pid_t> desktopPrograms(const fs::path& demoDir) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        if (fs::read_symlink(e.path() / "exe", ec2) == demoDir / "Quon") out.push_back(std::stoi(pid));
    }
    return out;
}

// Processes whose environment names `home` as HOME: whatever a program started
// for the demo started in turn (a session bus, accessibility services).
std::string processesOfHome(const fs::path& home) {
    std::string found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
        const auto env = environmentOf(std::stoi(pid));
        if (std::find(env.begin(), env.end(), "HOME=" + home.string()) == env.end()) continue;
        std::string cmd = readWholeFile(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        found += "process " + pid + ": " + cmd + "\n";
    }
    return found;
}

// A program started as from another terminal: a session of its own, only
// `env` as its environment, its output into `out`. The pid, or -1.
pid_t spawnDetached(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// On a failure: run.sh's output (the session token masked), the stand-ins' logs
// and the service's logs into test-artefacts/.
void saveArtefacts(const fs::path& runDir) {
    const fs::path to = fs::path(QUON_BINARY_DIR) / "test-artefacts" / "DemoSite";
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    static const std::regex token("QuonSessionID=[^;' ]+");
    for (const char* f : {"run.out", "run.err"})
        std::ofstream(to / f) << std::regex_replace(readWholeFile(runDir / f), token, "QuonSessionID=<masked>");
    for (const char* d : {"demo/stand-in", "demo/logs"}) {
        for (const auto& e : fs::recursive_directory_iterator(runDir / d, ec))
            if (e.is_regular_file() && e.path().extension() != ".key" && e.path().filename() != "wg.json")
                fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing, ec);
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// One run.sh in the background, in a process group of its own as in a
// terminal (whose Ctrl+C reaches the whole group), its output in files;
// SIGINT at the end unless stopped before.
class DemoRun {
public:
    // Output files in `dir`, the demo's program folder `demo`.
    DemoRun(const fs::path& dir, const fs::path& demo, int port, bool display = false,
            const std::vector<std::string>& extraEnv = {})
        : dir_(dir) {
        fs::create_directories(dir);
        std::vector<std::string> args = {"/bin/bash", std::string(QUON_SOURCE_DIR) + "/scripts/run.sh", "-p",
                                         std::to_string(port)};
        std::vector<std::string> env = demoEnv(demo, display, extraEnv);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = (dir / "run.out").string(), err = (dir / "run.err").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DemoRun() { stop(); }

    std::string out() const { return readWholeFile(dir_ / "run.out"); }
    std::string err() const { return readWholeFile(dir_ / "run.err"); }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    // Ended and reaped by the caller: nothing to stop.
    void forget() { pid_ = -1; }

    // The value after "<label>:" on a printed line, once printed.
    std::optional<std::string> printed(const std::string& label) const {
        std::regex re("^\\s*" + label + ":\\s+(\\S+)");
        for (const auto& l : lines(out())) {
            std::smatch m;
            if (std::regex_search(l, m, re)) return m[1].str();
        }
        return std::nullopt;
    }

    // Up: the last line printed (or ended early).
    bool up() const {
        return waitUntil([&] { return printed("Stop").has_value() || !running(); }, 120s) && running();
    }

    // A signal as the terminal sends it: Ctrl+C to the whole foreground group
    // (run.sh and whatever it runs in the foreground), a hang-up or SIGTERM to run.sh.
    bool signal(int sig, bool group) const { return pid_ > 0 && ::kill(group ? -pid_ : pid_, sig) == 0; }

    // The exit code once it ended by itself, or nullopt (then killed).
    std::optional<int> waitEnd(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return std::nullopt;
        auto rc = waitExit(pid_, limit);
        if (!rc) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return rc;
    }

    // A crash: run.sh killed outright, its processes and namespaces left as they are.
    void crash() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Ctrl+C; the exit code, or nullopt when it did not end in time (then killed).
    std::optional<int> stop() {
        if (pid_ <= 0) return std::nullopt;
        kill(pid_, SIGINT);
        auto rc = waitExit(pid_, 60s);
        if (!rc) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return rc;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// The text after `label` on the printed line that holds it ("" when none).
std::string printedAfter(const std::string& out, const std::string& label) {
    for (const auto& l : lines(out)) {
        const size_t at = l.find(label);
        if (at != std::string::npos) {
            std::string rest = l.substr(at + label.size());
            return rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
        }
    }
    return "";
}

// A printed command line run as a user pastes it into a root shell.
platform::RunResult runPrinted(const std::string& line) { return platform::runProcess({"/bin/sh", "-c", line}, 60s); }

std::optional<std::string> demoSkipReason() {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) return why;
    if (!fs::exists(kChromium)) return std::string("chromium is not installed (scripts/packages.d/chromium.txt)");
    return std::nullopt;
}

// Another program writing into the build's program folder meanwhile (a
// --service-only run, a test): files added, grown and removed, until destroyed.
struct RunFolderWriter {
    pid_t pid = -1;
    const std::string tag = "quon-writer-" + std::to_string(getpid());
    RunFolderWriter() {
        const std::string run = QUON_RUN_DIR;
        pid = spawnDetached({"/bin/bash", "-c",
                             "d=$0/$1; mkdir -p \"$d\"; i=0; while :; do echo $i >> \"$0/$1.log\"; "
                             "echo $i > \"$d/f$i\"; rm -f \"$d/f$((i - 20))\"; i=$((i + 1)); sleep 0.002; done",
                             run, tag},
                            {"PATH=/usr/bin:/bin"}, "/dev/null");
    }
    ~RunFolderWriter() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(fs::path(QUON_RUN_DIR) / tag, ec);
        fs::remove(fs::path(QUON_RUN_DIR) / (tag + ".log"), ec);
    }
    size_t written() const { return readWholeFile(fs::path(QUON_RUN_DIR) / (tag + ".log")).size(); }
};

// The printed command after `label`, run as a user pastes it into a root
// shell; its reply's errorCode (-1 without one), the reply in `reply`.
int runCommand(const std::string& out, const std::string& label, json& reply) {
    const std::string line = printedAfter(out, label);
    EXPECT_NE(line, "") << "no " << label << " line in\n" << out;
    auto r = runPrinted(line);
    reply = json::parse(r.out, nullptr, false);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.out << r.err;
    return reply.is_object() ? reply.value("errorCode", -1) : -1;
}

TEST(DemoSite, ImportConnectPingAndScreenshotThenCtrlCLeavesNothing) {
    if (auto why = demoSkipReason()) GTEST_SKIP() << *why;
    signal(SIGPIPE, SIG_IGN);
    TempDir dir, profile;
    auto guard = std::make_unique<DemoNamesGuard>();
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    const fs::path demo = dir.path() / "demo";
    // The start copies its programs while another program writes into build/run throughout.
    auto writer = std::make_unique<RunFolderWriter>();
    ASSERT_GT(writer->pid, 0);
    ASSERT_TRUE(waitUntil([&] { return writer->written() > 0; }, 30s)) << "the writer does not write";
    DemoRun run(dir.path(), demo, port);
    struct Artefacts {
        const fs::path& dir;
        ~Artefacts() {
            if (::testing::Test::HasFailure()) saveArtefacts(dir);
        }
    } artefacts{dir.path()};

    ASSERT_TRUE(run.up()) << run.out() << run.err();
    const size_t writes = writer->written();
    writer.reset();
    EXPECT_GT(writes, 0u);
    EXPECT_FALSE(fs::exists(demo / ("quon-writer-" + std::to_string(getpid()))))
        << "the demo copied another program's files";
    const auto address = run.printed("Web application");
    const auto link = run.printed("Invitation link");
    const auto tunnel = run.printed("Remote tunnel address");
    ASSERT_TRUE(address && link && tunnel) << run.out();
    EXPECT_EQ(*address, "https://127.0.0.1:" + std::to_string(port) + "/index.html");
    EXPECT_NE(run.out().find("the desktop program Quon is not started"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("Logs: QuonService and the desktop program in " + (demo / "logs").string()),
              std::string::npos) << run.out();

    // Without a display: the printed curl line reaches the API with the session
    // cookie (the service's key pinned) and lists the VPNs.
    const std::string curl = printedAfter(run.out(), "curl:");
    ASSERT_EQ(curl.rfind("curl ", 0), 0u) << run.out();
    auto listed = [&] {
        auto r = runPrinted(curl);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        json j = json::parse(r.out, nullptr, false);
        EXPECT_EQ(j.is_object() ? j.value("errorCode", -1) : -1, 0) << r.out;
        return j.is_object() && j["result"].is_object() ? j["result"].value("connectionStatusList", json::array())
                                                        : json::array();
    };
    EXPECT_EQ(listed(), json::array());

    // The printed import line names the demo's link; the printed connect,
    // disconnect and delete lines name its site.
    EXPECT_NE(printedAfter(run.out(), "import:").find("'" + *link + "'"), std::string::npos) << run.out();
    json reply;
    ASSERT_EQ(runCommand(run.out(), "import:", reply), 0) << reply.dump();
    const std::string vpnId = reply["result"].value("vpnId", std::string());
    ASSERT_FALSE(vpnId.empty()) << reply.dump();
    // The tunnel's far end answers, from the client's namespace where the service runs.
    auto pings = [&] {
        return waitUntil(
            [&] {
                return platform::runProcess({"ip", "netns", "exec", prefix() + "client", "ping", "-c1", "-W1", *tunnel},
                                            5s)
                           .exitCode == 0;
            },
            20s);
    };
    // Twice: a person disconnects and connects again, and the remote site answers again.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("connect " + std::to_string(round));
        if (round == 2) {
            ASSERT_EQ(runCommand(run.out(), "disconnect:", reply), 0) << reply.dump();
        }
        ASSERT_EQ(runCommand(run.out(), "connect:", reply), 0)
            << reply.dump() << "\n" << readWholeFile(demo / "stand-in" / "device.log");
        ASSERT_TRUE(pings()) << "no ping answer from " << *tunnel;
    }
    const json list = listed();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0].value("vpnId", ""), vpnId);
    EXPECT_EQ(list[0].value("status", -1), 1) << list.dump();

    // The browser's way: the page first says it has no session; the printed
    // console line sets the cookie, and after a reload the page lists the site
    // the printed line imported, connected.
    {
        const std::string pin = spkiPin(demo / "QuonService.crt");
        ASSERT_FALSE(pin.empty()) << "no service certificate";
        Browser browser(profile.path(), pin);
        ASSERT_TRUE(browser.started());
        json o = browser.command({{"cmd", "open"}, {"url", *address}});
        ASSERT_TRUE(o.value("ok", false)) << o.dump();
        EXPECT_TRUE(browser.wait("!document.getElementById('noSession').hidden"));
        const std::string console = printedAfter(run.out(), "browser's console (F12):");
        const size_t and_ = console.rfind("' and");
        const std::string statement = console.substr(0, and_ == std::string::npos ? console.size() : and_ + 1);
        ASSERT_EQ(statement.rfind("document.cookie = 'QuonSessionID=", 0), 0u) << run.out();
        browser.eval(statement + "; true");
        o = browser.command({{"cmd", "open"}, {"url", *address + "#/dashboard"}});
        ASSERT_TRUE(o.value("ok", false)) << o.dump();
        const std::string row = "[...document.querySelectorAll('#vpnList li')].some(li => "
                                "li.querySelector('.name').textContent === 'Office router' && "
                                "li.querySelector('.connection').textContent === 'Connected')";
        json w = browser.command({{"cmd", "wait"}, {"expr", row}, {"timeout", 30}}, 60s);
        EXPECT_TRUE(w.value("ok", false)) << w.dump();
        EXPECT_EQ(browser.eval("document.querySelectorAll('#vpnList li').length"), 1);
        EXPECT_EQ(browser.eval("document.getElementById('noSession').hidden"), true);
        browser.shot("demo-site-connected.png");

        // The printed delete line: the site leaves the service and, at the
        // page's next look, the window.
        ASSERT_EQ(runCommand(run.out(), "delete:", reply), 0) << reply.dump();
        w = browser.command({{"cmd", "wait"}, {"expr", "document.querySelectorAll('#vpnList li').length === 0"},
                             {"timeout", 30}},
                            60s);
        EXPECT_TRUE(w.value("ok", false)) << w.dump();
    }
    EXPECT_EQ(listed(), json::array());

    auto rc = run.stop();
    ASSERT_TRUE(rc.has_value()) << "run.sh did not end after SIGINT";
    guard.reset();
    EXPECT_EQ(leftovers(demo), "");
    EXPECT_FALSE(fs::exists(ownerFile()));
    EXPECT_FALSE(fs::exists(demo / "desktop")) << "the demo's user folders stay after the stop";
    // The web application's port is free again.
    TakenPort again;
    EXPECT_GT(again.port, 0);
}

// The clean-up, once begun, runs to its end whatever the terminal sends
// meanwhile: a closing terminal's two hang-ups, Ctrl+C pressed again and
// again (to the whole foreground group), SIGTERM while the demo starts. A
// service killed outright ends the demo with one line of run.sh's.
TEST(DemoSite, SignalsDuringTheCleanUpOrTheStartLeaveNothing) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    struct Case {
        const char* what;
        int sig;
        bool group;     // to the process group, as a terminal's Ctrl+C
        int times;      // 0.3 s apart
        bool starting;  // sent once the stand-ins run, before the demo is up
        bool toService; // to QuonService instead of run.sh
    };
    const Case cases[] = {
        {"two hang-ups 0.3 s apart", SIGHUP, false, 2, false, false},
        {"Ctrl+C thrice", SIGINT, true, 3, false, false},
        {"SIGTERM during the start", SIGTERM, false, 1, true, false},
        {"the service killed", SIGKILL, false, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto guard = std::make_unique<DemoNamesGuard>();
        const fs::path demo = dir.path() / "demo";
        DemoRun run(dir.path(), demo, freeLoopbackPort());
        if (c.starting) {
            ASSERT_TRUE(waitUntil([&] { return fs::exists(demo / "stand-in" / "stun.ready") || !run.running(); }, 120s));
            ASSERT_TRUE(run.running()) << run.out() << run.err();
            EXPECT_FALSE(run.printed("Stop").has_value()) << "up before the signal: the start is not what is tested";
        } else {
            ASSERT_TRUE(run.up()) << run.out() << run.err();
        }
        pid_t service = -1;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::error_code ec2;
            if (fs::read_symlink(e.path() / "exe", ec2) == demo / "QuonService")
                service = std::stoi(e.path().filename().string());
        }
        if (!c.starting) {
            ASSERT_GT(service, 0);
        }
        if (c.toService) {
            ASSERT_EQ(kill(service, c.sig), 0);
            auto rc = run.waitEnd(90s);
            ASSERT_TRUE(rc.has_value()) << "run.sh did not end";
            EXPECT_EQ(*rc, 1);
            EXPECT_EQ(run.err(), "run.sh: QuonService ended (exit code 137); the demo stops\n");
            guard.reset();
            EXPECT_EQ(leftovers(demo), "") << run.err();
            EXPECT_FALSE(fs::exists(ownerFile()));
            continue;
        }
        // The service held while the signals come, so that the clean-up
        // (which waits for the service to end) is under way for all of them.
        const bool hold = c.times > 1 && service > 0;
        if (hold) {
            ASSERT_EQ(kill(service, SIGSTOP), 0);
        }
        for (int i = 0; i < c.times; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(300ms);  // the interval under test, not a wait for a condition
                EXPECT_TRUE(run.running()) << "ended before signal " << i + 1 << ": its clean-up was not hit";
            }
            ASSERT_TRUE(run.signal(c.sig, c.group));
        }
        if (hold) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(run.running()) << "ended with the service held";
            kill(service, SIGCONT);
        }
        auto rc = run.waitEnd(90s);
        ASSERT_TRUE(rc.has_value()) << "run.sh did not end";
        EXPECT_GT(*rc, 128) << run.err();
        guard.reset();
        EXPECT_EQ(leftovers(demo), "") << run.err();
        EXPECT_FALSE(fs::exists(ownerFile()));
        EXPECT_FALSE(fs::exists(demo / "run.pid"));
        EXPECT_EQ(run.err().find("Killed"), std::string::npos) << run.err();
    }
}

// A run killed outright leaves its processes and namespaces; the next start
// clears them and comes up on the same port. A start while that one runs, with
// its names or over its folder, says so and leaves it alone; its Ctrl+C
// leaves nothing.
TEST(DemoSite, ACrashedRunDoesNotBlockTheNextAndARunningOneIsLeftAlone) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    TempDir dir;
    auto guard = std::make_unique<DemoNamesGuard>();
    const int port = freeLoopbackPort();
    const fs::path demo = dir.path() / "demo";
    {
        DemoRun crashed(dir.path() / "first", demo, port);
        ASSERT_TRUE(crashed.up()) << crashed.out() << crashed.err();
        crashed.crash();
    }
    ASSERT_NE(leftovers(demo), "") << "a killed run.sh should leave its processes (nothing tested otherwise)";
    // A demo setting of the user's own is kept across starts; the demo's own stay.
    std::ofstream(demo / "demo.properties") << "log.maxTotalBytes=52428800\nstun.defaultHost=192.0.2.99\n";
    DemoRun next(dir.path() / "next", demo, port);
    ASSERT_TRUE(next.up()) << next.out() << next.err();
    {
        const std::string settings = readWholeFile(demo / "QuonService.properties");
        EXPECT_NE(settings.find("\nlog.maxTotalBytes=52428800\n"), std::string::npos) << settings;
        EXPECT_EQ(settings.find("log.maxTotalBytes=314572800"), std::string::npos) << settings;
        EXPECT_EQ(settings.find("192.0.2.99"), std::string::npos) << settings;
    }
    // Taking over the crashed run's names and folder says nothing of its gone processes.
    EXPECT_EQ(next.err(), "");
    EXPECT_EQ(next.printed("Web application").value_or(""), "https://127.0.0.1:" + std::to_string(port) + "/index.html");

    // A second start, on another port and folder: refused, the first untouched.
    DemoRun second(dir.path() / "second", dir.path() / "demo2", freeLoopbackPort());
    auto rc = waitExit(second.pid(), 60s);
    ASSERT_TRUE(rc.has_value()) << "a second run.sh kept running";
    second.forget();
    EXPECT_EQ(*rc, 1) << second.err();
    EXPECT_EQ(lines(second.err()).size(), 1u) << second.err();
    EXPECT_NE(second.err().find("already running (run.sh pid " + std::to_string(next.pid()) + ","), std::string::npos)
        << second.err();
    EXPECT_NE(second.err().find("kill -INT " + std::to_string(next.pid())), std::string::npos) << second.err();
    EXPECT_EQ(second.out(), "");
    EXPECT_TRUE(next.running());
    EXPECT_FALSE(fs::exists(dir.path() / "demo2"));
    EXPECT_EQ(platform::runProcess({"/bin/sh", "-c", printedAfter(next.out(), "curl:")}, 60s).exitCode, 0)
        << "the first demo no longer answers";

    // Another start over the same folder with names of its own: refused as
    // well, and the first demo's processes are untouched.
    const std::string servicesBefore = servicesOf(demo);
    ASSERT_NE(servicesBefore, "");
    {
        const std::string otherPrefix = "qe" + std::to_string(getpid()) + "-";
        struct OtherOwner {
            fs::path file;
            ~OtherOwner() {
                std::error_code ec;
                fs::remove(file, ec);
            }
        } otherOwner{fs::path("/run") / (otherPrefix + "run.pid")};
        DemoRun overFolder(dir.path() / "over", demo, freeLoopbackPort(), false, {"QUON_DEMO_PREFIX=" + otherPrefix});
        auto code = waitExit(overFolder.pid(), 60s);
        ASSERT_TRUE(code.has_value()) << "a run.sh over the folder in use kept running";
        overFolder.forget();
        EXPECT_EQ(*code, 1) << overFolder.err();
        EXPECT_EQ(lines(overFolder.err()).size(), 1u) << overFolder.err();
        EXPECT_NE(overFolder.err().find("already running (run.sh pid " + std::to_string(next.pid()) + ", folder " +
                                        demo.string() + ")"),
                  std::string::npos)
            << overFolder.err();
        EXPECT_EQ(overFolder.out(), "");
        EXPECT_FALSE(fs::exists(otherOwner.file));
        EXPECT_EQ(platform::runProcess({"ip", "netns", "list"}, 10s).out.find(otherPrefix), std::string::npos);
    }
    EXPECT_TRUE(next.running());
    EXPECT_EQ(servicesOf(demo), servicesBefore);
    EXPECT_EQ(platform::runProcess({"/bin/sh", "-c", printedAfter(next.out(), "curl:")}, 60s).exitCode, 0)
        << "the first demo no longer answers";

    ASSERT_TRUE(next.stop().has_value()) << "run.sh did not end after SIGINT";
    guard.reset();
    EXPECT_EQ(leftovers(demo), "");
    EXPECT_FALSE(fs::exists(ownerFile()));
}

// On a display the desktop program keeps its settings and caches in the demo
// folder: nothing lands in the home, and the folder goes at the stop. Quit
// (as its window's close does) and started again through the printed
// open-quon line from another terminal, it runs with the environment run.sh
// gave it (no session bus of its own), and Ctrl+C ends that one too.
TEST(DemoSite, OnADisplayTheDesktopProgramWritesNothingIntoTheHome) {
    if (auto why = demoSkipReason()) GTEST_SKIP() << *why;
    if (auto why = Xvfb::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    Xvfb x;
    ASSERT_TRUE(x.start(1280, 800)) << x.error();
    TempDir dir;
    auto guard = std::make_unique<DemoNamesGuard>();
    // A runtime folder of its own: another root Quon of this machine would take the hand-over.
    const fs::path home = dir.path() / "home", demo = dir.path() / "demo", runtime = dir.path() / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    DemoRun run(dir.path(), demo, freeLoopbackPort(), true,
                {"HOME=" + home.string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_STATE_HOME=",
                 "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_TRUE(run.up()) << run.out() << run.err();
    EXPECT_NE(run.out().find("The desktop program Quon shows the web application."), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("Closing its window (or Exit in its tray menu) quits Quon, and QuonService then "
                             "disconnects every VPN"),
              std::string::npos)
        << run.out();
    const std::string reopen = printedAfter(run.out(), "start it again ");
    EXPECT_EQ(reopen, (demo / "desktop" / "open-quon").string()) << run.out();
    EXPECT_TRUE(waitUntil([&] { return fs::exists(demo / "desktop/config/Ardenta/Quon/Language.ini"); }, 30s))
        << readWholeFile(demo / "stand-in" / "desktop.out");

    // The desktop program quits; the user starts it again from a terminal of
    // their own (nothing of the test's environment), detached from run.sh.
    std::vector<pid_t> first = desktopPrograms(demo);
    ASSERT_EQ(first.size(), 1u);
    const std::vector<std::string> firstEnvironment = environmentOf(first[0]);
    EXPECT_NE(std::find(firstEnvironment.begin(), firstEnvironment.end(), "DBUS_SESSION_BUS_ADDRESS=disabled:"),
              firstEnvironment.end());
    kill(first[0], SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return desktopPrograms(demo).empty(); }, 30s)) << "Quon did not quit";
    std::vector<std::string> terminal = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "DISPLAY=" + x.display()};
    pid_t opener = spawnDetached({"/bin/sh", "-c", reopen}, terminal, dir.path() / "reopen.out");
    ASSERT_GT(opener, 0);
    std::vector<pid_t> again;
    ASSERT_TRUE(waitUntil([&] { return (again = desktopPrograms(demo)).size() == 1; }, 30s))
        << readWholeFile(dir.path() / "reopen.out");
    EXPECT_TRUE(waitUntil(
        [&] { return !platform::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Quon$"}, 10s).out.empty(); },
        60s))
        << "the reopened Quon shows no window\n" << readWholeFile(dir.path() / "reopen.out");
    std::vector<std::string> environment = environmentOf(again[0]);
    EXPECT_EQ(environment, firstEnvironment) << "open-quon gives another environment than run.sh did";

    // Ctrl+C closes Quon while the service still answers its "close", and only
    // then stops the service.
    const fs::path serviceLog = demo / "logs" / "tools.log";
    const size_t logFrom = readWholeFile(serviceLog).size();
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.stop().has_value()) << "run.sh did not end after SIGINT";
    std::cout << "Ctrl+C with Quon open: run.sh ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count()
              << " ms" << std::endl;
    const std::string stopLog = readWholeFile(serviceLog).substr(logFrom);
    const size_t closed = stopLog.find("Close response sent");
    EXPECT_NE(closed, std::string::npos) << stopLog;
    EXPECT_LT(closed, stopLog.find("[Main] Received system signal")) << stopLog;
    EXPECT_TRUE(waitUntil([&] { return waitpid(opener, nullptr, WNOHANG) == opener; }, 10s))
        << "the reopened Quon outlived the demo";
    guard.reset();
    EXPECT_EQ(leftovers(demo), "");
    EXPECT_EQ(processesOfHome(home), "") << "a process started for the demo (a session bus?) outlived it";
    EXPECT_FALSE(fs::exists(demo / "desktop"));
    std::string written;
    for (const auto& e : fs::recursive_directory_iterator(home)) written += e.path().string() + "\n";
    EXPECT_EQ(written, "") << "written into the home";
}

// A start while another run.sh holds the names: "still starting" while that
// one sets up, builds or starts, "already running" once it is up. The holder
// here is a process whose command line names run.sh, and the file what run.sh writes.
TEST(DemoSite, AStartWhileAnotherHoldsTheNamesSaysWhetherThatOneIsStillStarting) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    TempDir dir;
    OwnerFileGuard guard;
    const pid_t holder = spawnDetached({"/bin/bash", "-c", "sleep 120; exit 0", "run.sh"}, {"PATH=/usr/bin:/bin"}, "/dev/null");
    ASSERT_GT(holder, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{holder};
    ASSERT_TRUE(waitUntil([&] { return readWholeFile("/proc/" + std::to_string(holder) + "/cmdline").find("run.sh") !=
                                       std::string::npos; },
                          10s));
    const std::string pid = std::to_string(holder);
    for (const auto& [stage, says] : {std::pair<std::string, std::string>{"starting", "still starting (run.sh pid " + pid},
                                      {"up", "already running (run.sh pid " + pid}}) {
        SCOPED_TRACE(stage);
        std::ofstream(ownerFile()) << pid << " " << stage << "\n";
        const fs::path demo = dir.path() / "demo";
        platform::SpawnOptions options;
        options.extraEnv = {"QUON_SKIP_BUILD=1", std::string("BUILD_DIR=") + QUON_BINARY_DIR,
                            "DEMO_DIR=" + demo.string(), "QUON_DEMO_PREFIX=" + prefix(), "DISPLAY=", "WAYLAND_DISPLAY="};
        auto r = platform::runProcess({"/bin/bash", std::string(QUON_SOURCE_DIR) + "/scripts/run.sh", "-p",
                                       std::to_string(freeLoopbackPort())},
                                      60s, options);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readWholeFile(ownerFile()), pid + " " + stage + "\n") << "the holder's file was changed";
        EXPECT_FALSE(fs::exists(demo));
    }
}

// Wrong command lines and starts: their message and exit code, nothing started, nothing left.
TEST(DemoSite, WrongStartsSayWhyAndLeaveNothing) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    TempDir dir;
    OwnerFileGuard guard;  // nothing of the lab is started here
    const std::string script = std::string(QUON_SOURCE_DIR) + "/scripts/run.sh";
    const std::vector<std::string> nobody = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool asNobody;
        int exitCode;
        const char* err;  // in standard error ("" for none at all)
        const char* out;  // in standard output ("" for none at all)
    };
    const Case cases[] = {
        {"-p without a number", {"-p"}, false, 2, "-p needs a port number", ""},
        {"-p followed by an option", {"-p", "--service-only"}, false, 2, "-p needs a port number", ""},
        {"a port out of range", {"-p", "70000"}, false, 2, "from 1 to 65535, got '70000'", ""},
        {"an unknown option", {"--verbose"}, false, 2, "unknown option '--verbose'", ""},
        {"a stray word after a good option", {"--service-only", "now"}, false, 2, "unknown option 'now'", ""},
        {"--help", {"--help"}, false, 0, "", "Usage: sudo ./scripts/run.sh"},
        {"-h after another option", {"-p", "9000", "-h"}, false, 0, "", "--service-only"},
        {"--service-only as non-root", {"--service-only"}, true, 1, "--service-only needs root", ""},
        {"--service-only after -p as non-root", {"-p", "9000", "--service-only"}, true, 1, "--service-only needs root",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path demo = dir.path() / "demo";
        std::vector<std::string> argv = c.asNobody ? nobody : std::vector<std::string>{};
        argv.insert(argv.end(), {"/bin/bash", script});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        platform::SpawnOptions options;
        // QUON_SKIP_BUILD: a start that got past its checks would start at once from this build.
        options.extraEnv = {"QUON_SKIP_BUILD=1", std::string("BUILD_DIR=") + QUON_BINARY_DIR,
                            "DEMO_DIR=" + demo.string(), "QUON_DEMO_PREFIX=" + prefix(), "DISPLAY=",
                            "WAYLAND_DISPLAY="};
        auto r = platform::runProcess(argv, 60s, options);
        ASSERT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (*c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(r.err.rfind("run.sh: ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        if (*c.out) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("Starting"), std::string::npos) << r.out;
        }
        // A wrong command line shows the usage with its message.
        if (c.exitCode == 2) {
            EXPECT_NE(r.err.find("Usage: sudo ./scripts/run.sh"), std::string::npos) << r.err;
        }
        EXPECT_EQ(leftovers(demo), "");
        EXPECT_FALSE(fs::exists(demo));
        EXPECT_FALSE(fs::exists(ownerFile()));
    }
}

// Each fault: a non-zero exit, one line on standard error saying why, nothing printed as up, nothing left.
TEST(DemoSite, FaultsEndWithOneLineAndLeaveNothing) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    TempDir dir;
    TakenPort taken;
    ASSERT_GT(taken.port, 0);

    // A PATH on which every program but wireguard-go is found.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const char* d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec)) {
            const std::string name = e.path().filename().string();
            if (name == "wireguard-go" || fs::exists(fs::symlink_status(bin / name))) continue;
            fs::create_symlink(e.path(), bin / name, ec);
        }
    }

    struct Case {
        const char* what;
        std::vector<std::string> prefix;  // runs run.sh through this
        std::vector<std::string> env;
        int port;
        const char* says;
    };
    const std::string script = std::string(QUON_SOURCE_DIR) + "/scripts/run.sh";
    const Case cases[] = {
        {"port taken", {}, {}, taken.port, "is taken"},
        {"missing wireguard-go", {}, {"PATH=" + bin.string()}, freeLoopbackPort(), "wireguard-go is missing"},
        {"not root", {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"}, {}, freeLoopbackPort(),
         "needs root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path demo = dir.path() / "demo";
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {"/bin/bash", script, "-p", std::to_string(c.port)});
        platform::SpawnOptions options;
        options.extraEnv = {"QUON_SKIP_BUILD=1", std::string("BUILD_DIR=") + QUON_BINARY_DIR,
                            "DEMO_DIR=" + demo.string(), "QUON_DEMO_PREFIX=" + prefix(), "DISPLAY=",
                            "WAYLAND_DISPLAY="};
        options.extraEnv.insert(options.extraEnv.end(), c.env.begin(), c.env.end());
        auto r = platform::runProcess(argv, 60s, options);
        ASSERT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Demo site is up"), std::string::npos) << r.out;
        EXPECT_EQ(leftovers(demo), "");
    }
}

}  // namespace
