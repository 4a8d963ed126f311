#pragma once
// Running code on a thread inside a named network namespace (/run/netns/<ns>)
// or the one of a process: sockets made there belong to that namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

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
