#pragma once
// Clean-up of a lab run whose test process dies before its tear-down: a
// detached shell holds the read end of a pipe; at end of file without "done"
// it kills the processes still inside this lab's namespaces (by pid, as
// `ip netns pids` lists them) and deletes the namespaces by exact name.
// The shell also holds the write end of a second pipe: the destructor waits
// for its end of file, so no guard is left running once the test goes on.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace lab {

class KillGuard {
public:
    explicit KillGuard(const std::string& prefix);
    ~KillGuard();
    KillGuard(const KillGuard&) = delete;
    KillGuard& operator=(const KillGuard&) = delete;
    bool armed() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int alive_ = -1;  // end of file once the guard shell and what it ran are gone
};

}  // namespace lab
