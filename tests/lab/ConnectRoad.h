#pragma once
// What a connect leaves on the machine, stamped as it happens, for the
// end-to-end measurement's road: the tunnel configuration written and read
// (inotify on its folder), the tunnel's interface, address and routes as the
// kernel announces them (rtnetlink inside the client's namespace), and the
// peer agent's own time-stamped log lines. Nothing of it asks the product
// for anything: the product runs as it always does.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace road {

inline long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Event {
    long long at = 0;  // wall clock, ms
    std::string what;
};

// Events of the configuration folder and of the client namespace's links,
// addresses and routes of one interface, stamped when read.
class Watch {
public:
    Watch(const std::string& netns, const std::filesystem::path& configDir, const std::string& tunnel)
        : tunnel_(tunnel) {
        if (pipe2(stop_, O_CLOEXEC) != 0) return;
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ >= 0 && inotify_add_watch(inotify_, configDir.c_str(), IN_MOVED_TO | IN_CREATE | IN_OPEN) < 0) {
            close(inotify_);
            inotify_ = -1;
        }
        if (inotify_ >= 0) files_ = std::thread([this] { readFiles(); });
        kernel_ = std::thread([this, netns] { readKernel(netns); });
    }
    ~Watch() {
        if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
        if (files_.joinable()) files_.join();
        if (kernel_.joinable()) kernel_.join();
        for (int fd : {inotify_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool watchingFiles() const { return inotify_ >= 0; }
    bool watchingKernel() const { return kernelUp_.load(); }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void note(long long at, std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({at, std::move(what)});
    }

    // Waits for `fd` or the stop; false on the stop.
    bool wait(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && !(fds[1].revents & POLLIN);
        }
    }

    void readFiles() {
        const std::string conf = tunnel_ + ".conf", setconf = "." + tunnel_ + ".setconf";
        alignas(inotify_event) char buf[4096];
        while (wait(inotify_)) {
            ssize_t n = read(inotify_, buf, sizeof buf);
            const long long at = wallMs();
            for (ssize_t off = 0; n > 0 && off < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + off);
                const std::string name = e->len ? e->name : "";
                if ((e->mask & IN_MOVED_TO) && name == conf) note(at, "conf written");
                if ((e->mask & IN_OPEN) && name == conf) note(at, "conf read");
                if ((e->mask & IN_CREATE) && name == setconf) note(at, "setconf");
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    void readKernel(const std::string& netns) {
        int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const int entered = setns(ns, CLONE_NEWNET);
        close(ns);
        if (entered != 0) return;
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return;
        }
        kernelUp_ = true;
        int index = -1;  // the tunnel's interface index, once announced
        alignas(nlmsghdr) char buf[16384];
        while (wait(fd)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            const long long at = wallMs();
            if (n <= 0) continue;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == RTM_NEWLINK) {
                    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
                    int len = static_cast<int>(IFLA_PAYLOAD(h));
                    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len))
                        if (a->rta_type == IFLA_IFNAME && tunnel_ == static_cast<const char*>(RTA_DATA(a))) {
                            index = info->ifi_index;
                            note(at, info->ifi_flags & IFF_UP ? "link up" : "link made");
                        }
                } else if (h->nlmsg_type == RTM_NEWADDR) {
                    if (static_cast<int>(static_cast<ifaddrmsg*>(NLMSG_DATA(h))->ifa_index) == index)
                        note(at, "address");
                } else if (h->nlmsg_type == RTM_NEWROUTE) {
                    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
                    if (rt->rtm_table != RT_TABLE_MAIN || rt->rtm_dst_len == 32) continue;
                    int len = static_cast<int>(RTM_PAYLOAD(h));
                    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len))
                        if (a->rta_type == RTA_OIF && *static_cast<const int*>(RTA_DATA(a)) == index)
                            note(at, "route");
                }
            }
        }
        close(fd);
    }

    std::string tunnel_;
    int stop_[2] = {-1, -1};
    int inotify_ = -1;
    std::atomic<bool> kernelUp_{false};
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::thread files_, kernel_;
};

// The stamp of an agent log line ("2026-12-16 17:03:12.022 ..."), local time,
// as wall-clock ms; nullopt for a line without one.
inline std::optional<long long> agentLineTime(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return static_cast<long long>(t) * 1000 + ms;
}

// The agent's log lines holding `mark`, as events named `what`.
inline std::vector<Event> agentEvents(const std::string& log, const std::string& mark, const std::string& what) {
    std::vector<Event> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(mark) != std::string::npos)
            if (auto at = agentLineTime(line)) out.push_back({*at, what});
    return out;
}

// The first event named `what` in [from, to); -1 when there is none.
inline long long first(const std::vector<Event>& events, const std::string& what, long long from, long long to) {
    long long best = -1;
    for (const auto& e : events)
        if (e.what == what && e.at >= from && e.at < to && (best < 0 || e.at < best)) best = e.at;
    return best;
}

}  // namespace road
