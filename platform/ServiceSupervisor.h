#pragma once
// The local service registry and its supervisor, for machines where systemd
// does not run. Below a root folder, per service:
//   <name>.conf     the configuration (key=value lines; one "arg=" per argument)
//   <name>.status   written by the supervisor: state, supervisor pid, main pid
//   <name>.deleted  the service was deleted while running: forget it once stopped
//   <name>.notify   the supervisor's datagram socket, the service's NOTIFY_SOCKET
//
// The supervisor starts the program with NOTIFY_SOCKET set, so READY=1 tells
// it running and STOPPING=1 stopping; SIGTERM to the supervisor is passed on
// to the program. A program that ends while no stop was asked and not with
// exit code 0 has failed: it is started again after the restart delay, at
// most maxRestarts times within the restart window; then the service stays
// stopped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/ServiceManager.h"

namespace platform {

inline constexpr const char* kSupervisorProgram = "QuonSupervisor";

std::filesystem::path serviceFile(const std::filesystem::path& root, const std::string& name, const char* suffix);

std::optional<ServiceConfig> readServiceConfig(const std::filesystem::path& root, const std::string& name);
[[nodiscard]] bool writeServiceConfig(const std::filesystem::path& root, const ServiceConfig& config);

struct SupervisorStatus {
    ServiceStatus state = ServiceStatus::Stopped;
    pid_t supervisor = 0;
    pid_t main = 0;
    std::optional<int> lastExit;  // how the program last ended: exit code, or -signal
};
std::optional<SupervisorStatus> readSupervisorStatus(const std::filesystem::path& root, const std::string& name);

struct SupervisorHooks {
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
    std::function<void(std::chrono::milliseconds)> sleep;         // empty: a wait a stop request cuts short
};

class ServiceSupervisor {
public:
    ServiceSupervisor(std::filesystem::path root, std::string name, SupervisorHooks hooks = {});
    ~ServiceSupervisor();
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // Supervises until the service is stopped, deleted or out of restarts.
    // 0 after a requested stop or a clean exit, 1 otherwise.
    [[nodiscard]] int run();
    // Thread-safe; also what SIGTERM to the supervisor program does.
    void requestStop();

private:
    // False, with the reason on standard error, when the status file cannot be written.
    bool writeStatus(ServiceStatus state, pid_t main);
    std::optional<int> lastExit_;
    bool deleted() const;
    void wait(std::chrono::milliseconds d);
    // Waits for the started program to end, passing a stop request on and
    // following its reports; answers its wait status.
    int superviseChild(pid_t child, int sock);
    // The reports waiting on the socket: READY=1 and STOPPING=1 move the state.
    void takeReports(int sock, pid_t child, ServiceStatus& state);

    std::filesystem::path root_;
    std::string name_;
    SupervisorHooks hooks_;
    std::atomic<bool> stop_{false};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

// main() of the supervisor program: QuonSupervisor <root> <name>.
[[nodiscard]] int supervisorMain(int argc, char** argv);

}  // namespace platform
