#pragma once
// Running code on a thread inside a named network namespace (/run/netns/<ns>):
// sockets made there belong to that namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>

// Runs f() on a new thread that first enters namespace `ns`. False when the
// namespace could not be entered (f() did not run).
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
