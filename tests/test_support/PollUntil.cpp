/*
 * A sleep-based polling loop, and a child stopper built on it.
 */
#include "test_support/PollUntil.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace testsupport {

bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // pred() is checked before the deadline, so it runs at least once even with a zero limit.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

void stopChild(pid_t pid) {
    kill(pid, SIGTERM);
    // With WNOHANG, waitpid returns the pid only once the child has exited, and that call also
    // reaps it.
    if (!pollUntil([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(5),
                   std::chrono::milliseconds(10))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace testsupport
