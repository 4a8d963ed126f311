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


struct ServiceProgram {
    TempDir dir;
    std::filesystem::path program;

    ServiceProgram() {
        namespace fs = std::filesystem;
        program = dir.path() / "QuonService";
        fs::copy_file(fs::path(QUON_RUN_DIR) / "QuonService", program);
        fs::create_directories(dir.path() / "static");
        std::ofstream(dir.path() / "static" / "index.html") << "<html>quon</html>";
        std::string settings = readWholeFile(fs::path(QUON_RUN_DIR) / "QuonService.properties");
        settings += "\nprotect.machineKeyFile=" + machineKey().string() + "\n";
        // The icon warm-up asks the catalogue at start: a closed loopback port, so
        // that no test program reaches out (not even for a name lookup).
        settings += "commonData.production.baseUrl=https://127.0.0.1:1\ncommonData.beta.baseUrl=https://127.0.0.1:1\n";
        std::ofstream(settingsFile()) << settings;
        std::ofstream(dir.path() / "mainLog.properties") << "log4cplus.appender.APPNDER_FILE.filters.1.LogLevelMin=INFO\n";
    }
    std::filesystem::path settingsFile() const { return dir.path() / "QuonService.properties"; }
    std::filesystem::path machineKey() const { return dir.path() / "machine.key"; }
    std::filesystem::path database() const { return dir.path() / "vpn_client.db"; }
    std::string log() const { return readWholeFile(dir.path() / "logs" / "tools.log"); }

    // ---- Optional parts, set before start.

    // The real web pages of the build instead of the one-line page.
    void useRealStatic() const {
        namespace fs = std::filesystem;
        fs::remove_all(dir.path() / "static");
        fs::copy(fs::path(QUON_RUN_DIR) / "static", dir.path() / "static", fs::copy_options::recursive);
    }
    // `agent` (e.g. the scripted stand-in agent) copied in as "PeerAgent".
    void usePeerAgent(const std::filesystem::path& agent) const {
        namespace fs = std::filesystem;
        fs::copy_file(agent, dir.path() / "PeerAgent", fs::copy_options::overwrite_existing);
        fs::permissions(dir.path() / "PeerAgent", fs::perms::owner_all);
    }
    // `agent` as "PeerAgent" behind a shell wrapper that starts it again until it
    // has connected (its journal, $QUON_AGENT_LOG, holds a "connected" line),
    // as the real agent retries its first connect and the scripted stand-in
    // agent does not.
    void useRestartingPeerAgent(const std::filesystem::path& agent) const {
        namespace fs = std::filesystem;
        const fs::path wrapper = dir.path() / "agent-wrapper.sh";
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "for i in $(seq 1 200); do\n"
                                  "  \"" << agent.string() << "\" \"$@\"\n"
                                  "  grep -q '^connected' \"$QUON_AGENT_LOG\" && exit 0\n"
                                  "  sleep 0.1\n"
                                  "done\n";
        usePeerAgent(wrapper);
    }
    // The stand-in tunnel programs of testbed/ as "wireGuard/wireguard" and
    // "wireGuard/wg": they journal their calls (wireGuardCalls), keep a state
    // file per installed tunnel and print growing transfer counters.
    void useStandInWireGuard() const {
        namespace fs = std::filesystem;
        const fs::path folder = dir.path() / "wireGuard";
        fs::create_directories(folder);
        const fs::path testbed = fs::path(QUON_SOURCE_DIR) / "testbed";
        for (auto [from, to] : {std::pair{"wireguard_stand_in.py", "wireguard"}, std::pair{"wg_stand_in.py", "wg"}}) {
            fs::copy_file(testbed / from, folder / to, fs::copy_options::overwrite_existing);
            fs::permissions(folder / to, fs::perms::owner_all);
        }
    }
    // The stand-in tunnel programs' calls, one JSON line each, in order.
    std::vector<std::string> wireGuardCalls() const {
        std::vector<std::string> lines;
        std::istringstream in(readWholeFile(dir.path() / "wireGuard" / "calls.log"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    // Every cloud address (both environments) at `baseUrl`, trusted through `caFile`.
    void useCloud(const std::string& baseUrl, const std::string& caFile) const {
        std::vector<std::string> keys = {"tls.extraCaFile"};
        for (const char* name : {"cloud", "commonData", "firmware", "analytics"})
            for (const char* env : {"production", "beta"}) keys.push_back(std::string(name) + "." + env + ".baseUrl");
        std::string settings;
        std::istringstream in(readWholeFile(settingsFile()));
        for (std::string line; std::getline(in, line);)
            if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return line.rfind(k + "=", 0) == 0; }))
                settings += line + "\n";
        for (const auto& key : keys) settings += key + "=" + (key == "tls.extraCaFile" ? caFile : baseUrl) + "\n";
        std::ofstream(settingsFile()) << settings;
    }

    pid_t start(std::vector<std::string> args) const {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            std::string p = program.string();
            argv.push_back(p.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(p.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }
};

// The exit code, -signal, or -999 after the limit (the process is then killed).
inline int waitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -999;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

template <typename P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A port p with p and p + 1 free right now (the API and the peer-link port); 0 if none found.
inline int freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int p = freeLoopbackPort();
        if (p > 0 && p < 65000 && loopbackPortFree(p) && loopbackPortFree(p + 1)) return p;
    }
    return 0;
}

// A console start (-p) on a free port pair, API on p and peer link on p + 1.
// Another process may take a port between freePortPair and the service's own
// bind; such a start (the service exits, or one of its servers runs on another
// port) is ended and retried on a new pair. pid -1 when every try failed.
struct ConsoleStart {
    pid_t pid = -1;
    int port = 0;
};

inline ConsoleStart startOnFreePorts(const ServiceProgram& f, const std::vector<std::string>& extra = {},
                                     int tries = 5) {
    const std::string running = "Server is running at https://127.0.0.1:";
    for (int attempt = 0; attempt < tries; ++attempt) {
        int port = freePortPair();
        if (port == 0) continue;
        std::vector<std::string> args = {"-p", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        const size_t logFrom = f.log().size();
        pid_t pid = f.start(args);
        enum { Waiting, Up, Lost } state = Waiting;
        int status = 0;
        bool exited = false;
        eventually([&] {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                state = Lost;
                return true;
            }
            std::string log = f.log();
            if (log.size() >= logFrom) log.erase(0, logFrom);  // a shorter log began anew
            int servers = 0;
            for (size_t at = log.find(running); at != std::string::npos; at = log.find(running, at + 1)) ++servers;
            bool api = log.find(running + std::to_string(port) + " ") != std::string::npos;
            bool peer = log.find(running + std::to_string(port + 1) + " ") != std::string::npos;
            if (api && peer) state = Up;
            else if (servers >= 2) state = Lost;
            return state != Waiting;
        });
        if (state == Up) return {pid, port};
        if (!exited) {
            kill(pid, SIGINT);  // an orderly stop also ends an agent it started
            waitExit(pid, std::chrono::seconds(10));
        }
    }
    return {};
}
