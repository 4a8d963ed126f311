#pragma once
// Helpers of the hole-punch tests: UDP sockets, peer entries, one punch run on
// its own event base, and the stand-in remote device as a child process.
#include <arpa/inet.h>
#include <dirent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peeragent/engine/HolePunch.h"
#include "platform/ardcommon/ArdLog.h"
#include "test_support/TempDir.h"

namespace punch_test {

constexpr const char* kSid = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

inline sockaddr_in makeAddr(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

inline std::string addrString(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP socket bound to ip:port (port 0: chosen by the system); -1 on failure.
inline int udpSocket(const std::string& ip, int port = 0) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = makeAddr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline sockaddr_in localAddr(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

inline int localPort(int fd) { return ntohs(localAddr(fd).sin_port); }

inline p2p_peer_entry peer(int natType, std::vector<sockaddr_in> publics, sockaddr_in priv = {}) {
    p2p_peer_entry p{};
    p.privateAddr = priv;
    p.natType = natType;
    for (size_t i = 0; i < publics.size() && i < P2P_MAX_PEER_PUBLIC; ++i) p.publicAddr[i] = publics[i];
    p.publicCount = static_cast<int>(std::min<size_t>(publics.size(), P2P_MAX_PEER_PUBLIC));
    return p;
}

// Receives every datagram waiting on fd (non-blocking), waiting at most `first`
// for the first one.
inline std::vector<std::vector<uint8_t>> drain(int fd, std::chrono::milliseconds first = std::chrono::milliseconds(0)) {
    std::vector<std::vector<uint8_t>> got;
    pollfd p{fd, POLLIN, 0};
    int wait = static_cast<int>(first.count());
    while (poll(&p, 1, wait) > 0) {
        uint8_t buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        got.emplace_back(buf, buf + n);
        wait = 0;
    }
    return got;
}

inline int countPackType(const std::vector<std::vector<uint8_t>>& packets, int packType) {
    int n = 0;
    for (const auto& p : packets)
        if (p.size() >= 8 && p[4] == 1 && p[5] == packType) ++n;
    return n;
}

inline int openFdCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// One punch on a private event base; the callbacks record and end the loop.
struct PunchRun {
    event_base* base = nullptr;
    udp_punch_owner owner{};
    int successes = 0;
    int errors = 0;
    sockaddr_in reported{};
    int startResult = 0;
    std::string sid = kSid;

    PunchRun() {
        base = event_base_new();
        udp_punch_init(&owner);
        owner.base = base;
        owner.cbArg = this;
        owner.onSuccess = [](void* arg, const sockaddr_in* peerAddress) {
            auto* run = static_cast<PunchRun*>(arg);
            ++run->successes;
            run->reported = *peerAddress;
            event_base_loopbreak(run->base);
        };
        owner.onError = [](void* arg) {
            auto* run = static_cast<PunchRun*>(arg);
            ++run->errors;
            event_base_loopbreak(run->base);
        };
        owner.sessionId = sid.c_str();
        owner.punchType = 1;
    }
    ~PunchRun() {
        udp_punch_clear_internal(&owner);
        event_base_free(base);
    }
    PunchRun(const PunchRun&) = delete;
    PunchRun& operator=(const PunchRun&) = delete;

    void setPeers(const std::vector<p2p_peer_entry>& peers) {
        owner.ctx.peerCount = static_cast<int>(peers.size());
        for (size_t i = 0; i < peers.size(); ++i) owner.ctx.peers[i] = peers[i];
    }

    // Starts the punch and runs the loop until a callback ends it (the punch's
    // own time-out bounds it; `limit` only guards against a punch that hangs).
    void run(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        startResult = udp_punch_start(&owner);
        if (startResult != 0 || successes + errors > 0) return;
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        event_base_loopexit(base, &tv);
        event_base_dispatch(base);
    }
};

// Punch log lines on the standard error stream, shown when a test fails.
inline void enablePunchLog() {
    ArdWLogEnableModule(1, 5);
    ArdWLogSetLevel(5);
    ArdWLogEnableTimestamp(1);
    ArdWLogSetTimestampFormat(2);
    ArdWLogSetMode(ARD_WLOG_MODE_STDERR);
}

// testbed/remote_device.py as a child under `timeout`, its report on standard
// output captured in a file. Ended by pid (SIGTERM reaches the device through
// `timeout`), always reaped.
class RemoteDevice {
public:
    RemoteDevice() = default;
    ~RemoteDevice() { stop(); }
    RemoteDevice(const RemoteDevice&) = delete;
    RemoteDevice& operator=(const RemoteDevice&) = delete;

    // prefix: e.g. {"ip", "netns", "exec", name} to run it in a namespace.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        for (const char* a : {"timeout", "-s", "TERM", "60", "/usr/bin/python3"}) argv.push_back(a);
        argv.push_back(std::string(QUON_SOURCE_DIR) + "/testbed/remote_device.py");
        argv.insert(argv.end(), args.begin(), args.end());
        out_ = (dir_.path() / "device.out").string();
        err_ = (dir_.path() / "device.err").string();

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
        int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start the remote device");
        pid_ = pid;
    }

    void stop() {
        if (pid_ <= 1) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    std::string errors() const {
        std::ifstream in(err_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The rest of the first report line starting with `head`, waiting (bounded) for it.
    std::optional<std::string> waitFor(const std::string& head,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        do {
            for (const auto& line : lines())
                if (line.rfind(head, 0) == 0) return line.substr(head.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

    // The port of the device's first "listen" line, 0 when it never listened.
    int listenPort() const {
        auto rest = waitFor("listen ");
        if (!rest) return 0;
        return std::stoi(rest->substr(rest->rfind(':') + 1));
    }

private:
    TempDir dir_;
    std::string out_, err_;
    pid_t pid_ = -1;
};

}  // namespace punch_test
