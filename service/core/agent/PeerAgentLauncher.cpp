#include "service/core/agent/PeerAgentLauncher.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/SafeFormat.h"
#include "platform/Process.h"
#include "platform/SafeFiles.h"
#include "service/core/log/Logging.h"
#include "service/core/util/SystemUtils.h"

namespace {

std::string newSecret() {
    static const char alphabet[] = "0123456789abcdef";
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back(alphabet[b >> 4]);
        s.push_back(alphabet[b & 15]);
    }
    return s;
}

// A pidfd names one process for good: a signal through it can never reach a
// later process that got the same pid.
int openPidfd(pid_t pid) {
    if (pid <= 1 || pid == getpid()) return -1;
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Kills the process and waits until it has ended (a pidfd turns readable
// then, whoever reaps it); false when it is still there after the wait.
bool killAndWait(int pidfd, std::chrono::milliseconds limit) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// The executable the process runs, or an empty path.
std::filesystem::path executableOf(pid_t pid) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) return {};
    // A program replaced on disk since it started.
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    return target;
}

std::filesystem::path canonicalProgram(const std::string& program) {
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(program, ec), ec);
    return ec ? std::filesystem::path() : path;
}

// A pidfd of `pid` when it runs `program`, else -1.
int holdIfRuns(pid_t pid, const std::filesystem::path& program) {
    int fd = openPidfd(pid);
    if (fd < 0) return -1;
    // Checked after the pidfd is open, so the answer is about the process it names.
    if (program.empty() || executableOf(pid) != program) {
        close(fd);
        return -1;
    }
    return fd;
}

// "p2p.pid" may be stale: its pid may name any process by now. Only one that
// runs our agent program is ended. False when it is still there after the wait.
bool endPidFileAgent(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    long pid = 0;
    {
        std::ifstream in("p2p.pid");
        if (!(in >> pid) || pid <= 1 || pid > INT32_MAX) return true;
    }
    int fd = holdIfRuns(static_cast<pid_t>(pid), program);
    if (fd < 0) {
        QLOG_INFO << safeFormat("[VPN] p2p.pid names process {}, which is not the P2P Service; left alone", pid);
        return true;
    }
    bool gone = killAndWait(fd, limit);
    close(fd);
    return gone;
}

}  // namespace

PeerAgentLauncher::PeerAgentLauncher(PeerAgentLauncherOptions options)
    : program_(std::move(options.program)),
      stunHost_(std::move(options.stunHost)),
      minSpacing_(options.minSpacing),
      endWait_(options.endWait) {}

PeerAgentLauncher::~PeerAgentLauncher() { stopAll(); }

std::thread PeerAgentLauncher::takeRestartThreadLocked() {
    std::thread t = std::move(restartThread_);
    restartThread_ = std::thread();
    return t;
}

void PeerAgentLauncher::start(int32_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    startLocked(port);
}

bool PeerAgentLauncher::endAgentLocked() {
    if (agentFd_ >= 0) {
        if (!killAndWait(agentFd_, endWait_)) return false;
        close(agentFd_);
        agentFd_ = -1;
    }
    pid_.reset();
    return true;
}

void PeerAgentLauncher::startLocked(int32_t port) {
    ++startCount_;
    if (port > 0) port_ = port;
    secret_.clear();  // nothing is admitted until a new agent runs
    lastStart_ = std::chrono::steady_clock::now();
    // At most one agent at a time: the one named by "p2p.pid" and the one we
    // started last are gone before a new one starts.
    const bool pidFileAgentGone = endPidFileAgent(canonicalProgram(program_), endWait_);
    if (!pidFileAgentGone || !endAgentLocked()) {
        QLOG_CRITICAL << safeFormat("[VPN] P2P Service not started: the one before did not end within {} ms",
                                    endWait_.count());
        return;
    }
    // The agent runs as this service's user (root): a program or folder that
    // another user may change would let that user run code as root.
    bool missing = false;
    const auto trusted = trustedProgramPath(program_, "P2P Service", &missing);
    if (!trusted) {
        if (missing) QLOG_INFO << safeFormat("[VPN] Failed to start P2P Service: {}", program_);
        return;
    }
    const std::filesystem::path& program = *trusted;
    secret_ = newSecret();
    if (secret_.empty()) {
        QLOG_INFO << safeFormat("[VPN] Failed to start P2P Service: {}", program_);
        return;
    }
    platform::SpawnOptions options;
    // The agent ends itself when this process does (its parent-death signal),
    // provided its parent is still the process named here.
    options.extraEnv = {std::string(kSecretEnv) + "=" + secret_,
                        std::string(kPeerServicePidEnv) + "=" + std::to_string(getpid()),
                        // Root's own folders, whatever PATH a console run was given.
                        std::string("PATH=") + platform::kSystemPath};
    // A host text the agent can take: one short line of printable characters.
    if (const std::string host = stunHost_ ? stunHost_() : std::string();
        !host.empty() && host.size() < 128 &&
        std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        options.extraEnv.push_back(std::string(kPeerStunHostEnv) + "=" + host);
    options.lastingThread = &spawner_;
    // No terminal's signals: Ctrl+C or a closed terminal of a console run
    // reaches the service alone, which then ends the agent itself.
    options.newSession = true;
    // The path checked above is the one started.
    auto pid = platform::spawnDetached(program.string(), {"-p", std::to_string(port_)}, options);
    if (pid) {
        pid_ = *pid;
        // Held from now on; an agent that has already ended (and whose pid may
        // be reused) is not held and never signalled.
        agentFd_ = holdIfRuns(*pid, program);
        QLOG_INFO << safeFormat("[VPN] P2P Service started: {} on port {}", program_, port_);
    } else {
        secret_.clear();
        QLOG_INFO << safeFormat("[VPN] Failed to start P2P Service: {}", program_);
    }
}

void PeerAgentLauncher::restart() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || restartPending_) return;
        restartPending_ = true;
        // The restart before has cleared its flag under this mutex: it is
        // done but for returning, and is joined below.
        finished = takeRestartThreadLocked();
        // An agent that dies at once cannot start a storm of restarts.
        const auto due = lastStart_ + minSpacing_;
        restartThread_ = std::thread([this, due] {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_until(lock, due, [this] { return stopping_; });
            if (!stopping_) startLocked(-1);
            restartPending_ = false;
        });
    }
    if (finished.joinable()) finished.join();
}

void PeerAgentLauncher::stopAll() {
    std::thread restarting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        secret_.clear();
        if (!endAgentLocked())
            QLOG_CRITICAL << safeFormat("[VPN] P2P Service did not end within {} ms", endWait_.count());
        restarting = takeRestartThreadLocked();
    }
    wake_.notify_all();
    if (restarting.joinable()) restarting.join();
}

bool PeerAgentLauncher::isAgentSecret(const std::string& presented) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (secret_.empty() || presented.size() != secret_.size()) return false;
    return CRYPTO_memcmp(presented.data(), secret_.data(), secret_.size()) == 0;
}

int32_t PeerAgentLauncher::port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

std::optional<pid_t> PeerAgentLauncher::agentPid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

bool PeerAgentLauncher::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

int PeerAgentLauncher::startCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startCount_;
}

bool PeerAgentLauncher::restartPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restartPending_;
}

