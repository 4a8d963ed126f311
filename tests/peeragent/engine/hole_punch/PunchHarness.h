#pragma once
// Helpers of the hole-punch tests: UDP sockets, peer entries, one punch run on
// its own event base, and the stand-in remote device as a child process.
#include <arpa/inet.h>
#include <dirent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peeragent/engine/HolePunch.h"
#include "platform/ardcommon/ArdLog.h"
#include "test_support/StandIn.h"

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

// testbed/remote_device.py as a child, its report on standard output.
class RemoteDevice : public StandIn {
public:
    // prefix: e.g. {"ip", "netns", "exec", name} to run it in a namespace.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        StandIn::start("remote_device.py", args, 60, prefix);
    }

    // The port of the device's first "listen" line, 0 when it never listened.
    int listenPort() const { return port("listen "); }
};

}  // namespace punch_test
