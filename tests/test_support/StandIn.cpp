/*
 * Runs a testbed Python script as a child under `timeout`, with standard input from /dev/null and
 * standard output and error going to files in a private folder, and reads its report lines back.
 * start spawns the child and keeps its pid. lines, count, waitFor, port and all reread the output
 * file on every call, so they see whatever the script has written so far. sideMessage finds the
 * side-channel port through port("side ") and trades one line over TCP. stop ends the child and
 * anything left in its process group, then reaps it; the destructor calls it.
 */
#include "test_support/StandIn.h"

#include "test_support/PollUntil.h"

#include <filesystem>

void StandIn::start(const std::string& script, const std::vector<std::string>& args, int lifetimeSeconds,
                    const std::vector<std::string>& prefix) {
    // prefix goes first so that e.g. "ip netns exec name" wraps the whole command: script "x.py",
    // lifetime 60 and no prefix give "timeout -s TERM 60 /usr/bin/python3 <source>/testbed/x.py"
    // followed by args.
    std::vector<std::string> argv = prefix;
    for (const std::string& a : {std::string("timeout"), std::string("-s"), std::string("TERM"),
                                 std::to_string(lifetimeSeconds), std::string("/usr/bin/python3"),
                                 std::string(QUON_SOURCE_DIR) + "/testbed/" + script})
        argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    // Set before spawning so that lines() and errors() read these files; O_TRUNC below empties a
    // previous run's output when the same object is started again.
    out_ = (dir_.path() / "out").string();
    err_ = (dir_.path() / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // the test's sockets stay with the test
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks cargv[0] up on PATH ("timeout", or the prefix's first word), and the
    // child gets the test's environment; cargv points into argv, which must outlive this call.
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + script);
    pid_ = pid;
}

namespace {

// Whether a process of process group `group` other than `leader` is still
// running. A zombie is not: it has closed its files and sockets.
bool groupHasOthers(pid_t group, pid_t leader) {
    // If /proc cannot be listed, ec is set, the loop does not run and the answer is false.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        // A process that exits between listing and reading leaves an empty or short line and is
        // skipped.
        if (!(rest >> state >> ppid >> pgrp)) continue;
        if (pgrp == group && std::stol(name) != leader && state != 'Z') return true;
    }
    return false;
}

}  // namespace

void StandIn::stop() {
    // -1 means not started or already stopped; 0 and 1 are refused too, as kill(0, ...) would
    // reach the test's own group.
    if (pid_ <= 1) return;
    const pid_t pid = pid_;
    // Cleared first, so a second stop, e.g. the destructor's after an explicit one, returns at
    // once.
    pid_ = -1;
    // `timeout` leads a process group of its own: the script and what the
    // script started (wireguard-go, holding a port the next stand-in binds).
    // Until the leader is reaped the group's id names that group only.
    auto exited = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    // Only `timeout` is signalled; it passes SIGTERM on to the script.
    kill(pid, SIGTERM);
    if (!testsupport::pollUntil(exited, std::chrono::seconds(15), std::chrono::milliseconds(10))) {
        // After 15 s without an exit, the whole group is killed, and the leader directly as well.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    // A script ends what it started; whatever it left goes before the next stand-in starts.
    if (groupHasOthers(pid, pid)) {
        kill(-pid, SIGKILL);
        // Waits up to 10 s; the result is not checked, so the leader is reaped either way.
        testsupport::pollUntil([pid] { return !groupHasOthers(pid, pid); }, std::chrono::seconds(10),
                               std::chrono::milliseconds(10));
    }
    // Blocking reap of the leader, which frees its pid and with it the group id.
    waitpid(pid, nullptr, 0);
}

// A missing or unreadable file gives an empty vector; a last line without a newline still counts.
std::vector<std::string> StandIn::lines() const {
    std::vector<std::string> result;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// rfind(head, 0) == 0 is a prefix test, so an empty head counts every line.
int StandIn::count(const std::string& head) const {
    int n = 0;
    for (const auto& line : lines())
        if (line.rfind(head, 0) == 0) ++n;
    return n;
}

std::optional<std::string> StandIn::waitFor(const std::string& head, std::chrono::milliseconds limit) const {
    std::optional<std::string> rest;
    testsupport::pollUntil(
        [&] {
            for (const auto& line : lines())
                if (line.rfind(head, 0) == 0) {
                    rest = line.substr(head.size());
                    return true;
                }
            return false;
        },
        limit, std::chrono::milliseconds(10));
    return rest;
}

int StandIn::port(const std::string& head) const {
    auto rest = waitFor(head);
    if (!rest) return 0;
    return std::stoi(rest->substr(rest->rfind(':') + 1));
}

// Unlike waitFor, reads only what is there now and does not wait.
std::vector<std::string> StandIn::all(const std::string& head) const {
    std::vector<std::string> result;
    for (const auto& line : lines())
        if (line.rfind(head, 0) == 0) result.push_back(line.substr(head.size()));
    return result;
}

std::string StandIn::sideMessage(const std::string& line, std::chrono::milliseconds limit) const {
    // This lookup may itself wait up to 10 s before the answer's own limit starts.
    int sidePort = port("side ");
    if (sidePort == 0) return {};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sidePort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    std::string out = line + "\n";
    // MSG_NOSIGNAL makes sending to a closed peer an error instead of a SIGPIPE that would end the
    // test; a short send counts as failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (answer.find('\n') == std::string::npos) {
            // Recomputed on each pass, so the whole wait across several reads stays within limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 means the peer closed; an error ends the wait as well.
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // Only the text up to the first newline is kept; without a newline, whatever arrived is
    // returned as it is.
    return answer.substr(0, answer.find('\n'));
}
