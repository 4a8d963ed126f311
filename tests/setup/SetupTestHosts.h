/*
 * StandInHost derives from the host it wraps and overrides its SetupHost virtuals. Each override
 * first asks its std::function, or a non-empty or positive value, and otherwise returns what Real
 * returns. A function counts as unset when empty, a duration when it is not above zero, and a list
 * or string when empty. Because of that, a zero wait, an empty lock list or an empty dpkg folder
 * cannot be scripted: each falls back to the real host's value.
 */
#pragma once
// The setup tests' hosts: the real ones with scriptable stand-ins. Every
// stand-in left empty keeps the real host's answer, so a test scripts only
// what it looks at.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupHost.h"

// The stand-ins of SetupHost, over the real host `Real`.
template <class Real>
class StandInHost : public Real {
public:
    struct ProcessHooks {
        std::function<std::unique_ptr<platform::ServiceManager>()> serviceManager;
        // Pause also comes here, so a script set on serviceWait both sees the length of each
        // worker pause and replaces the sleep; a script that returns at once makes those pauses
        // cost no time.
        std::function<void(std::chrono::milliseconds)> serviceWait;  // also the worker's pauses
        std::function<bool(const std::string& folder)> serviceAnswered;
        std::chrono::milliseconds serviceStartWait{0};
    };
    struct RuntimeHooks {
        std::function<bool(const std::string& item)> itemLoads;
        std::vector<std::string> lockFiles;
        std::chrono::milliseconds lockPoll{0};
        // At zero, PackageLockWait is left to Real, which may return an empty optional, while a
        // scripted wait always comes back as a value.
        std::chrono::seconds lockWait{0};
        std::string dpkgFolder;
    };
    using CommandRunner =
        std::function<platform::RunResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
    using OpenRunner = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;

    ProcessHooks processes;
    RuntimeHooks runtime;
    std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes;
    CommandRunner commandRunner;
    OpenRunner openRunner;
    // Empty: one line on standard error.
    std::function<void(const std::string&)> messageBox;

    std::unique_ptr<platform::ServiceManager> OpenServiceManager(const std::string& installFolder) override {
        return processes.serviceManager ? processes.serviceManager() : Real::OpenServiceManager(installFolder);
    }
    bool ServiceAnswered(const std::string& folder) override {
        return processes.serviceAnswered ? processes.serviceAnswered(folder) : Real::ServiceAnswered(folder);
    }
    std::chrono::milliseconds ServiceStartWait() override {
        return processes.serviceStartWait.count() > 0 ? processes.serviceStartWait : Real::ServiceStartWait();
    }
    void Pause(std::chrono::milliseconds duration) override {
        if (processes.serviceWait) processes.serviceWait(duration);
        else Real::Pause(duration);
    }
    std::optional<uint64_t> FreeBytes(const std::string& folder) override {
        return freeBytes ? freeBytes(folder) : Real::FreeBytes(folder);
    }
    platform::RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                   const platform::SpawnOptions& options) override {
        // A scripted runner is not given the SpawnOptions: it sees only argv and the timeout.
        return commandRunner ? commandRunner(argv, timeout) : Real::RunCommand(argv, timeout, options);
    }
    bool StartOpener(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<EnvironmentChange>& changed) override {
        // The environment changes are likewise not passed on to a scripted opener.
        return openRunner ? openRunner(program, args) : Real::StartOpener(program, args, changed);
    }
    void MessageBox(const SetupContext& ctx, const std::string& text) override {
        // The fallback names MachineHost rather than Real, and the qualified call skips virtual
        // dispatch, so it reaches MachineHost's own box even when Real overrides MessageBox.
        if (messageBox) messageBox(text);
        else MachineHost::MessageBox(ctx, text);
    }
    std::vector<std::string> PackageLockFiles() override {
        return runtime.lockFiles.empty() ? Real::PackageLockFiles() : runtime.lockFiles;
    }
    std::chrono::milliseconds PackageLockPoll() override {
        return runtime.lockPoll.count() > 0 ? runtime.lockPoll : Real::PackageLockPoll();
    }
    std::optional<std::chrono::seconds> PackageLockWait() override {
        if (runtime.lockWait.count() > 0) return runtime.lockWait;
        return Real::PackageLockWait();
    }
    std::string DpkgFolder() override { return runtime.dpkgFolder.empty() ? Real::DpkgFolder() : runtime.dpkgFolder; }
};

using TestSetupHost = StandInHost<MachineHost>;
