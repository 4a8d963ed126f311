/*
 * Runs a task as the invoking user. invokingUserCredentials gathers that user's uid, gid and group
 * list. runAsInvokingUser forks a child that closes inherited descriptors, drops to those
 * credentials and runs the task, while the parent reads the reply from a pipe until the pipe
 * closes or the limit passes. The task's return value comes back as the child's exit status, with
 * 126 and 127 kept for a failed drop or an out-of-range answer, so the parent accepts only 0..125.
 * Without an invoking user the task runs in this process through runHere.
 */
#include "platform/AsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/FileIo.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Any exception becomes -1, so a throw from the task ends neither the child nor this process.
int runHere(const AsUserTask& task, std::string& reply) {
    try {
        return task(reply);
    } catch (...) {
        return -1;
    }
}

// The child's side: no descriptor of the parent's but the reply pipe, the
// user's groups, gid and uid (in that order, all or nothing), then the task.
[[noreturn]] void childRuns(const RunAsUser& user, const AsUserTask& task, int replyFd) {
    // Closes 3..replyFd-1 and then everything above replyFd, so only stdin, stdout, stderr and the
    // pipe stay open; when replyFd is 3 the first range would be empty, hence the guard.
    if (replyFd > 3) ::close_range(3, static_cast<unsigned>(replyFd) - 1, 0);
    ::close_range(static_cast<unsigned>(replyFd) + 1, ~0U, 0);
    // The child inherits the forking thread's signal mask; clearing it gives the task an unblocked
    // mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Groups go first because setgroups and setgid need the privilege that setuid gives up;
    // reading the ids back catches a change that left a different real or effective id, and 126
    // makes the parent treat the run as no answer.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0 || ::getuid() != user.uid || ::geteuid() != user.uid || ::getegid() != user.gid)
        ::_exit(126);
    // The change of uid made the child dumpable by the machine's
    // fs.suid_dumpable; the user's programs must not read or trace it.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(126);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(126);
    std::string reply;
    int code = runHere(task, reply);
    // Cutting before the write means the pipe never carries more than the parent keeps.
    if (reply.size() > AsUserResult::kMaxReply) reply.resize(AsUserResult::kMaxReply);
    if (!writeAll(replyFd, reply)) code = -1;
    ::_exit(code >= 0 && code <= 125 ? code : 127);
}

}  // namespace

std::optional<RunAsUser> invokingUserCredentials(const FolderSources& sources) {
    auto user = invokingUser(sources);
    if (!user) return std::nullopt;
    RunAsUser as;
    as.uid = user->uid;
    as.gid = user->gid;
    // When 64 slots are too few, getgrouplist returns -1 and sets count to the size it needs, so
    // one retry at that size is enough; a second failure leaves no groups.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    // With no groups found the list holds the primary gid alone, so the child's setgroups is never
    // handed an empty list.
    if (groups.empty()) groups.push_back(user->gid);
    as.groups = std::move(groups);
    return as;
}

AsUserResult runAsInvokingUser(const AsUserTask& task, std::chrono::milliseconds limit,
                               const FolderSources& sources) {
    AsUserResult result;
    auto user = invokingUserCredentials(sources);
    if (!user) {
        result.code = runHere(task, result.reply);
        return result;
    }
    int pipeFds[2];
    // A failed pipe or fork leaves code -1 and an empty reply; O_CLOEXEC keeps both ends out of
    // any program this process later executes.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        childRuns(*user, task, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // The limit counts from just after the fork and covers both the task and its reply.
    const auto deadline = Clock::now() + limit;
    bool late = false;
    std::string reply;
    for (;;) {
        // The time left is recomputed on every pass, so interrupted polls and partial reads never
        // stretch the deadline; with 60000 ms allowed and 59990 ms gone, the poll waits 10 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        // A zero return is a poll timeout; the next pass sees left <= 0 and marks the run late.
        if (r == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the child has exited or closed its end of the pipe.
        if (n <= 0) break;
        // Bytes beyond kMaxReply are still read and dropped, so the child never blocks on a full
        // pipe.
        if (reply.size() < AsUserResult::kMaxReply)
            reply.append(buffer, std::min(static_cast<size_t>(n), AsUserResult::kMaxReply - reply.size()));
    }
    ::close(pipeFds[0]);
    // Only a late child is killed, and waitpid reaps it in every case, so no zombie is left.
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A late run, a child ended by a signal, or exit 126 or 127 all give code -1 with an empty
    // reply.
    if (late || !WIFEXITED(status) || WEXITSTATUS(status) > 125) return result;
    result.code = WEXITSTATUS(status);
    result.reply = std::move(reply);
    return result;
}

}  // namespace platform
