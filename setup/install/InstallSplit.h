#pragma once
// The installer split in two processes: its pages run as the user who
// started it, the run flow and the installation as a root worker without a
// display (SetupProtocol.h). The worker runs CInstallApp with pages that are
// questions to the pages' process (WorkerInstallPages) on a machine whose
// display, language and user's programs are the pages' (WorkerInstallMachine);
// the pages' process shows what the worker asks for and answers it
// (RunInstallPages).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "setup/skin/PageResults.h"
#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "setup/install/InstallApp.h"
#include "setup/install/InstallHost.h"

// The worker's machine: the real one, but the display, the language and
// the programs started as the user belong to the pages.
class WorkerInstallMachine : public HeadlessInstallMachine {
public:
    WorkerInstallMachine(SetupChannel& channel, const PagesHello& hello) : channel_(channel), hello_(hello) {}
    // Another start brings the pages forward.
    InstallerInstance CheckSingleInstance() override;
    [[nodiscard]] bool CanShowPages() override { return true; }
    int DesktopDpi() override { return hello_.dpi; }
    // The pages' texts are the pages' own; their questions are asked there.
    void SetUiLanguage(int) override {}
    void ShowCheckMessage(CMainDlg&, int) override {}
    std::string ChooseFolder(CArdDialogBase&, unsigned, const std::string&) override { return {}; }
    [[nodiscard]] int AskCancel(CInstallProgressDlg&) override { return IDCANCEL; }
    // The first pass's language is the one the pages found.
    [[nodiscard]] std::optional<std::string> ReadLanguageIni() override;
    std::string UserLocale() override { return {}; }
    // An error of the extraction library: a line on standard error.
    void MessageBox(const SetupContext& ctx, const std::string& text) override { MachineHost::MessageBox(ctx, text); }
    // Done by the pages, as the user.
    void WriteAutoUpgradeSetting(const SetupContext& ctx) override;
    void LaunchGui(const SetupContext& ctx) override;

private:
    SetupChannel& channel_;
    PagesHello hello_;
    InstallerInstanceHold instance_;
};

// The worker's pages: each a question to the pages' process. A message out
// of order, malformed or too long ends the run as a failure (Fault); the
// pages' end or their "cancel" is a cancel.
class WorkerInstallPages : public InstallFlowPages {
public:
    WorkerInstallPages(SetupChannel& channel, InstallRun& run) : channel_(channel), run_(run) {}
    int Message(int type, int stringId, int dpi) override;
    [[nodiscard]] int Upgrade(int dpi) override;
    int FontWait(int dpi, const FontInstaller& fonts) override;
    [[nodiscard]] int InstallPage(int dpi, CInstallApp& app) override;
    InstallEnd Progress(int dpi) override;

    // Why the pages' messages were refused; empty when they were not.
    const std::string& Fault() const { return fault_; }
    // Sends the worker's outcome, its last message.
    void SendEnd(int exitCode, const std::string& reason);

private:
    // The next message; false after a fault or the pages' end or cancel (`gone_`).
    [[nodiscard]] bool receive(SetupMessage& m);
    void refuse(const std::string& why);
    [[nodiscard]] int pageResult(int fallback);
    [[nodiscard]] int takeFolder(CInstallApp& app, const SetupMessage& m);
    void forwardFinishing(bool& shown);
    // How the watch of a running installation ended: the run's end, the
    // page closed after it, or a stop (a cancel, the pages' end, a fault).
    enum class Watch { Ended, Closed, Stop };
    [[nodiscard]] Watch watchRun(bool& finishing);
    void stopRun();
    [[nodiscard]] bool afterEnd(const SetupMessage& m);
    void awaitClose();

    SetupChannel& channel_;
    InstallRun& run_;
    std::string fault_;
    bool gone_ = false;
    std::mutex endMutex_;
    std::condition_variable endChanged_;
};

// The worker's whole run: greeting, CInstallApp with the pages above, the
// outcome sent. Answers the exit code. `commandLine` without the worker
// argument.
int RunInstallWorker(const std::vector<std::string>& commandLine, std::shared_ptr<const ResourceModule> resources,
                     int inFd = 0, int outFd = 1);

// How the pages' program was started: by Install, which hands it its own
// path (the worker's program), the privacy page it released for the
// agreement page and, when it runs the worker itself (root on a user's
// behalf), the pipes to it (pid -1).
struct PagesStart {
    std::string installer;
    std::string privacyPage;
    std::optional<WorkerProcess> worker;
};
inline constexpr const char* kInstallerOption = "--quon-installer=";
// The pages' program in Install's payload.
inline constexpr uint16_t kInstallPagesId = 139;
inline constexpr const char* kPrivacyOption = "--quon-privacy=";
inline constexpr const char* kWorkerFdsOption = "--quon-worker-fds=";

// The pages' process: starts the worker (WorkerCommand) unless it runs
// already, greets it, shows the pages it asks for and answers the exit code
// it ends with.
int RunInstallPages(const std::vector<std::string>& commandLine, const PagesStart& start);
