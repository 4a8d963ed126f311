#include "setup/install/InstallWorker.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/ServerCertificate.h"
#include "platform/FileIo.h"
#include "platform/ProductGroup.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/install/SetupCommands.h"
#include "setup/install/SetupResources.h"

namespace fs = std::filesystem;

namespace {

InstallSteps g_steps;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
std::atomic<bool> g_restoreFailed{false};
std::atomic<InstallOutcome> g_outcome{InstallOutcome::None};

std::atomic<int> g_row{0};

std::mutex g_failureMutex;
std::string g_failure;

// The first reason of a run counts; the undo's texts come after it.
void recordFailure(const std::string& why) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (g_failure.empty()) g_failure = why;
}
void clearFailure() {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_failure.clear();
}
std::string kindAt(std::uintptr_t kind) {
    return "error kind " + std::to_string(kind) + " at \"" + TheSetupContext().Status.Status() + "\"";
}

// Sets a row of the step table.
void row(int progress, const char* text) {
    g_row = progress;
    SetInstallProgress(progress, text);
}

// Looked at between the rows. A step may show a progress below its row's
// (the registry step shows 64 in row 66); a stop leaves the row's value, so
// the cancel's undo sees that the row's step has started.
bool stopped() {
    if (g_steps.atStopCheck) g_steps.atStopCheck(TheSetupContext().Status.Progress());
    if (!g_stop.load()) return false;
    InstallStatus& status = TheSetupContext().Status;
    if (status.Progress() < g_row.load()) status.Set(g_row.load(), status.Status());
    return true;
}

bool stopAll() { return g_steps.stopAllProcesses ? g_steps.stopAllProcesses() : StopAllProcesses(); }
bool ensureRuntime(const PageMessageSender& page) {
    return g_steps.ensureRuntime ? g_steps.ensureRuntime(page) : EnsureWebView2Runtime(page);
}
bool backup() { return g_steps.backupInstallFolder ? g_steps.backupInstallFolder() : BackupInstallFolder(); }
bool extract() { return g_steps.extractPayload ? g_steps.extractPayload() : ExtractPayload(); }
bool copyPayload() { return g_steps.copyPayload ? g_steps.copyPayload() : CopyPayload(); }
bool shortcuts() { return g_steps.createShortcuts ? g_steps.createShortcuts() : CreateShortcuts(); }
// The uninstall entry, and with a fresh install the folder it made for the
// install folder, which the uninstaller removes again when empty.
bool registry() {
    if (!(g_steps.writeRegistry ? g_steps.writeRegistry() : WriteUninstallRegistry())) return false;
    const SetupContext& ctx = TheSetupContext();
    if (!ctx.IsUpgrade && !ctx.CreatedFolderTop.empty()) RecordProductState(kCreatedFolderValue, ctx.CreatedFolderTop);
    return true;
}
bool registerService() { return g_steps.registerService ? g_steps.registerService() : RegisterInstalledService(); }

bool makeBackupCertificate(const fs::path& crt, const fs::path& key) {
    if (g_steps.makeBackupCertificate) return g_steps.makeBackupCertificate(crt, key);
    return generateCertificate(crt, key, CertificateParams{});
}

// The install folder came from the uninstall entry on an upgrade: the
// guarded delete then also wants the product's uninstaller in it. A fresh
// install's folders above it that this run made go with it.
void deleteInstallFolder() {
    const SetupContext& ctx = TheSetupContext();
    DeleteFolderTree(ctx.InstallFolder, ctx.IsUpgrade);
    if (!ctx.IsUpgrade && !ctx.CreatedFolderTop.empty())
        RemoveEmptyFoldersUpTo(fs::path(ctx.InstallFolder).parent_path().string(), ctx.CreatedFolderTop);
}

// A fresh install undone leaves nothing else this run made on the machine:
// the product group and the product's key.
void undoFreshState() {
    SetupContext& ctx = TheSetupContext();
    if (ctx.IsUpgrade) return;
    if (!ctx.CreatedGroup.empty()) {
        platform::deleteGroup(ctx.CreatedGroup);
        ctx.CreatedGroup.clear();
    }
    DeleteProductStateKey();
}

// An upgrade that ends without the new installation leaves the old one as it
// was, its service included (StopAllProcesses deleted it). Not after a
// failed restore: the folder is then incomplete.
void restartOldService() {
    if (!TheSetupContext().IsUpgrade || g_restoreFailed.load()) return;
    registerService();
}

}  // namespace

