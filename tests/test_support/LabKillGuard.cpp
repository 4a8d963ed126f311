/*
 * Starts a detached bash guard for one lab prefix that sits reading its stdin until the word
 * "done". If that pipe reaches end of file first, because this process died without writing it,
 * the guard SIGKILLs every pid in the five role namespaces and runs topo.sh down with LAB_PREFIX
 * set. The constructor keeps fd_ as the write end of that command pipe and alive_ as the read end
 * of a second pipe whose write end only the guard holds. The destructor sends "done", then waits
 * on alive_ so the guard is gone before the test goes on. When any pipe or spawn step fails, fd_
 * stays -1 and armed() is false.
 */
#include "test_support/LabKillGuard.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace lab {

KillGuard::KillGuard(const std::string& prefix) {
    // After -c the arguments become $0 ("guard"), $1 (the prefix) and $2 (the topo.sh path).
    static const char* kScript = R"(
while read -r word; do [ "$word" = done ] && exit 0; done
for role in client natc inet natr remote; do
  for pid in $(ip netns pids "$1$role" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
done
LAB_PREFIX=$1 exec /bin/bash "$2" down)";
    int fds[2];
    // O_CLOEXEC keeps these ends out of other children this process spawns; a stray copy of a
    // write end would delay the end of file that both pipes rely on.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2 copies at 0 and 3 do not carry close-on-exec, so only they reach the shell.
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, alive[1], 3);  // inherited, never written
    std::vector<std::string> args = {"setsid", "-f", "/bin/bash", "-c", kScript, "guard", prefix,
                                     std::string(QUON_SOURCE_DIR) + "/testbed/lab/topo.sh"};
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    // From here the guard's fd 3 holds the only write end of `alive`, so end of file on alive_
    // means it and everything that inherited fd 3 have exited.
    close(alive[1]);
    if (rc != 0) {
        close(fds[1]);
        close(alive[0]);
        return;
    }
    // Reaps the short-lived setsid process so it does not stay a zombie.
    waitpid(pid, nullptr, 0);  // setsid -f returns at once; the shell lives on detached
    fd_ = fds[1];
    alive_ = alive[0];
}

KillGuard::~KillGuard() {
    if (fd_ < 0) return;
    (void)!write(fd_, "done\n", 5);
    close(fd_);
    // The shell ends at "done"; its exit closes the last write end of `alive_`.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char byte;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{alive_, POLLIN, 0};
        // The timeout is recomputed from the fixed deadline on each pass, so retries after EINTR
        // do not stretch the 10 s.
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || read(alive_, &byte, 1) <= 0) break;
    }
    close(alive_);
}

}  // namespace lab
