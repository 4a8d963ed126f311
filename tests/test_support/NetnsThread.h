#pragma once
// Running code on a thread inside a named network namespace (/run/netns/<ns>),
// the one of a process, or a new one: sockets made there belong to that
// namespace, and so do the threads and processes that thread starts.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

// The calling thread in a new network namespace with only loopback, up (needs
// root). Only system calls: also for a child between fork and exec.
inline bool enterOwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

// Runs f() on a new thread in a network namespace of its own, where every
// port is free whatever the machine runs. False when the namespace could not
// be made (f() did not run).
template <class F>
bool runInOwnNetwork(F&& f) {
    bool entered = false;
    std::thread t([&] {
        if (!enterOwnNetwork()) return;
        entered = true;
        f();
    });
    t.join();
    return entered;
}

// Runs f() on a new thread that first enters the network namespace of the
// file `file`. False when it could not be entered (f() did not run).
template <class F>
bool runInNetnsFile(const std::string& file, F&& f) {
    bool entered = false;
    std::thread t([&] {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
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

// From its making to its end, the calling thread (and whatever it starts
// meanwhile: threads, processes) in a network namespace of its own with only
// loopback, where the process may make one (root); on the machine's network
// otherwise. Ports a test probes there stay free until it binds them,
// whatever else runs on this machine.
class OwnLoopback {
public:
    OwnLoopback() {
        if (geteuid() != 0) return;
        const int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (!enterOwnNetwork()) {
            setns(fd, CLONE_NEWNET);
            close(fd);
            return;
        }
        previous_ = fd;
    }
    ~OwnLoopback() {
        if (previous_ < 0) return;
        setns(previous_, CLONE_NEWNET);
        close(previous_);
    }
    OwnLoopback(const OwnLoopback&) = delete;
    OwnLoopback& operator=(const OwnLoopback&) = delete;

private:
    int previous_ = -1;
};

// The same in the named namespace `ns`.
template <class F>
bool runInNetns(const std::string& ns, F&& f) {
    return runInNetnsFile("/run/netns/" + ns, std::forward<F>(f));
}

// The same in the network namespace of process `pid`.
template <class F>
bool runInNetworkOf(pid_t pid, F&& f) {
    return runInNetnsFile("/proc/" + std::to_string(pid) + "/ns/net", std::forward<F>(f));
}
