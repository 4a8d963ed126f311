#pragma once
// The install worker and its rollback.
//
// InstallRun::ThreadProc runs on the worker thread that the progress page starts:
// it ends the product's processes and service, makes sure the web view
// runtime is there, saves the old installation on an upgrade, unpacks and
// copies the payload, creates the shortcuts and the registry entries,
// registers and starts the service and deletes the temporary files. It
// publishes progress and text in its context's InstallStatus and tells
// the page about an error (WM_INSTALL_ERROR, wParam = kind) and about its end
// (WM_INSTALL_FINISHED, wParam 1 or 0) through `page`, which waits until the
// page has handled the message.
//
// A failed step is undone by its kind, on the worker thread. A cancel is the
// page's: RequestStop, then the page waits for the worker (serving its
// messages meanwhile) and runs RollbackByProgress on its own thread. The
// worker looks at the request between its steps and after each message,
// and returns at once, sending nothing more, when it is set.
//
//   run.Start(sender, wake);            // page opens
//   ...                                 // page serves 5160/5161
//   run.RequestStop(); while (run.Running()) serve(); run.Wait();
//   run.RollbackByProgress();
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "setup/common/SetupContext.h"
#include "setup/install/DesktopRuntimePackages.h"

class InstallHost;
class CInstallProgressDlg;

inline constexpr unsigned WM_INSTALL_ERROR = kInstallErrorMessage;  // 5160
inline constexpr unsigned WM_INSTALL_FINISHED = 5161;

// Error kinds of WM_INSTALL_ERROR; 6 to 8 are the runtime's (DesktopRuntimePackages.h).
inline constexpr int kErrorDecompress = 1;
inline constexpr int kErrorCopy = 2;
inline constexpr int kErrorService = 3;
inline constexpr int kErrorRegistry = 4;
inline constexpr int kErrorShortcut = 5;

inline constexpr const char* kInstallFailedText = "Install falied";
inline constexpr const char* kInstallCompleteText = "Installation complete.";
inline constexpr const char* kRollbackCompleteText = "Failed to install. Rollback complete.";

// How the last installation of a run ended: the worker's end message
// (success or failure), or a confirmed cancel before it; None while none has
// ended (a page closed without any is not a success).
enum class InstallOutcome { None, Succeeded, Failed, Cancelled };

// How the progress page's installation ended.
struct InstallEnd {
    InstallOutcome outcome = InstallOutcome::None;
    // Why it failed, when it did (InstallRun::LastFailure).
    std::string failure;
    // After an upgrade: false when a restore of the old files failed, so the
    // snapshot is the only copy left.
    bool snapshotMayBeDeleted = true;
};

// What the progress page drives: the installation run of this process
// (InstallRun) or the worker's, reached through its messages.
class ProgressRun {
public:
    virtual ~ProgressRun() = default;
    virtual SetupContext& Context() = 0;
    // Starts the run; `page` hears of an error and of the end, `ended` runs
    // once Running has turned false.
    virtual void Start(PageMessageSender page, std::function<void()> ended) = 0;
    [[nodiscard]] virtual bool Running() const = 0;
    virtual void Wait() = 0;
    // A confirmed cancel; the run stops (a package step that changes the
    // system first ends) and Running turns false.
    virtual void RequestStop() = 0;
    // The undo of a cancel by the progress reached.
    virtual bool RollbackByProgress() = 0;
    virtual void RecordCancelled() = 0;
    // The cancel question over `page`; IDOK to cancel.
    [[nodiscard]] virtual int AskCancel(CInstallProgressDlg& page) = 0;
};

// One installation run: the context it installs by, the host whose steps it
// runs, the worker thread, its stop flag and how it ended. The installer's
// program object owns one; the progress page and tests are handed it.
class InstallRun : public ProgressRun {
public:
    InstallRun(SetupContext& context, InstallHost& host);
    // Joins a worker still running.
    ~InstallRun() override;
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;

    SetupContext& Context() override { return context_; }
    InstallHost& Host() { return host_; }

    InstallOutcome LastOutcome() const { return outcome_.load(); }
    // Why the last installation failed, in a line for standard error: the
    // error kind and the step or the runtime step's own text; empty when it
    // did not.
    std::string LastFailure() const;
    // The page records a confirmed cancel that came before the worker's end.
    void RecordCancelled() override;
    // The host's cancel question.
    [[nodiscard]] int AskCancel(CInstallProgressDlg& page) override;

