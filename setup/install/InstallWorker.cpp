#include "setup/install/InstallWorker.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/FileIo.h"
#include "platform/ProductGroup.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/install/InstallHost.h"
#include "setup/install/SetupResources.h"

namespace fs = std::filesystem;

InstallRun::InstallRun(SetupContext& context, InstallHost& host) : context_(context), host_(host) {}

InstallRun::~InstallRun() {
    if (worker_.joinable()) worker_.join();
}

// The first reason of a run counts; the undo's texts come after it.
void InstallRun::recordFailure(const std::string& why) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (failure_.empty()) failure_ = why;
}

std::string InstallRun::kindAt(std::uintptr_t kind) const {
    return "error kind " + std::to_string(kind) + " at \"" + context_.Signals.Status.Status() + "\"";
}

// Sets a row of the step table.
void InstallRun::row(int progress, const char* text) {
    row_ = progress;
    context_.Signals.Status.Set(progress, text);
}

// Looked at between the rows. A step may show a progress below its row's
// (the registry step shows 64 in row 66); a stop leaves the row's value, so
// the cancel's undo sees that the row's step has started.
bool InstallRun::stopped() {
    if (!stop_.load()) return false;
    InstallStatus& status = context_.Signals.Status;
    if (status.Progress() < row_.load()) status.Set(row_.load(), status.Status());
    return true;
}

bool InstallRun::stopAll() { return host_.StopAllProcesses(context_); }
bool InstallRun::ensureRuntime(const PageMessageSender& page) { return host_.EnsureRuntime(context_, page); }
bool InstallRun::backup() { return host_.BackupInstallFolder(context_); }
bool InstallRun::extract() { return host_.ExtractPayload(context_); }
bool InstallRun::copyPayloadStep() { return host_.CopyPayload(*this); }
// A fresh install notes first what of the applications folder is there.
bool InstallRun::shortcuts() {
    if (!context_.Choices.IsUpgrade) NoteMenuBefore(context_.Host().Registry(), context_.Made.Record);
    return host_.CreateShortcuts(context_);
}
// The uninstall entry, and with a fresh install the record of what it made
// (the folder for the install folder, keys, folders), which the uninstaller
// removes again when empty.
bool InstallRun::registry() {
    if (!context_.Choices.IsUpgrade) NoteStoreBefore(context_.Host().Registry(), context_.Made.Record);
    if (!host_.WriteUninstallRegistry(context_)) return false;
    if (context_.Choices.IsUpgrade) return true;
    // Without the record the uninstaller would leave what this run made.
    if (!context_.Made.FolderTop.empty() &&
        !RecordProductState(context_.Host().Registry(), kCreatedFolderValue, context_.Made.FolderTop)) {
        std::fprintf(stderr, "Install: the folder it made cannot be recorded\n");
        return false;
    }
    if (!RecordMade(context_.Host().Registry(), context_.Made.Record)) {
        std::fprintf(stderr, "Install: what it made cannot be recorded\n");
        return false;
    }
    return true;
}
bool InstallRun::registerService() { return host_.RegisterInstalledService(context_); }

// The install folder came from the uninstall entry on an upgrade: the
// guarded delete then also wants the product's uninstaller in it. A fresh
// install's folders above it that this run made go with it.
void InstallRun::deleteInstallFolder() {
    SetupContext& ctx = context_;
    DeleteFolderTree(ctx.Signals.Status, ctx.Folders.InstallFolder, ctx.Choices.IsUpgrade);
    if (!ctx.Choices.IsUpgrade && !ctx.Made.FolderTop.empty())
        RemoveEmptyFoldersUpTo(fs::path(ctx.Folders.InstallFolder).parent_path().string(), ctx.Made.FolderTop);
}

// A fresh install undone leaves nothing else this run made on the machine:
// the product group or the memberships it added, the product's key, and the
// keys and folders it made, where they are empty.
void InstallRun::undoFreshState() {
    if (context_.Choices.IsUpgrade) return;
    MadeRecord& made = context_.Made.Record;
    const std::string kept = TakeBackGroup(context_.Made.Group, made);
    if (!kept.empty()) std::fprintf(stderr, "Install: %s\n", kept.c_str());
    context_.Made.Group.clear();
    DeleteProductStateKey(context_.Host().Registry());
    RemoveMadeKeys(context_.Host().Registry(), made);
    RemoveMadeMenuCache(context_.Host().Registry(), made);
    made = {};
}

// An upgrade that ends without the new installation leaves the old one as it
// was, its service included (StopAllProcesses deleted it). Not after a
// failed restore: the folder is then incomplete.
void InstallRun::restartOldService() {
    if (!context_.Choices.IsUpgrade || restoreFailed_.load()) return;
    if (!registerService()) std::fprintf(stderr, "Install: the installed version's service cannot be started again\n");
}

void InstallRun::stopNewService() {
    if (!StopAndDeleteVpnService(context_.Host(), context_.Folders))
        std::fprintf(stderr, "Install: the new service cannot be stopped and deleted\n");
}

