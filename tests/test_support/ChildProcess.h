#pragma once
// Runs a piece of a test in a forked child, optionally as the unprivileged user
// "nobody" (when the test runs as root), to see what another process or another
// user of this machine gets. The child's result is its exit code.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

inline constexpr int kChildCannotDrop = 77;

// Returns fn's result (0..255) as seen by the parent, or -1 when the child did
// not end normally. With asOtherUser and root, the child drops to uid/gid
// 65534 (with `supplementaryGroups` as its only supplementary groups) first
// and answers kChildCannotDrop when it cannot.
inline int runInChild(const std::function<int()>& fn, bool asOtherUser = false,
                      const std::vector<gid_t>& supplementaryGroups = {}) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (asOtherUser && geteuid() == 0) {
            if (setgroups(supplementaryGroups.size(), supplementaryGroups.data()) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(kChildCannotDrop);
        }
        int rc = 0;
        try {
            rc = fn();
        } catch (...) {
            rc = 99;
        }
        _exit(rc & 0xFF);
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
