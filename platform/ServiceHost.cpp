/*
 * Builds sd_notify status texts and sends them to the socket named by NOTIFY_SOCKET, and hands
 * chosen signals to a callback on a sigwait thread. notifyServiceState opens one datagram socket
 * per call, sends the text from serviceStateMessage, and closes it. SignalThread blocks its set in
 * the constructing thread before starting its worker, so the worker inherits the mask; the
 * destructor ends the worker by sending it SIGUSR2.
 */
#include "platform/ServiceHost.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

std::string serviceStateMessage(ServiceState state, uint32_t checkpoint, uint32_t waitHintMs) {
    switch (state) {
        case ServiceState::StartPending: return "STATUS=START_PENDING";
        case ServiceState::Running: return "READY=1\nSTATUS=RUNNING";
        case ServiceState::StopPending:
            // The hint is widened to 64 bits before scaling, so a 5000 ms hint gives
            // EXTEND_TIMEOUT_USEC=5000000 and large hints do not wrap.
            return "STOPPING=1\nSTATUS=STOP_PENDING checkpoint=" + std::to_string(checkpoint) +
                   " wait_hint_ms=" + std::to_string(waitHintMs) +
                   "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHintMs) * 1000);
        case ServiceState::Stopped: return "STATUS=STOPPED";
    }
    // Reached only for a value outside the named states; it gives an empty message.
    return {};
}

bool notifyServiceState(ServiceState state, uint32_t checkpoint, uint32_t waitHintMs) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    // A path as long as sun_path or longer is refused, so the copied bytes always fit the zeroed
    // field.
    if (len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, len);
    // A leading '@' names a Linux abstract socket, whose first byte must be zero; the length below
    // still counts it.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string msg = serviceStateMessage(state, checkpoint, waitHintMs);
    ssize_t n = sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
    // A short send counts as failure.
    return n == static_cast<ssize_t>(msg.size());
}

SignalThread::SignalThread(std::initializer_list<int> signals, std::function<void(int)> onSignal) {
    sigemptyset(&set_);
    for (int s : signals) sigaddset(&set_, s);
    // SIGUSR2 wakes the thread to end it.
    sigaddset(&set_, SIGUSR2);
    // The set is blocked before the thread starts so the new thread inherits it; sigwait takes
    // only signals that are blocked.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set_, &sig) != 0) continue;
            if (sig == SIGUSR2) return;
            onSignal(sig);
        }
    });
}

SignalThread::~SignalThread() {
    if (thread_.joinable()) {
        // SIGUSR2 is aimed at the worker alone, where it is blocked and waited for, so the loop
        // returns without calling onSignal.
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }
}

}  // namespace platform
