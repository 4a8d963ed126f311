#pragma once
// What one run of the desktop program sets up in its process before the
// runtime is built, in this order: the crash handler, the working directory
// (the program folder), the log, the display (GTK), the polite end on SIGTERM
// and SIGINT, and the channel a second start hands its command line to. Made
// once the single-instance lock is held, before the runtime, and let go after
// it. The signals and the hand-overs reach the runtime through the host.
#include <array>
#include <filesystem>
#include <memory>

#include "common/ClientLogger.h"

class CrashHandler;
namespace platform {
class InstanceChannel;
class InstanceLock;
}  // namespace platform

namespace desktop {

class DesktopHost;

class DesktopProcess {
public:
    // Throws DesktopStartEnded (said on standard error) when no display can
    // be opened. `argc` and `argv` are the program's, read by GTK.
    DesktopProcess(DesktopHost& host, const std::filesystem::path& folder, int argc, char** argv,
                   const platform::InstanceLock& lock);
    ~DesktopProcess();
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    // The program's log ("logs" in the program folder, else the user's).
    ClientLogger& logger() { return logger_; }

private:
    struct SignalWatch {
        DesktopHost* host;
        int signal;
        unsigned source;
    };
    static int onSignal(void* watch);
    void watchSignals(DesktopHost& host);
    void listen(DesktopHost& host, const platform::InstanceLock& lock);

    std::unique_ptr<CrashHandler> crashes_;
    ClientLogger logger_{"logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Info};
    std::array<SignalWatch, 2> signals_{};
    std::unique_ptr<platform::InstanceChannel> channel_;
};

}  // namespace desktop