void SetInstallSteps(InstallSteps steps) { g_steps = std::move(steps); }

void RequestInstallStop() {
    g_stop.store(true);
    SetupCommandStop().raise();
}

InstallOutcome LastInstallOutcome() { return g_outcome.load(); }

std::string LastInstallFailure() {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    return g_failure;
}

void RecordInstallCancelled() {
    InstallOutcome none = InstallOutcome::None;
    g_outcome.compare_exchange_strong(none, InstallOutcome::Cancelled);
}
bool InstallStopRequested() { return g_stop.load(); }
bool InstallWorkerRunning() { return g_running.load(); }
bool InstallRestoreFailed() { return g_restoreFailed.load(); }

int InstallThreadProc(const PageMessageSender& page) {
    SetupContext& ctx = TheSetupContext();
    const bool upgrade = ctx.IsUpgrade;
    auto send = [&page](unsigned message, std::uintptr_t wParam) {
        // The end is recorded before the page hears of it, and only when no
        // cancel came first.
        if (message == WM_INSTALL_FINISHED) {
            InstallOutcome none = InstallOutcome::None;
            g_outcome.compare_exchange_strong(none, wParam == 1 ? InstallOutcome::Succeeded : InstallOutcome::Failed);
        }
        if (page) page(message, wParam, 0);
    };
    // A failed step: its kind to the page, then the undo and the end, unless
    // the page cancelled meanwhile and undoes it itself.
    auto fail = [&](int kind) {
        recordFailure(kindAt(static_cast<std::uintptr_t>(kind)));
        send(WM_INSTALL_ERROR, static_cast<std::uintptr_t>(kind));
        if (stopped()) return 1;
        RollbackByErrorKind(kind);
        send(WM_INSTALL_FINISHED, 0);
        return 1;
    };

    g_restoreFailed = false;
    g_outcome = InstallOutcome::None;
    clearFailure();
    g_row = 0;
    row(0, "Start to install");
    if (stopped()) return 1;
    row(5, "Close related programs.");
    stopAll();
    if (stopped()) return 1;

    // The runtime step sends its kind first and sets its text after.
    std::uintptr_t runtimeKind = 0;
    const PageMessageSender runtimePage = [&](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
        if (message == WM_INSTALL_ERROR && runtimeKind == 0) runtimeKind = wParam;
        return page ? page(message, wParam, lParam) : 0;
    };
    if (!ensureRuntime(runtimePage)) {
        if (stopped()) return 1;
        recordFailure(runtimeKind ? kindAt(runtimeKind) : "the runtime step failed");
        // The folder of a fresh install holds only the language file; an
        // upgrade's still holds the old installation.
        if (!upgrade) deleteInstallFolder();
        undoFreshState();
        restartOldService();
        SetInstallProgress(100, kInstallFailedText);
        send(WM_INSTALL_FINISHED, 0);
        return 1;
    }
    if (stopped()) return 1;
    if (upgrade && !backup()) {
        if (stopped()) return 1;
        recordFailure("the installed files could not be copied aside");
        restartOldService();
        SetInstallProgress(0, kRollbackCompleteText);
        send(WM_INSTALL_FINISHED, 0);
        return 1;
    }
    if (stopped()) return 1;

    row(12, "Installing...");
    if (!extract()) return fail(kErrorDecompress);
    if (stopped()) return 1;
    row(17, "Installing...");
    InitProductNames();
    if (stopped()) return 1;
    row(22, "Installing...");
    if (stopped()) return 1;
    row(23, "Install Quon");
    if (!copyPayload()) return fail(kErrorCopy);
    if (stopped()) return 1;
    row(40, "Quon installed.");
    if (stopped()) return 1;
    row(55, "Creating shortcut");
    if (!shortcuts()) return fail(kErrorShortcut);
    if (stopped()) return 1;
    row(65, "Shortcut created.");
    if (stopped()) return 1;
    row(66, "Write registry information");
    if (!registry()) return fail(kErrorRegistry);
    if (stopped()) return 1;
    row(70, "Write registry information.");
    if (stopped()) return 1;
    row(80, "Installing VPN Service......");
    // A service that does not run and answer is a failed installation: kind
    // 3, and everything is undone as after a failed registry step.
    if (!registerService()) return fail(kErrorService);
    if (stopped()) return 1;
    row(95, "Delete temporary files");
    DeleteTempFolder();
    if (stopped()) return 1;
    row(98, "Delete temporary files.");
    if (stopped()) return 1;
    SetInstallProgress(100, kInstallCompleteText);
    send(WM_INSTALL_FINISHED, 1);
    return 1;
}

