#pragma once
// The real QuonService program, copied into a private program folder with the
// shipped settings, a machine key of that folder's own, a stand-in web page and
// log level INFO; started by fork/exec and ended by pid.
//
//   ServiceProgram f;
//   pid_t pid = f.start({"-p", std::to_string(port)});
//   eventually([&] { return ...; });   kill(pid, SIGINT);   waitExit(pid);
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/TempDir.h"
#include "test_support/LoopbackPort.h"
#include "test_support/PollUntil.h"

struct ServiceProgram {
    TempDir dir;
    std::filesystem::path program;

    ServiceProgram();
    std::filesystem::path settingsFile() const { return dir.path() / "QuonService.properties"; }
    std::filesystem::path machineKey() const { return dir.path() / "machine.key"; }
    std::filesystem::path database() const { return dir.path() / "vpn_client.db"; }
    std::string log() const;

    // ---- Optional parts, set before start.

    // The real web pages of the build instead of the one-line page.
    void useRealStatic() const;
    // `agent` as the program folder's "PeerAgent": the real agent is copied in;
    // a stand-in keeps a name of its own (copied into the folder unless it lies
    // there), and "PeerAgent" is a script that execs it, so that nothing
    // looking for the product's processes by name takes the stand-in for one.
    void usePeerAgent(const std::filesystem::path& agent) const;
    // `agent` behind a shell loop ("stand-in-agent") that starts it again until
    // it has connected (its journal, $QUON_AGENT_LOG, holds a "connected" line),
    // as the real agent retries its first connect and the scripted stand-in
    // agent does not.
    void useRestartingPeerAgent(const std::filesystem::path& agent) const;
    // The stand-in tunnel programs of testbed/ as "wireGuard/wireguard" and
    // "wireGuard/wg": they journal their calls (wireGuardCalls), keep a state
    // file per installed tunnel and print growing transfer counters.
    void useStandInWireGuard() const;
    // The stand-in tunnel programs' calls, one JSON line each, in order.
    std::vector<std::string> wireGuardCalls() const;
    // Every cloud address (both environments) at `baseUrl`, trusted through `caFile`.
    void useCloud(const std::string& baseUrl, const std::string& caFile) const;

    // Started in a network namespace of its own with only loopback up (needs
    // root): its ports are free whatever the machine runs. Reach it with
    // runInNetworkOf(pid, ...) of NetnsThread.h.
    bool ownNetwork = false;
    // Started as the leader of a process group of its own, as a terminal's
    // foreground job: kill(-pid, sig) reaches it and what stays in its
    // group, as Ctrl+C in its terminal would.
    bool ownProcessGroup = false;

    // The program started with these arguments (fork/exec); its pid.
    pid_t start(std::vector<std::string> args) const;
};

// The exit code, -signal, or -999 after the limit (the process is then killed).
// The default covers a first start that makes its 4096-bit key on a loaded
// machine or under a sanitizer.
int waitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(90));

template <typename P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return testsupport::pollUntil([&pred] { return static_cast<bool>(pred()); }, limit,
                                  std::chrono::milliseconds(50));
}

// A port p with p and p + 1 free right now (the API and the peer-link port); 0 if none found.
int freePortPair();

// A console start (-p) on a free port pair, API on p and peer link on p + 1.
// Another process may take a port between freePortPair and the service's own
// bind; such a start (the service exits, or one of its servers runs on another
// port) is ended and retried on a new pair. pid -1 when every try failed.
struct ConsoleStart {
    pid_t pid = -1;
    int port = 0;
};

ConsoleStart startOnFreePorts(const ServiceProgram& f, const std::vector<std::string>& extra = {}, int tries = 5);
