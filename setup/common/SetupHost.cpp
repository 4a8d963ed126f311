/*
 * MachineHost answers each SetupHost query from the real machine, mostly by handing it unchanged
 * to a platform function or to the setup programs' shared functions, and it owns the run's key
 * store. Several operations go back through the context's host rather than this object, so the
 * registry and operations they use are those of whatever host the context holds.
 */
#include "setup/common/SetupHost.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/Opener.h"
#include "platform/Process.h"
#include "platform/SystemFacts.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"

std::unique_ptr<platform::ServiceManager> MachineHost::OpenServiceManager(const std::string& installFolder) {
    return platform::openServiceManager(installFolder);
}

bool MachineHost::ServiceAnswered(const std::string& folder) {
    const std::filesystem::path at(folder);
    return platform::httpsServiceAnswers(at / "service.port", at / "QuonService.crt");
}

// The wait that a default-built platform::StartCheck carries.
std::chrono::milliseconds MachineHost::ServiceStartWait() { return platform::StartCheck{}.wait; }

void MachineHost::Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::optional<uint64_t> MachineHost::FreeBytes(const std::string& folder) { return platform::freeBytes(folder); }

platform::RunResult MachineHost::RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                            const platform::SpawnOptions& options) {
    return platform::runProcess(argv, timeout, options);
}

// The desktop's own handler, whatever `program` the opener names.
bool MachineHost::StartOpener(const std::string&, const std::vector<std::string>& args,
                              const std::vector<EnvironmentChange>& changed) {
    // The program name is ignored; when no handler is found on the machine, nothing starts and the
    // answer is false.
    auto handler = platform::findOpenHandler();
    if (!handler) return false;
    // Runs the handler as the invoking user with the run's environment changes undone; true when
    // spawnDetached gives a value, without waiting for the program.
    return platform::spawnDetached(*handler, args, InvokingUserSpawnOptions(changed)).has_value();
}

void MachineHost::MessageBox(const SetupContext&, const std::string& text) {
    // The context is not used; the text goes to standard error with an "Install: " prefix.
    std::fprintf(stderr, "Install: %s\n", text.c_str());
}

std::vector<std::string> MachineHost::PackageLockFiles() {
    return {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/cache/apt/archives/lock"};
}

std::chrono::milliseconds MachineHost::PackageLockPoll() { return std::chrono::milliseconds(500); }
std::optional<std::chrono::seconds> MachineHost::PackageLockWait() { return std::nullopt; }
std::string MachineHost::DpkgFolder() { return "/var/lib/dpkg"; }

bool MachineHost::IsRoot() { return IsUserAdmin(); }
std::optional<std::string> MachineHost::ReadLanguageIni() { return ::ReadLanguageIni(); }
std::string MachineHost::UserLocale() { return UserLocaleName(); }
bool MachineHost::IsProductInstalled(SetupContext& ctx) {
    // Uses the key store of the context's host, not registry_; the two differ when the context
    // holds another host.
    return ::IsProductInstalled(ctx.Host().Registry(), ctx.Choices);
}
// Unlike IsProductInstalled, this reads this object's own registry_.
bool MachineHost::ReadInstallLocation(std::string& folder) { return ::ReadInstallLocation(registry_, folder); }
bool MachineHost::IsGuiNotRunning(const SetupContext& ctx) {
    return ::IsGuiNotRunning(ctx.Host(), ctx.Folders);
}
bool MachineHost::StopAllProcesses(SetupContext& ctx, std::string* why) {
    return ::StopAllProcesses(ctx.Host(), ctx.Folders, why);
}

void MachineHost::StopServerFromPidFile(const std::string& installFolder) {
    // No pid file (or a stale one): no server of that folder to end.
    (void)StopProcessFromPidFile(installFolder + "/server/app.pid", platform::killPidGuarded);
}

void MachineHost::RestoreService(SetupContext& ctx, const std::string& folder) {
    // ctx.Folders.InstallFolder is overwritten and stays changed after the call, because
    // InstallVpnService takes the folder from there.
    ctx.Folders.InstallFolder = folder;
    InstallVpnService(ctx);
}