void StartInstallWorker(PageMessageSender page, std::function<void()> ended) {
    WaitForInstallWorker();  // a finished earlier run's
    g_stop = false;
    SetupCommandStop().reset();
    g_outcome = InstallOutcome::None;
    g_running = true;
    TheSetupContext().WorkerThread = std::thread([page = std::move(page), ended = std::move(ended)] {
        InstallThreadProc(page);
        g_running = false;
        if (ended) ended();
    });
}

void WaitForInstallWorker() {
    std::thread& worker = TheSetupContext().WorkerThread;
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

bool BackupInstallFolder() {
    const SetupContext& ctx = TheSetupContext();
    return CopyFolderShell(ctx.InstallFolder + "/*", ctx.SnapshotFolder);
}

bool CopyPayload() {
    const SetupContext& ctx = TheSetupContext();
    std::error_code ec;
    if (!fs::is_directory(ctx.InstallFolder, ec)) {
        const std::string top = FirstMissingLevel(ctx.InstallFolder);
        if (!CreateFolderShell(ctx.InstallFolder)) return false;
        if (!ctx.IsUpgrade && ctx.CreatedFolderTop.empty()) TheSetupContext().CreatedFolderTop = top;
    }
    if (ctx.TempReleaseFolder.empty()) return false;
    if (!CopyFolderShell(ctx.TempReleaseFolder + "/SetupFiles/App/*", ctx.InstallFolder)) return false;
    // The service falls back to this pair when it cannot make its own; one
    // shipped in the payload would be the same key on every machine.
    const fs::path backupFolder = fs::path(ctx.InstallFolder) / "backup";
    if (!platform::makeFolders(backupFolder)) return false;
    if (!makeBackupCertificate(backupFolder / "QuonService.crt", backupFolder / "QuonService.key")) return false;
    SetInstallProgress(23, "Installing...");
    if (!CopyFolderShell(ctx.TempReleaseFolder + "/SetupFiles/Uninst/*", ctx.InstallFolder)) return false;
    SetInstallProgress(25, "Installing...");
    return true;
}

bool RestoreInstallFolder() {
    const SetupContext& ctx = TheSetupContext();
    const bool restored = !ctx.SnapshotFolder.empty() && CopyFolderShell(ctx.SnapshotFolder + "/*", ctx.InstallFolder);
    if (!restored) g_restoreFailed = true;
    return restored;
}

bool RegisterInstalledService() {
    const fs::path program = fs::path(TheSetupContext().InstallFolder) / kServiceProgramName;
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return RegisterVpnService(program.string());
}

bool RollbackByErrorKind(int kind) {
    const bool upgrade = TheSetupContext().IsUpgrade;
    const int first = kind == kErrorRegistry || kind == kErrorService ? 1
                      : kind == kErrorShortcut                        ? 2
                      : kind == kErrorCopy                            ? 3
                                                                      : 4;
    // The new service runs from the folder about to go.
    if (kind == kErrorService) StopAndDeleteVpnService();
    if (first <= 1) {
        SetInstallProgress(66, "Failed to install. Rolling back: Deleting registry information\u2026");
        DeleteProductRegistry();
        if (upgrade) RestoreUninstallRegistry();
    }
    if (first <= 2) {
        SetInstallProgress(55, "Failed to install. Rolling back: Deleting shortcut\u2026");
        if (!upgrade) DeleteShortcuts();
    }
    if (first <= 3) {
        SetInstallProgress(23, "Failed to install. Rolling back: Deleting installation folder\u2026");
        deleteInstallFolder();
        if (upgrade) RestoreInstallFolder();
    }
    undoFreshState();
    restartOldService();
    SetInstallProgress(0, kRollbackCompleteText);
    return true;
}

bool RollbackByProgress() {
    const bool upgrade = TheSetupContext().IsUpgrade;
    const int reached = TheSetupContext().Status.Progress();
    // The new service runs from the folder about to go.
    if (reached >= 80) StopAndDeleteVpnService();
    if (reached >= 66) {
        DeleteProductRegistry();
        if (upgrade) RestoreUninstallRegistry();
    }
    if (reached >= 55 && !upgrade) DeleteShortcuts();
    if (reached >= 23) {
        deleteInstallFolder();
        if (upgrade) RestoreInstallFolder();
    } else if (!upgrade) {
        deleteInstallFolder();
    }
    undoFreshState();
    restartOldService();
    SetInstallProgress(0, "");
    return true;
}
