/*
 * Forks, runs fn in the child, optionally first dropping root to uid/gid 65534, and gives the
 * parent the child's exit code.
 */
#include "test_support/ChildProcess.h"

int runInChild(const std::function<int()>& fn, bool asOtherUser, const std::vector<gid_t>& supplementaryGroups) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (asOtherUser && geteuid() == 0) {
            // Groups and gid are set before uid, since once uid is 65534 the child may no longer
            // change them.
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
