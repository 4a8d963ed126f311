#pragma once
// Service host on Linux: status reports through the sd_notify protocol (when
// NOTIFY_SOCKET is set) and signals taken on one sigwait thread, never in a
// signal handler.
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Sends one datagram describing the state to $NOTIFY_SOCKET; false when unset
// or the send fails. RUNNING says READY=1, STOP_PENDING says STOPPING=1 with
// the wait hint as EXTEND_TIMEOUT_USEC.
bool notifyServiceState(ServiceState state, uint32_t checkpoint, uint32_t waitHintMs);
// The datagram text for a state (exposed for tests).
std::string serviceStateMessage(ServiceState state, uint32_t checkpoint, uint32_t waitHintMs);

// Blocks `signals` in the calling thread (call before other threads start, so
// they inherit the mask) and delivers each arriving one to `onSignal` on a
// thread of its own.
class SignalThread {
public:
    SignalThread(std::initializer_list<int> signals, std::function<void(int)> onSignal);
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    sigset_t set_{};
    std::thread thread_;
};

}  // namespace platform
