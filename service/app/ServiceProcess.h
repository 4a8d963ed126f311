#pragma once
// What one run of the service sets up in its process before the runtime is
// built, in this order: the umask, the allocator, the working directory (the
// program folder), the console signals, the crash handler, the log sink and
// the open-file limit. Made before the runtime and let go after it.
#include <filesystem>
#include <memory>

class CrashHandler;
class CrowFileLogger;
class ProgramSettings;
class ServiceHost;
namespace platform {
class SignalThread;
}

class ServiceProcess {
public:
    // `handleSignals` (console mode only): SIGINT and SIGTERM stop the run,
    // SIGHUP runs the host's cleanup.
    ServiceProcess(ServiceHost& host, const std::filesystem::path& folder, ProgramSettings& settings,
                   bool handleSignals);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The service's log, owned by the host.
    CrowFileLogger& logger() const { return *logger_; }

private:
    std::unique_ptr<platform::SignalThread> signals_;
    std::unique_ptr<CrashHandler> crashes_;
    CrowFileLogger* logger_ = nullptr;  // set by the constructor
};
