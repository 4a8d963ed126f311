#pragma once
// The service manager the setup programs register the product's service with,
// chosen at run time (openServiceManager):
//  - systemd, where it runs (PID 1 is systemd): a unit file in the system unit
//    folder, driven by `systemctl`;
//  - elsewhere (containers, CI): a local service registry, one state file per
//    service below a root folder, each started service watched by the
//    supervisor program (see ServiceSupervisor.h).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace platform {

struct ServiceConfig {
    std::string name;         // e.g. "QuonVPNService"; letters, digits, '.', '_', '-'
    std::string displayName;  // e.g. "Quon VPN Service"
    std::string program;      // absolute path
    std::vector<std::string> arguments;
    std::string workingDirectory;  // empty: the program's folder
    // After a failure the service is started again after restartDelay, at most
    // maxRestarts times within restartWindow.
    std::chrono::milliseconds restartDelay{1000};
    int maxRestarts = 3;
    std::chrono::seconds restartWindow{86400};
};

enum class ServiceStatus { Stopped, StartPending, Running, StopPending };
enum class [[nodiscard]] CreateResult { Created, Exists, Failed };
enum class [[nodiscard]] StartResult { Started, AlreadyRunning, Failed };

// When a start counts: the service's program still runs and `answered` (asked
// every `interval` while it runs) has said yes, all within `wait`. A service
// that its manager has given up on (stopped, out of restarts) fails at once.
struct StartCheck {
    std::function<bool()> answered;  // empty: running is enough
    std::chrono::milliseconds wait{30000};
    std::chrono::milliseconds interval{100};
};

// True when a TLS server on 127.0.0.1, at the port that `portFile` holds (a
// decimal number alone), presents the certificate of `certificateFile` and
// answers an HTTP request with a status line (any status). Nothing else is
// sent to it. Each step is bounded by `timeout`.
[[nodiscard]] bool httpsServiceAnswers(const std::filesystem::path& portFile, const std::filesystem::path& certificateFile,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual std::string kind() const = 0;  // "systemd" or "local"
    virtual bool exists(const std::string& name) = 0;
    virtual CreateResult create(const ServiceConfig& config) = 0;
    // Replaces the configuration of an existing service (used at its next start).
    [[nodiscard]] virtual bool reconfigure(const ServiceConfig& config) = 0;
    // Starts the service and waits as `check` says; Failed when it is not
    // running and answering within the wait. A service already running counts
    // as started once it answers too.
    virtual StartResult start(const std::string& name, const StartCheck& check) = 0;
    StartResult start(const std::string& name) { return start(name, StartCheck{}); }
    // Asks the service to stop (SIGTERM) and returns without waiting.
    [[nodiscard]] virtual bool stop(const std::string& name) = 0;
    // nullopt: the status cannot be read (no such service among them).
    virtual std::optional<ServiceStatus> query(const std::string& name) = 0;
    // Deletes the service; one still running is forgotten once it has stopped.
    [[nodiscard]] virtual bool remove(const std::string& name) = 0;
};

bool validServiceName(const std::string& name);

// ---- systemd ----

using CommandRunner = std::function<RunResult(const std::vector<std::string>& argv)>;

// The unit text for `config`; nullopt when a path cannot be written into a
// unit safely (a control character in it, or not absolute).
std::optional<std::string> systemdUnitText(const ServiceConfig& config);

// unitFolder empty: /etc/systemd/system (below the test root when one is set).
// runner empty: runProcess with a 90 s limit.
std::unique_ptr<ServiceManager> makeSystemdServiceManager(std::filesystem::path unitFolder = {},
                                                          CommandRunner runner = {});

// True when systemd is the init system (/run/systemd/system is a folder).
bool systemdRuns();

// ---- local registry and supervisor ----

inline constexpr const char* kLocalServiceRegistry = "/var/lib/quon/services";

// root empty: kLocalServiceRegistry (below the test root when one is set).
// supervisorProgram empty: "QuonSupervisor" beside the running program.
std::unique_ptr<ServiceManager> makeLocalServiceManager(std::filesystem::path root = {},
                                                        std::filesystem::path supervisorProgram = {});

// systemd when it runs, otherwise the local registry with the supervisor
// program of `programFolder` (the install folder).
std::unique_ptr<ServiceManager> openServiceManager(const std::filesystem::path& programFolder);

}  // namespace platform
