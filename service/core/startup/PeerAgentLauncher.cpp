/*
 * Runs one peer agent process through a process-wide singleton, with all state under mutex_.
 * Starting kills the agent named in p2p.pid and the one started last, draws a new secret, and
 * spawns program_ detached with "-p <port>" and the secret in its environment. isAgentSecret
 * compares a presented secret with it in constant time. restart schedules a start no sooner than
 * minSpacing_ after the last one. stopAll sets stopping_, which blocks every later start until
 * resetForTests.
 */
#include "service/core/startup/PeerAgentLauncher.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <thread>

#include "common/SafeFormat.h"
#include "platform/Process.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace {

// Turns 24 random bytes into 48 lowercase hex characters, high nibble first (0xA7 gives "a7");
// returns empty if RAND_bytes fails, which startLocked treats as a failed start.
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

}  // namespace

PeerAgentLauncher& PeerAgentLauncher::getInstance() {
    static PeerAgentLauncher launcher;
    return launcher;
}

void PeerAgentLauncher::start(int32_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After stopAll, start does nothing.
    if (stopping_) return;
    startLocked(port);
}

// The caller must hold mutex_.
void PeerAgentLauncher::startLocked(int32_t port) {
    killProcessByPidFile("p2p.pid");
    // The agent we started last goes too, so agents never pile up.
    if (pid_) {
        platform::killPidGuarded(*pid_);
        pid_.reset();
    }
    // A port of 0 or below keeps the previous one, so restart's -1 reuses the last port.
    if (port > 0) port_ = port;
    secret_ = newSecret();
    // Set even when the start fails, so restart spacing also counts from failed attempts.
    lastStart_ = std::chrono::steady_clock::now();
    if (secret_.empty()) {
        QLOG_INFO << safeFormat("[VPN] Failed to start P2P Service: {}", program_);
        return;
    }
    platform::SpawnOptions options;
    options.extraEnv = {std::string(kSecretEnv) + "=" + secret_};
    auto pid = platform::spawnDetached(program_, {"-p", std::to_string(port_)}, options);
    if (pid) {
        pid_ = *pid;
        QLOG_INFO << safeFormat("[VPN] P2P Service started: {} on port {}", program_, port_);
    } else {
        // With the secret cleared, isAgentSecret rejects everything while no agent runs.
        secret_.clear();
        QLOG_INFO << safeFormat("[VPN] Failed to start P2P Service: {}", program_);
    }
}

void PeerAgentLauncher::restart() {
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // restartPending_ collapses repeated restart calls into one waiting thread.
        if (stopping_ || restartPending_) return;
        restartPending_ = true;
        // For example, a last start at 10:00:00 with 2 s spacing gives a due time of 10:00:02; a
        // time already past lets sleep_until return at once.
        due = lastStart_ + minSpacing_;
    }
    // An agent that dies at once cannot start a storm of restarts.
    std::thread([this, due] {
        // Sleeps without holding the mutex, so start, stopAll and the getters keep working
        // meanwhile.
        std::this_thread::sleep_until(due);
        std::lock_guard<std::mutex> lock(mutex_);
        restartPending_ = false;
        // A stopAll made during the wait cancels this start.
        if (!stopping_) startLocked(-1);
    }).detach();
}

void PeerAgentLauncher::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (pid_) platform::killPidGuarded(*pid_);
    pid_.reset();
    secret_.clear();
}

bool PeerAgentLauncher::isAgentSecret(const std::string& presented) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty secret or a length mismatch rejects before comparing; CRYPTO_memcmp takes the same
    // time wherever the bytes differ.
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

void PeerAgentLauncher::setProgram(const std::string& program) {
    std::lock_guard<std::mutex> lock(mutex_);
    program_ = program;
}

void PeerAgentLauncher::setMinSpacing(std::chrono::milliseconds spacing) {
    std::lock_guard<std::mutex> lock(mutex_);
    minSpacing_ = spacing;
}

// Clears stopping_ and restartPending_ so the launcher can start again; a restart thread already
// sleeping still runs when it wakes.
void PeerAgentLauncher::resetForTests() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_) platform::killPidGuarded(*pid_);
    pid_.reset();
    secret_.clear();
    stopping_ = false;
    restartPending_ = false;
    port_ = 0;
    lastStart_ = {};
}