void InstallRun::restoreUninstallEntry() {
    if (!RestoreUninstallRegistry(context_.Host().Registry(), context_.Folders, context_.Choices, context_.Signals.Status))
        std::fprintf(stderr, "Install: the installed version's uninstall entry cannot be written again\n");
}

int InstallRun::AskCancel(CInstallProgressDlg& page) { return host_.AskCancel(page); }

void InstallRun::RequestStop() {
    stop_.store(true);
    context_.Signals.CommandStop.raise();
}

// A failed restore leaves the snapshot as the only whole copy of the old files.
InstallEnd InstallRun::WaitForEnd() {
    Wait();
    return {LastOutcome(), LastFailure(), !RestoreFailed()};
}

std::string InstallRun::LastFailure() const {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void InstallRun::RecordCancelled() {
    InstallOutcome none = InstallOutcome::None;
    outcome_.compare_exchange_strong(none, InstallOutcome::Cancelled);
}

// The end is recorded before the page hears of it, and only when no cancel
// came first.
void InstallRun::send(const PageMessageSender& page, unsigned message, std::uintptr_t wParam) {
    if (message == WM_INSTALL_FINISHED) {
        InstallOutcome none = InstallOutcome::None;
        outcome_.compare_exchange_strong(none, wParam == 1 ? InstallOutcome::Succeeded : InstallOutcome::Failed);
    }
    if (page) page(message, wParam, 0);
}

// A failed step: its kind to the page, then the undo and the end, unless the
// page cancelled meanwhile and undoes it itself.
void InstallRun::failStep(const PageMessageSender& page, int kind) {
    recordFailure(kindAt(static_cast<std::uintptr_t>(kind)));
    send(page, WM_INSTALL_ERROR, static_cast<std::uintptr_t>(kind));
    if (stopped()) return;
    RollbackByErrorKind(kind);
    send(page, WM_INSTALL_FINISHED, 0);
}

// A new run's state, then the running programs closed.
bool InstallRun::beginRun() {
    restoreFailed_ = false;
    outcome_ = InstallOutcome::None;
    context_.Made.Record = {};
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        failure_.clear();
    }
    row_ = 0;
    row(0, "Start to install");
    if (stopped()) return false;
    row(5, "Close related programs.");
    stopAll();
    return !stopped();
}

// The runtime step sends its kind first and sets its text after.
bool InstallRun::runtimeStep(const PageMessageSender& page) {
    std::uintptr_t runtimeKind = 0;
    const PageMessageSender runtimePage = [&](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
        if (message == WM_INSTALL_ERROR && runtimeKind == 0) runtimeKind = wParam;
        return page ? page(message, wParam, lParam) : 0;
    };
    if (ensureRuntime(runtimePage)) return !stopped();
    if (stopped()) return false;
    recordFailure(runtimeKind ? kindAt(runtimeKind) : "the runtime step failed");
    // The folder of a fresh install holds only the language file; an
    // upgrade's still holds the old installation.
    if (!context_.Choices.IsUpgrade) deleteInstallFolder();
    undoFreshState();
    restartOldService();
    context_.Signals.Status.Set(100, kInstallFailedText);
    send(page, WM_INSTALL_FINISHED, 0);
    return false;
}

// An upgrade first copies the installed files aside.
bool InstallRun::backupStep(const PageMessageSender& page) {
    if (context_.Choices.IsUpgrade && !backup()) {
        if (stopped()) return false;
        recordFailure("the installed files could not be copied aside");
        restartOldService();
        context_.Signals.Status.Set(0, kRollbackCompleteText);
        send(page, WM_INSTALL_FINISHED, 0);
        return false;
    }
    return !stopped();
}

// The rows of the step table from the extraction to the end.
void InstallRun::installSteps(const PageMessageSender& page) {
    row(12, "Installing...");
    if (!extract()) return failStep(page, kErrorDecompress);
    if (stopped()) return;
    row(17, "Installing...");
    InitProductNames(context_.Names);
    if (stopped()) return;
    row(22, "Installing...");
    if (stopped()) return;
    row(23, "Install Quon");
    if (!copyPayloadStep()) return failStep(page, kErrorCopy);
    if (stopped()) return;
    row(40, "Quon installed.");
    if (stopped()) return;
    row(55, "Creating shortcut");
    if (!shortcuts()) return failStep(page, kErrorShortcut);
    if (stopped()) return;
    row(65, "Shortcut created.");
    if (stopped()) return;
    row(66, "Write registry information");
    if (!registry()) return failStep(page, kErrorRegistry);
    if (stopped()) return;
    row(70, "Write registry information.");
    if (stopped()) return;
    row(80, "Installing VPN Service......");
    // A service that does not run and answer is a failed installation: kind
    // 3, and everything is undone as after a failed registry step.
    if (!registerService()) return failStep(page, kErrorService);
    if (stopped()) return;
    row(95, "Delete temporary files");
    if (!DeleteTempFolder(context_.Folders))
        std::fprintf(stderr, "Install: the working folder \"%s\" cannot be deleted\n",
                     context_.Folders.TempReleaseFolder.c_str());
    if (stopped()) return;
    row(98, "Delete temporary files.");
    if (stopped()) return;
    context_.Signals.Status.Set(100, kInstallCompleteText);
    send(page, WM_INSTALL_FINISHED, 1);
}

