// What an idle PeerAgent costs the machine: a copy of the program, linked to
// the service's own hub on loopback, sits with no VPN connected while its
// context switches (every thread, from /proc/<pid>/task/*/status) and CPU time
// (/proc/<pid>/task/*/schedstat) are counted over the window.
//
// Two rounds: straight after the link came up, and after one connect whose
// session ended at once (the engine's process-wide parts then run too). The
// peer beside us is wireguard-go, the tunnel program of the product, idle on an
// interface of its own in a private network namespace (root and wireguard-go
// needed; left out otherwise, with the reason).
//
// Run:  cmake --build build --target agent_idle_bench && ./build/bench/agent_idle_bench [seconds [program]]
//       (10 s windows by default; the build's PeerAgent unless another program
//       is named, e.g. an older build to compare with). Targets: under 50
//       wake-ups a second and under 0.5 % of a core.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/P2PMessages.h"
#include "common/PeerLink.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"
#include "test_support/WaitUntil.h"

// spawn puts its extra entries first and then copies every entry of this process's own environment
// after them, so the child inherits it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both limits are compared with a strict "under" in the verdict at the end; wake-ups are voluntary
// plus involuntary switches per second, summed over all the agent's threads.
constexpr double kWakeupTarget = 50.0;     // per second
constexpr double kCpuTargetPercent = 0.5;  // of one core
// The agent gets this through kPeerSecretEnv, and the hub's link policy accepts only this exact
// string.
const char* const kSecret = "idle-bench-secret";

// A gate for web::App whose hooks do nothing, so every request reaches the hub's routes unchanged.
struct PassGate {
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response&, Context&) {}
};

// Counters of one instant, summed over the threads; measure subtracts two of these to get the
// window's figures.
struct Usage {
    unsigned long long voluntary = 0;
    unsigned long long involuntary = 0;
    unsigned long long cpuNs = 0;
    int threads = 0;
};

// Parses the decimal number after the first match of `name`, with strtoull skipping the whitespace
// before it; a missing field counts as 0.
unsigned long long fieldOf(const std::string& status, const std::string& name) {
    auto at = status.find(name);
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + name.size(), nullptr, 10);
}

// Summed over the threads alive now.
std::optional<Usage> usageOf(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    Usage u;
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
        std::string status = readWholeFile(e.path() / "status");
        // The leading newline keeps this from matching inside "nonvoluntary_ctxt_switches:".
        u.voluntary += fieldOf(status, "\nvoluntary_ctxt_switches:");
        u.involuntary += fieldOf(status, "\nnonvoluntary_ctxt_switches:");
        // The first field of schedstat is the thread's time on a CPU in nanoseconds; strtoull
        // stops at the space after it.
        u.cpuNs += std::strtoull(readWholeFile(e.path() / "schedstat").c_str(), nullptr, 10);
        ++u.threads;
    }
    // An unreadable task directory, such as that of a process that has gone, or one listing no
    // threads, gives no sample.
    if (ec || u.threads == 0) return std::nullopt;
    return u;
}

struct Figures {
    double seconds = 0;
    double voluntaryPerS = 0;
    double involuntaryPerS = 0;
    double cpuMs = 0;
    int threads = 0;
    double wakeupsPerS() const { return voluntaryPerS + involuntaryPerS; }
    // Percent of one core: cpuMs / (seconds * 1000) * 100, so 50 ms of CPU over a 10 s window
    // gives 50 / 100 = 0.5 %.
    double cpuPercent() const { return seconds > 0 ? cpuMs / (seconds * 10.0) : 0; }
};

