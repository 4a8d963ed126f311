#pragma once
// Starts the peer agent with "-p <peer-link port>" and a fresh secret in its
// environment (never on its command line); the peer-link path admits only a
// connection presenting that secret. Restarts end the agent started before, are
// spaced out, and stop once the service is stopping. Only a process known to
// be the agent is ever signalled: the one started, held by a pidfd, and one
// named by "p2p.pid" whose executable is the agent program; a new agent starts
// only once those are gone. The agent dies with the service (it asks for a
// parent-death signal; it is started from the launcher's own thread, which
// lasts as long as the launcher) and runs in a session of its own: the
// signals of a console run's terminal reach the service alone, which ends
// the agent itself (stopAll) before anything else of its stop. A program that another user could change is not started (see
// platform::checkProgramTrust).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/PeerLink.h"
#include "platform/Process.h"

struct PeerAgentLauncherOptions {
    // The agent program; relative to the working directory (the program folder).
    std::string program = "PeerAgent";
    // The least time between two starts.
    std::chrono::milliseconds minSpacing{2000};
    // How long an ended agent may take to be gone.
    std::chrono::milliseconds endWait{5000};
    // The STUN host handed to each agent at its start (kPeerStunHostEnv), so
    // that it learns its NAT type before the first connect; empty or none:
    // the agent waits for its first connect.
    std::function<std::string()> stunHost{};
};

class PeerAgentLauncher {
public:
    // Environment variable and upgrade header carrying the secret.
    static constexpr const char* kSecretEnv = kPeerSecretEnv;
    static constexpr const char* kSecretHeader = kPeerSecretHeader;

    explicit PeerAgentLauncher(PeerAgentLauncherOptions options = {});
    // Stops: the agent is ended and a waiting restart is cut short and joined.
    ~PeerAgentLauncher();
    PeerAgentLauncher(const PeerAgentLauncher&) = delete;
    PeerAgentLauncher& operator=(const PeerAgentLauncher&) = delete;

    // Ends the old agent, then starts a new one. A port > 0 is stored; -1 (a
    // restart) keeps the stored port.
    void start(int32_t port);
    // Restart after the agent's link closed: waits out the spacing (on the
    // launcher's restart thread) and starts one agent, however many restarts
    // are asked for meanwhile. Not while stopping.
    void restart();
    // No further starts; the running agent is ended and a waiting restart is
    // joined (it starts nothing).
    void stopAll();
    // True from the start of stopAll: restarts start nothing.
    bool stopping() const;

    // True when `presented` is the secret of the agent now running (constant time).
    bool isAgentSecret(const std::string& presented) const;

    int32_t port() const;
    std::optional<pid_t> agentPid() const;

    // Observers: starts tried (restarts included, whether the agent came up or
    // not), and whether a restart waits out its spacing or is starting.
    int startCount() const;
    bool restartPending() const;

private:
    void startLocked(int32_t port);
    // Takes the restart thread out for joining without the mutex.
    std::thread takeRestartThreadLocked();
    // Ends the agent started last and waits until it is gone; false when it
    // is still there after endWait_.
    [[nodiscard]] bool endAgentLocked();

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // cuts a restart's wait at the stop
    int32_t port_ = 0;
    std::string program_;
    std::function<std::string()> stunHost_;
    std::string secret_;
    std::optional<pid_t> pid_;
    int agentFd_ = -1;  // pidfd of the agent started last
    bool stopping_ = false;
    bool restartPending_ = false;
    int startCount_ = 0;
    std::chrono::milliseconds minSpacing_;
    const std::chrono::milliseconds endWait_;  // for an ended agent to be gone
    std::chrono::steady_clock::time_point lastStart_{};
    std::thread restartThread_;  // the last restart; joined by the next one, the stop or the destructor
    // Starts the agents (their parent-death signal follows it); let go after
    // the destructor has ended the agent.
    platform::LastingThread spawner_;
};
