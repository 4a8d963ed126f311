#pragma once
// What the setup programs reach of the machine, in one interface given once
// to each run: the key store, the service manager, the product's processes,
// free space, the user's language, the pauses. `MachineHost` is the real
// machine; each program's host (InstallHost.h, UninstallHost.h) adds its own
// operations on top. Tests derive from the real host and replace what they
// script; nothing else in setup/ has a stand-in of its own.
//
// An abstract class rather than a table of functions: a test replaces a few
// operations of the real host and keeps the rest, type-checked, without a
// user pointer to cast.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"

struct SetupContext;
struct EnvironmentChange;

class SetupHost {
public:
    virtual ~SetupHost() = default;

    // The run's key store.
    virtual platform::Registry& Registry() = 0;
    // The service manager of the product installed in `installFolder`.
    virtual std::unique_ptr<platform::ServiceManager> OpenServiceManager(const std::string& installFolder) = 0;
    // Whether the started service of `folder` answers: its service.port and a
    // TLS answer with its QuonService.crt there.
    [[nodiscard]] virtual bool ServiceAnswered(const std::string& folder) = 0;
    // How long a service start may take to answer.
    virtual std::chrono::milliseconds ServiceStartWait() = 0;
    // The waits between two looks at a stopping service, and the worker's pauses.
    virtual void Pause(std::chrono::milliseconds duration) = 0;
    // The free bytes to the caller on a folder's file system.
    [[nodiscard]] virtual std::optional<uint64_t> FreeBytes(const std::string& folder) = 0;

    // Runs a command (an argument vector, never a shell) as `options` say.
    [[nodiscard]] virtual platform::RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                           const platform::SpawnOptions& options) = 0;
    // Starts the desktop's opener (`program` as platform::openAddress names
    // it) with `args`, without waiting, as the user who started the run
    // (`changed`: what the elevated run replaced).
    [[nodiscard]] virtual bool StartOpener(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<EnvironmentChange>& changed) = 0;
    // Shows an error of the extraction library.
    virtual void MessageBox(const SetupContext& ctx, const std::string& text) = 0;
    // The package manager's lock files, the pause between two looks at them,
    // the wait given to apt for them (nullopt: PackageLockWait's own choice)
    // and dpkg's database folder.
    virtual std::vector<std::string> PackageLockFiles() = 0;
    virtual std::chrono::milliseconds PackageLockPoll() = 0;
    [[nodiscard]] virtual std::optional<std::chrono::seconds> PackageLockWait() = 0;
    virtual std::string DpkgFolder() = 0;

    [[nodiscard]] virtual bool IsRoot() = 0;
    // The language file of the desktop program ("Language.ini"), when there is one.
    [[nodiscard]] virtual std::optional<std::string> ReadLanguageIni() = 0;
    virtual std::string UserLocale() = 0;

    // The product as the uninstall entry and the run's folders show it.
    [[nodiscard]] virtual bool IsProductInstalled(SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool ReadInstallLocation(std::string& folder) = 0;
    [[nodiscard]] virtual bool IsGuiNotRunning(const SetupContext& ctx) = 0;
    // Ends the product's processes, stops its service and deletes it; false,
    // with the reason in `why`, when the service stays.
    virtual bool StopAllProcesses(SetupContext& ctx, std::string* why = nullptr) = 0;
    // Ends the server named in "<folder>/server/app.pid".
    virtual void StopServerFromPidFile(const std::string& installFolder) = 0;
    // Registers and starts the service of the product installed in `folder`.
    virtual void RestoreService(SetupContext& ctx, const std::string& folder) = 0;
};

// The real machine: the default key store, systemd-like services of
// platform/, real processes, waits and file systems.
class MachineHost : public virtual SetupHost {
public:
    platform::Registry& Registry() override { return registry_; }
    std::unique_ptr<platform::ServiceManager> OpenServiceManager(const std::string& installFolder) override;
    [[nodiscard]] bool ServiceAnswered(const std::string& folder) override;
    std::chrono::milliseconds ServiceStartWait() override;
    void Pause(std::chrono::milliseconds duration) override;
    [[nodiscard]] std::optional<uint64_t> FreeBytes(const std::string& folder) override;
    [[nodiscard]] platform::RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                   const platform::SpawnOptions& options) override;
    [[nodiscard]] bool StartOpener(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<EnvironmentChange>& changed) override;
    // One line on standard error.
    void MessageBox(const SetupContext& ctx, const std::string& text) override;
    std::vector<std::string> PackageLockFiles() override;
    std::chrono::milliseconds PackageLockPoll() override;
    [[nodiscard]] std::optional<std::chrono::seconds> PackageLockWait() override;
    std::string DpkgFolder() override;
    [[nodiscard]] bool IsRoot() override;
    [[nodiscard]] std::optional<std::string> ReadLanguageIni() override;
    std::string UserLocale() override;
    [[nodiscard]] bool IsProductInstalled(SetupContext& ctx) override;
    [[nodiscard]] bool ReadInstallLocation(std::string& folder) override;
    [[nodiscard]] bool IsGuiNotRunning(const SetupContext& ctx) override;
    bool StopAllProcesses(SetupContext& ctx, std::string* why = nullptr) override;
    void StopServerFromPidFile(const std::string& installFolder) override;
    void RestoreService(SetupContext& ctx, const std::string& folder) override;

private:
    platform::Registry registry_;
};