// Rates divide by the time actually elapsed between the two samples, not by the requested window;
// the thread count is the one of the second sample.
std::optional<Figures> measure(pid_t pid, std::chrono::milliseconds window) {
    auto before = usageOf(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    auto after = usageOf(pid);
    auto t1 = std::chrono::steady_clock::now();
    if (!before || !after) return std::nullopt;
    Figures f;
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.voluntaryPerS = double(after->voluntary - before->voluntary) / f.seconds;
    f.involuntaryPerS = double(after->involuntary - before->involuntary) / f.seconds;
    f.cpuMs = double(after->cpuNs - before->cpuNs) / 1e6;
    f.threads = after->threads;
    return f;
}

void printRow(const std::string& name, const Figures& f) {
    std::printf("%-26s %9.1f %11.1f %13.1f %9.1f %7.3f %8d\n", name.c_str(), f.wakeupsPerS(), f.voluntaryPerS,
                f.involuntaryPerS, f.cpuMs, f.cpuPercent(), f.threads);
}

// posix_spawn does no PATH search, so args[0] must be a path, as "./PeerAgent" and onPath's
// results are; the child's stdout goes to `out` (truncated, mode 0600) and stderr is joined onto
// it; -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const fs::path& out) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and returns its exit code, or -1 when it could not start or ended
// without exiting normally.
int runQuietly(const std::vector<std::string>& args) {
    pid_t pid = spawn(args, {}, "/dev/null");
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The guard matters: kill with -1 would signal every process the caller may signal and 0 the whole
// process group, and a failed spawn gives -1; after SIGTERM it polls up to 5 s, then SIGKILL and a
// blocking wait.
void stopChild(pid_t pid) {
    if (pid <= 1) return;
    kill(pid, SIGTERM);
    if (!waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The first executable match in PATH order; empty entries are skipped, and a fixed list of system
// folders stands in when PATH is unset.
std::optional<std::string> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
    return std::nullopt;
}

// wireguard-go idle on an interface of its own; nullopt and a reason when it cannot run.
std::optional<Figures> peerFigures(std::chrono::milliseconds window, const fs::path& folder, std::string& why) {
    auto wgGo = onPath("wireguard-go");
    auto ip = onPath("ip");
    // Root is checked first, so the reason names it even when the tools are missing too.
    if (geteuid() != 0) {
        why = "needs root (a network namespace and a TUN device)";
        return std::nullopt;
    }
    if (!wgGo || !ip) {
        why = "wireguard-go or ip not installed";
        return std::nullopt;
    }
    // Names carry this process's id so that runs side by side do not clash; the interface name is
    // cut to 15 characters, the kernel's limit, e.g. pid 123456 gives "qi123456".
    const std::string tag = std::to_string(getpid());
    const std::string ns = "quonidle-" + tag;
    const std::string ifname = ("qi" + tag).substr(0, 15);
    if (runQuietly({*ip, "netns", "add", ns}) != 0) {
        why = "cannot make a network namespace";
        return std::nullopt;
    }
    pid_t pid = spawn({*ip, "netns", "exec", ns, *wgGo, "-f", ifname}, {"WG_PROCESS_FOREGROUND=1"},
                      folder / "wireguard-go.out");
    std::optional<Figures> f;
    // Ready means its control socket for the interface has appeared, within 10 s; on failure the
    // reason includes what it printed.
    if (pid > 0 && waitUntil([&] { return fs::exists("/var/run/wireguard/" + ifname + ".sock"); }, 10s)) {
        std::this_thread::sleep_for(1s);  // start-up settles
        f = measure(pid, window);
    } else {
        why = "wireguard-go did not start: " + readWholeFile(folder / "wireguard-go.out");
    }
    // Runs on every path; stopChild ignores a pid of -1 from a failed spawn.
    stopChild(pid);
    runQuietly({*ip, "netns", "del", ns});
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument reads as 0 and so falls to the usage message; e.g. 2.5 becomes a 2500
    // ms window.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (seconds <= 0) {
        std::cerr << "usage: agent_idle_bench [seconds [program]]\n";
        return 2;
    }
    const auto window = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);

    TempDir folder;
    // The agent runs as a copy in the temporary folder, beside the certificate written next, so
    // that folder can be its working directory.
    const fs::path agentFile = argc > 2 ? fs::path(argv[2]) : fs::path(QUON_RUN_DIR) / "PeerAgent";
    std::error_code ec;
    fs::copy_file(agentFile, folder.path() / "PeerAgent", ec);
    if (ec) {
        std::cerr << "agent_idle_bench: cannot copy " << agentFile << ": " << ec.message() << "\n";
        return 1;
    }
    const TestCert cert = makeTestCert();
    std::ofstream(folder.path() / "QuonService.crt") << cert.certPem;

    // The service's hub with its own heart-beat, as the agent meets it in a real run.
    WebsocketContext hub{WebsocketOptions{}};
    web::App<PassGate> app;
    // Only kSecret links; the second callback does nothing.
    PeerLinkPolicy policy{[](const std::string& s) { return s == kSecret; }, [] {}};
    WebsocketRoute().registerRoutes(app, hub, policy);
    app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(2);
    auto done = app.runAsync();
    if (!app.waitForServerStart()) {
        std::cerr << "agent_idle_bench: the hub did not start\n";
        return 1;
    }

    // posix_spawn hands the current directory to the child, so it is switched to the temporary
    // folder only around the spawn and restored straight after.
    const fs::path cwd = fs::current_path();
    fs::current_path(folder.path());
    pid_t agent = spawn({"./PeerAgent", "-p", std::to_string(app.port())},
                        {std::string(kPeerSecretEnv) + "=" + kSecret}, folder.path() / "agent.out");
    fs::current_path(cwd);
    // Sends one request through the hub and waits up to 20 s; no future, a timeout or a thrown
    // result all give nullopt.
    auto ask = [&](const char* topic, const P2PTaskRequest& request) -> std::optional<P2PRequestResult> {
        auto f = hub.sendSocketRequest<P2PRequestResult>(topic, request);
        if (!f || f->wait_for(20s) != std::future_status::ready) return std::nullopt;
        try {
            return f->get();
        } catch (...) {
            return std::nullopt;
        }
    };
    // With nothing connected, a disconnect request is the probe: the link counts as up once any
    // answer comes back, retried for up to 20 s.
    bool linked = agent > 0 && waitUntil([&] { return ask(kP2PDisconnectTopic, P2PTaskRequest{}).has_value(); }, 20s);
    if (!linked) {
        std::cerr << "agent_idle_bench: the agent never linked\n" << readWholeFile(folder.path() / "agent.out");
        stopChild(agent);
        app.stop();
        return 1;
    }

    std::printf("PeerAgent idle, linked to the service's hub on loopback; %.1f s per window\n", seconds);
    std::printf("%-26s %9s %11s %13s %9s %7s %8s\n", "", "wakeups/s", "voluntary/s", "involuntary/s", "cpu ms",
                "cpu %", "threads");
    std::this_thread::sleep_for(1s);  // start-up settles
    auto fresh = measure(agent, window);

    // One session that ends at once: its control host refuses the connection.
    int refusing = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string closedPort = std::to_string(ntohs(a.sin_port));
    // The last field names the closed port, which the comment above calls the control host.
    P2PTaskRequest request{"client-idle", "pc", "encrypt-idle", "127.0.0.1:3478", "127.0.0.1:" + closedPort};
    auto answer = ask(kP2PConnectTopic, request);
    close(refusing);
    std::this_thread::sleep_for(1s);
    auto after = measure(agent, window);

    std::string why;
    // The peer is measured after both agent windows, never beside them.
    auto peer = peerFigures(window, folder.path(), why);

    // The exit status depends only on both agent windows being measured, not on the targets or on
    // the peer.
    bool ok = fresh && after;
    if (fresh) printRow("PeerAgent, fresh", *fresh);
    if (after) printRow("PeerAgent, after a session", *after);
    if (peer) printRow("wireguard-go (peer)", *peer);
    if (answer) std::printf("(the session answered %d)\n", answer->errorCode);
    if (!peer) std::printf("peer not run: %s\n", why.c_str());
    for (const auto& [name, f] : {std::pair{"fresh", fresh}, std::pair{"after a session", after}}) {
        if (!f) continue;
        std::printf("%s: %.1f wake-ups/s (target under %.0f), %.3f %% of a core (target under %.1f %%)%s\n", name,
                    f->wakeupsPerS(), kWakeupTarget, f->cpuPercent(), kCpuTargetPercent,
                    f->wakeupsPerS() < kWakeupTarget && f->cpuPercent() < kCpuTargetPercent ? "" : "  MISSED");
        // A ratio is printed only when the peer woke at all; the CPU ratio shows 0 when the peer
        // used no CPU time.
        if (peer && peer->wakeupsPerS() > 0)
            std::printf("  ratio to wireguard-go: %.2f x the wake-ups, %.2f x the CPU time\n",
                        f->wakeupsPerS() / peer->wakeupsPerS(), peer->cpuMs > 0 ? f->cpuMs / peer->cpuMs : 0.0);
    }

    // The agent stops first, while the hub still serves, then the server, whose run is awaited
    // through `done`.
    stopChild(agent);
    app.stop();
    done.wait();
    return ok ? 0 : 1;
}
