#pragma once
// A private network namespace holding only loopback, named uniquely for this
// process, deleted by exact name; and running code on a thread inside one.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/Process.h"

inline std::string findIpTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "ip";
}

class PrivateNetns {
public:
    explicit PrivateNetns(const std::string& tag) : name_("q" + std::to_string(getpid()) + "-" + tag) {}
    ~PrivateNetns() {
        if (created_) platform::runProcess({findIpTool(), "netns", "del", name_}, std::chrono::seconds(10));
    }
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;

    // Empty when made; otherwise why not (a reason to skip).
    std::optional<std::string> create() {
        if (geteuid() != 0) return std::string("needs root for network namespaces");
        auto add = platform::runProcess({findIpTool(), "netns", "add", name_}, std::chrono::seconds(10));
        if (!add.started || add.exitCode != 0) return "cannot create a network namespace: " + add.err;
        created_ = true;
        auto lo = platform::runProcess({findIpTool(), "-n", name_, "link", "set", "lo", "up"}, std::chrono::seconds(10));
        if (lo.exitCode != 0) return "cannot bring up loopback: " + lo.err;
        return std::nullopt;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
};

// Runs f() on a new thread that first enters namespace `ns` (sockets made
// there belong to it). False when the namespace could not be entered.
template <class F>
bool runInNetns(const std::string& ns, F&& f) {
    bool entered = false;
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int rc = setns(fd, CLONE_NEWNET);
        close(fd);
        if (rc != 0) return;
        entered = true;
        f();
    });
    t.join();
    return entered;
}