int InstallRun::ThreadProc(const PageMessageSender& page) {
    if (beginRun() && runtimeStep(page) && backupStep(page)) installSteps(page);
    return 1;
}

void InstallRun::Start(PageMessageSender page, std::function<void()> ended) {
    Wait();  // a finished earlier run's
    stop_ = false;
    context_.Signals.CommandStop.reset();
    outcome_ = InstallOutcome::None;
    running_ = true;
    worker_ = std::thread([this, page = std::move(page), ended = std::move(ended)] {
        ThreadProc(page);
        running_ = false;
        if (ended) ended();
    });
}

void InstallRun::Wait() {
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool BackupInstallFolder(const RunFolders& folders) {
    return CopyFolderShell(folders.InstallFolder + "/*", folders.SnapshotFolder);
}

bool InstallRun::CopyPayload() {
    SetupContext& ctx = context_;
    std::error_code ec;
    if (!fs::is_directory(ctx.Folders.InstallFolder, ec)) {
        const std::string top = FirstMissingLevel(ctx.Folders.InstallFolder);
        if (!CreateFolderShell(ctx.Folders.InstallFolder)) return false;
        if (!ctx.Choices.IsUpgrade && ctx.Made.FolderTop.empty()) ctx.Made.FolderTop = top;
    }
    if (ctx.Folders.TempReleaseFolder.empty()) return false;
    if (!CopyFolderShell(ctx.Folders.TempReleaseFolder + "/SetupFiles/App/*", ctx.Folders.InstallFolder)) return false;
    // The service falls back to this pair when it cannot make its own; one
    // shipped in the payload would be the same key on every machine.
    const fs::path backupFolder = fs::path(ctx.Folders.InstallFolder) / "backup";
    if (!platform::makeFolders(backupFolder)) return false;
    if (!host_.MakeBackupCertificate(backupFolder / "QuonService.crt", backupFolder / "QuonService.key")) return false;
    ctx.Signals.Status.Set(23, "Installing...");
    if (!CopyFolderShell(ctx.Folders.TempReleaseFolder + "/SetupFiles/Uninst/*", ctx.Folders.InstallFolder)) return false;
    ctx.Signals.Status.Set(25, "Installing...");
    return true;
}

bool InstallRun::RestoreInstallFolder() {
    const SetupContext& ctx = context_;
    const bool restored = !ctx.Folders.SnapshotFolder.empty() && CopyFolderShell(ctx.Folders.SnapshotFolder + "/*", ctx.Folders.InstallFolder);
    if (!restored) restoreFailed_ = true;
    return restored;
}

bool RegisterInstalledService(SetupContext& ctx) {
    const fs::path program = fs::path(ctx.Folders.InstallFolder) / kServiceProgramName;
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return RegisterVpnService(ctx, program.string());
}

bool InstallRun::RollbackByErrorKind(int kind) {
    const bool upgrade = context_.Choices.IsUpgrade;
    const int first = kind == kErrorRegistry || kind == kErrorService ? 1
                      : kind == kErrorShortcut                        ? 2
                      : kind == kErrorCopy                            ? 3
                                                                      : 4;
    // The new service runs from the folder about to go.
    if (kind == kErrorService) stopNewService();
    if (first <= 1) {
        context_.Signals.Status.Set(66, "Failed to install. Rolling back: Deleting registry information\u2026");
        DeleteProductRegistry(context_.Host().Registry());
        if (upgrade) restoreUninstallEntry();
    }
    if (first <= 2) {
        context_.Signals.Status.Set(55, "Failed to install. Rolling back: Deleting shortcut\u2026");
        if (!upgrade) DeleteShortcuts(context_.Folders);
    }
    if (first <= 3) {
        context_.Signals.Status.Set(23, "Failed to install. Rolling back: Deleting installation folder\u2026");
        deleteInstallFolder();
        // A failure is remembered (RestoreFailed) and keeps the snapshot.
        if (upgrade) (void)RestoreInstallFolder();
    }
    undoFreshState();
    restartOldService();
    context_.Signals.Status.Set(0, kRollbackCompleteText);
    return true;
}

bool InstallRun::RollbackByProgress() {
    const bool upgrade = context_.Choices.IsUpgrade;
    const int reached = context_.Signals.Status.Progress();
    // The new service runs from the folder about to go.
    if (reached >= 80) stopNewService();
    if (reached >= 66) {
        DeleteProductRegistry(context_.Host().Registry());
        if (upgrade) restoreUninstallEntry();
    }
    if (reached >= 55 && !upgrade) DeleteShortcuts(context_.Folders);
    if (reached >= 23) {
        deleteInstallFolder();
        // A failure is remembered (RestoreFailed) and keeps the snapshot.
        if (upgrade) (void)RestoreInstallFolder();
    } else if (!upgrade) {
        deleteInstallFolder();
    }
    undoFreshState();
    restartOldService();
    context_.Signals.Status.Set(0, "");
    return true;
}