    // The worker thread's body (see above). Answers 1.
    int ThreadProc(const PageMessageSender& page);
    // Clears the stop request and starts ThreadProc on the run's worker
    // thread, after waiting for an earlier worker. `ended` runs on the worker
    // as its very last action, after Running turned false.
    void Start(PageMessageSender page, std::function<void()> ended = {}) override;
    // True from Start until the worker has sent its last message.
    [[nodiscard]] bool Running() const override { return running_.load(); }
    // Joins the worker, if one was started. Only once Running is false may a
    // thread that serves the page's messages call it.
    void Wait() override;
    // Waits for the worker and answers how the last installation ended.
    [[nodiscard]] InstallEnd WaitForEnd();
    [[nodiscard]] bool HasWorker() const { return worker_.joinable(); }

    // A confirmed cancel: the worker stops at its next look, and a package
    // command that runs now ends at once (the context's CommandStop).
    void RequestStop() override;
    [[nodiscard]] bool StopRequested() const { return stop_.load(); }

    // Creates InstallFolder when missing, copies "SetupFiles/App" of the
    // release folder into it, writes a new backup certificate pair made on
    // this machine ("backup/QuonService.crt", "backup/QuonService.key" with
    // mode 0600), then copies "SetupFiles/Uninst"; false at the first failure.
    [[nodiscard]] bool CopyPayload();
    // Copies the snapshot back over InstallFolder, in this process. True when
    // every file came back; a failure is remembered (RestoreFailed) and the
    // snapshot must then be kept.
    bool RestoreInstallFolder();
    // True when the last restore of this run failed.
    [[nodiscard]] bool RestoreFailed() const { return restoreFailed_.load(); }

    // Undoes a failed step by its kind (registry from 4, shortcuts from 5,
    // folder from 2; for 3, a service that did not start or answer, the
    // service is deleted first and everything from the registry on is undone;
    // nothing else for other kinds), ending with progress 0 and the
    // rollback-complete text. On an upgrade the old installation's folder and
    // uninstall entry come back and its service is registered again.
    bool RollbackByErrorKind(int kind);
    // Undoes a cancelled installation by the progress it had reached
    // (registry from 66, shortcuts from 55, folder from 23; from 80 the new
    // service is deleted first), then progress 0 and an empty text. On an
    // upgrade the old installation comes back as above.
    bool RollbackByProgress() override;

private:
    void recordFailure(const std::string& why);
    std::string kindAt(std::uintptr_t kind) const;
    void row(int progress, const char* text);
    [[nodiscard]] bool stopped();
    void send(const PageMessageSender& page, unsigned message, std::uintptr_t wParam);
    void failStep(const PageMessageSender& page, int kind);
    // The phases of ThreadProc; each but the last answers whether the run
    // goes on.
    [[nodiscard]] bool beginRun();
    [[nodiscard]] bool runtimeStep(const PageMessageSender& page);
    [[nodiscard]] bool backupStep(const PageMessageSender& page);
    void installSteps(const PageMessageSender& page);
    bool stopAll();
    [[nodiscard]] bool ensureRuntime(const PageMessageSender& page);
    [[nodiscard]] bool backup();
    [[nodiscard]] bool extract();
    [[nodiscard]] bool copyPayloadStep();
    [[nodiscard]] bool shortcuts();
    [[nodiscard]] bool registry();
    [[nodiscard]] bool registerService();
    void deleteInstallFolder();
    void undoFreshState();
    void restartOldService();
    void stopNewService();
    void restoreUninstallEntry();

    SetupContext& context_;
    InstallHost& host_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> restoreFailed_{false};
    std::atomic<InstallOutcome> outcome_{InstallOutcome::None};
    std::atomic<int> row_{0};
    mutable std::mutex failureMutex_;
    std::string failure_;
};

// The whole old installation copied into SnapshotFolder; true when the copy
// succeeded.
[[nodiscard]] bool BackupInstallFolder(const RunFolders& folders);
// Registers and starts the service of InstallFolder's "QuonService"; false
// when the program is missing or the service cannot be registered or started.
[[nodiscard]] bool RegisterInstalledService(SetupContext& ctx);

