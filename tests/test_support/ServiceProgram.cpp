#include "test_support/ServiceProgram.h"

#include "test_support/NetnsThread.h"

namespace fs = std::filesystem;

ServiceProgram::ServiceProgram() {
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

// Reads the whole file on every call; startOnFreePorts polls through this.
std::string ServiceProgram::log() const { return readWholeFile(dir.path() / "logs" / "tools.log"); }

void ServiceProgram::useRealStatic() const {
    fs::remove_all(dir.path() / "static");
    fs::copy(fs::path(QUON_RUN_DIR) / "static", dir.path() / "static", fs::copy_options::recursive);
}

namespace {

// A program folder's file replaced, never written through: wireGuard/wg may
// be a link to the system's wg, which a copy over the link would overwrite.
void replaceFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::copy_file(from, to);
}

}  // namespace

void ServiceProgram::usePeerAgent(const fs::path& agent) const {
    const fs::path program = dir.path() / "PeerAgent";
    // An agent named PeerAgent is copied into place; any other is copied under its own name, and
    // PeerAgent becomes a shell wrapper that execs it with all arguments.
    if (agent.filename() == "PeerAgent") {
        replaceFile(agent, program);
        fs::permissions(program, fs::perms::owner_all);
        return;
    }
    fs::path own = dir.path() / agent.filename();
    // An agent already in the folder, such as the wrapper from useRestartingPeerAgent, is not
    // copied onto itself.
    if (agent.parent_path() != dir.path()) replaceFile(agent, own);
    fs::permissions(own, fs::perms::owner_all);
    std::error_code ec;
    fs::remove(program, ec);
    std::ofstream(program) << "#!/bin/sh\nexec '" << own.string() << "' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
}

void ServiceProgram::useRestartingPeerAgent(const fs::path& agent) const {
    const fs::path wrapper = dir.path() / "stand-in-agent";
    // The wrapper reruns the agent up to 200 times with 0.1 s pauses, stopping with status 0 once
    // the file named by QUON_AGENT_LOG has a line starting "connected".
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "for i in $(seq 1 200); do\n"
                              "  \"" << agent.string() << "\" \"$@\"\n"
                              "  grep -q '^connected' \"$QUON_AGENT_LOG\" && exit 0\n"
                              "  sleep 0.1\n"
                              "done\n";
    usePeerAgent(wrapper);
}

void ServiceProgram::useStandInWireGuard() const {
    const fs::path folder = dir.path() / "wireGuard";
    fs::create_directories(folder);
    const fs::path testbed = fs::path(QUON_SOURCE_DIR) / "testbed";
    for (auto [from, to] : {std::pair{"wireguard_stand_in.py", "wireguard"}, std::pair{"wg_stand_in.py", "wg"}}) {
        replaceFile(testbed / from, folder / to);
        fs::permissions(folder / to, fs::perms::owner_all);
    }
}

std::vector<std::string> ServiceProgram::wireGuardCalls() const {
    std::vector<std::string> lines;
    // Empty lines are dropped, so a missing or empty file gives no calls.
    std::istringstream in(readWholeFile(dir.path() / "wireGuard" / "calls.log"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

void ServiceProgram::useCloud(const std::string& baseUrl, const std::string& caFile) const {
    // Four services times two environments give eight baseUrl keys, plus tls.extraCaFile: nine in
    // all. Lines starting with any of them are dropped and all nine appended again, so repeated
    // calls leave one line per key.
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

pid_t ServiceProgram::start(std::vector<std::string> args) const {
    pid_t pid = fork();
    if (pid == 0) {
        // Status 126 marks a failed namespace or process-group step before exec, 127 a failed
        // exec; waitExit reports both as exit codes.
        if (ownNetwork && !enterOwnNetwork()) _exit(126);
        if (ownProcessGroup && setpgid(0, 0) != 0) _exit(126);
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

int waitExit(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    // waitpid returns nonzero both when the child has ended and on error, and either one ends the
    // polling.
    bool ended = testsupport::pollUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit,
                                        std::chrono::milliseconds(20));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -999;
    }
    // An exit gives its status; death by a signal gives minus the signal number, e.g. -9 for
    // SIGKILL, and a timeout gives -999.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int p = freeLoopbackPort();
        // The service needs `p` and `p + 1`; keeping `p` under 65000 keeps `p + 1` a valid port.
        // After 50 failed tries the result is 0.
        if (p > 0 && p < 65000 && loopbackPortFree(p) && loopbackPortFree(p + 1)) return p;
    }
    return 0;
}

ConsoleStart startOnFreePorts(const ServiceProgram& f, const std::vector<std::string>& extra, int tries) {
    const std::string running = "Server is running at https://127.0.0.1:";
    for (int attempt = 0; attempt < tries; ++attempt) {
        int port = freePortPair();
        if (port == 0) continue;
        std::vector<std::string> args = {"-p", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        // Only log text written after this point counts, so lines from an earlier start cannot
        // claim these ports.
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
            // With port 40000 the log must show ":40000 " and ":40001 "; the trailing space keeps
            // ":4000" from matching ":40000". Two servers on other ports mean this start lost its
            // ports.
            for (size_t at = log.find(running); at != std::string::npos; at = log.find(running, at + 1)) ++servers;
            bool api = log.find(running + std::to_string(port) + " ") != std::string::npos;
            bool peer = log.find(running + std::to_string(port + 1) + " ") != std::string::npos;
            if (api && peer) state = Up;
            else if (servers >= 2) state = Lost;
            return state != Waiting;
        });
        if (state == Up) return {pid, port};
        // A child that exited was already reaped inside the poll; one still running, or the state
        // still Waiting after the wait, is stopped before the next try.
        if (!exited) {
            kill(pid, SIGINT);  // an orderly stop also ends an agent it started
            waitExit(pid, std::chrono::seconds(10));
        }
    }
    // A default-constructed ConsoleStart when every try failed.
    return {};
}
