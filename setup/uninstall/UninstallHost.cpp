/*
 * Implements the uninstaller's machine apart from its pages. Most removal steps forward to the
 * shared setup routines, handing each only the parts of the context it uses. The object also keeps
 * two pieces of the run's state: the single-instance lock in lock_ and the relocated copy's pid in
 * copy_. Relocate copies the program, drops the lock and spawns the copy, recording its pid.
 * WaitForRelocatedCopy later reaps that pid and turns its status into the run's exit code.
 */
#include "setup/uninstall/UninstallHost.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/common/SetupSystem.h"
#include "setup/uninstall/UninstallRelocation.h"
#include "setup/uninstall/UninstallWorker.h"

namespace fs = std::filesystem;

HeadlessUninstallMachine::HeadlessUninstallMachine() = default;
HeadlessUninstallMachine::~HeadlessUninstallMachine() = default;

int HeadlessUninstallMachine::OsVersionCode(SetupContext& ctx) {
    // GetOsVersionCode writes the code into the choices, and the answer is read back from there.
    GetOsVersionCode(ctx.Choices);
    return ctx.Choices.OsVersionCode;
}

bool HeadlessUninstallMachine::CheckSingleInstance() {
    // The lock is held in lock_ until ReleaseSingleInstance or destruction; a null result means
    // the lock could not be taken, so the answer is false.
    lock_ = ::CheckSingleInstance(kUninstallerInstanceName);
    return lock_ != nullptr;
}

void HeadlessUninstallMachine::ReleaseSingleInstance() { lock_.reset(); }

bool HeadlessUninstallMachine::Relocate() {
    return RelocateWith([this](const std::string& program, const std::vector<std::string>& args) {
        // The copy's reasons reach whoever started this run.
        platform::SpawnOptions options;
        options.keepStandardError = true;
        auto pid = platform::spawnChild(program, args, options);
        // The pid is stored only when the spawn succeeded; otherwise copy_ stays -1 and
        // WaitForRelocatedCopy answers success without waiting.
        if (pid) copy_ = *pid;
        return pid.has_value();
    });
}

bool HeadlessUninstallMachine::RelocateWith(
    const std::function<bool(const std::string&, const std::vector<std::string>&)>& spawn) {
    // Without its own path there is nothing to copy; OwnProgramFile has already printed the
    // reason.
    auto self = OwnProgramFile();
    if (!self) return false;
    auto folder = UninstallCopyFolder();
    if (!folder) {
        std::fprintf(stderr, "Uninst: no private temporary folder for its copy\n");
        return false;
    }
    // ReleaseSingleInstance goes in as a callback, so the lock is dropped only after the copy has
    // been written, just before the copy starts.
    return RelocateUninstaller(*self, *folder, [this] { ReleaseSingleInstance(); }, spawn);
}

int HeadlessUninstallMachine::WaitForRelocatedCopy() {
    // No copy was started (copy_ is -1 or never set), so there is nothing to reap.
    if (copy_ <= 0) return kSetupExitSuccess;
    int status = 0;
    // A wait interrupted by a signal is retried until the child's status arrives.
    while (::waitpid(copy_, &status, 0) < 0 && errno == EINTR) {
    }
    // Reset so that a second call answers success instead of waiting on a reaped pid.
    copy_ = -1;
    // A normal exit passes its code through, e.g. exit(3) gives 3; a copy ended by a signal counts
    // as kSetupExitFailed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSetupExitFailed;
}

void HeadlessUninstallMachine::InitSystemFolders(SetupContext& ctx) { InitKnownFolders(ctx.Folders, ctx.Names); }

void HeadlessUninstallMachine::RemoveStateFolders() {
    // The setup folder is tried first and its parent only when that removal succeeded, since a
    // remaining child keeps the parent non-empty anyway.
    const fs::path setup = platform::systemPath(kSetupStateFolder);
    // Each only when empty: one that holds anything stays.
    if (RemoveEmptyFolder(setup.string())) (void)RemoveEmptyFolder(setup.parent_path().string());
}

void HeadlessUninstallMachine::NoteWorkFolders(MadeWorkFolders& folders) { folders.Note(); }
void HeadlessUninstallMachine::RemoveWorkFolders(MadeWorkFolders& folders) { folders.Remove(); }

void HeadlessUninstallMachine::KillGuiProcessTree(const SetupContext& ctx) {
    ::KillGuiProcessTree(ctx.Host(), ctx.Folders);
}
void HeadlessUninstallMachine::DeleteShortcuts(const SetupContext& ctx) { ::DeleteShortcuts(ctx.Folders); }
int HeadlessUninstallMachine::RemoveRecorderFiles() { return ::RemoveRecorderFiles(); }
void HeadlessUninstallMachine::DeleteProductRegistry() { ::DeleteProductRegistry(Registry()); }

// Only the status signal of the context is handed on, so the routine can report its progress to
// the page.
void HeadlessUninstallMachine::DeleteFolderTree(SetupContext& ctx, const std::string& folder, bool fromRegistry) {
    ::DeleteFolderTree(ctx.Signals.Status, folder, fromRegistry);
}

bool HeadlessUninstallMachine::RemoveUserDataFolders(const std::vector<std::string>& keep) {
    return ::RemoveUserDataFolders(keep);
}

void HeadlessUninstallMachine::RemoveProductState(const SetupContext& ctx) {
    ::RemoveProductState(ctx.Host(), ctx.Folders);
}
