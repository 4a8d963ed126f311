#pragma once
// The uninstaller split in two processes, as the installer (InstallSplit.h):
// its pages run as the user who started Uninst; the worker, started through
// pkexec, moves itself out of the install folder (its relocated copy keeps
// the channel) and runs CUninstallApp with pages that are questions to the
// pages' process.
#include <optional>
#include <string>
#include <vector>

#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "setup/uninstall/UninstallApp.h"
#include "setup/uninstall/UninstallHost.h"

// The relocated copy is handed the pages' greeting with this option.
inline constexpr const char* kHelloOption = "--quon-hello=";
std::string HelloOption(const PagesHello& hello);
[[nodiscard]] std::optional<PagesHello> HelloFromOption(const std::string& option);

// The worker's machine: the display and the language are the pages'; its
// relocated copy keeps the worker's standard handles.
class WorkerUninstallMachine : public HeadlessUninstallMachine {
public:
    explicit WorkerUninstallMachine(const PagesHello& hello) : hello_(hello) {}
    [[nodiscard]] bool Relocate() override;
    [[nodiscard]] bool CanShowPages() override { return true; }
    int DesktopDpi() override { return hello_.dpi; }
    // The pages' texts are the pages' own.
    void SetUiLanguage(int) override {}
    [[nodiscard]] std::optional<std::string> ReadLanguageIni() override;
    std::string UserLocale() override { return {}; }
    // This worker handed the run to its relocated copy.
    [[nodiscard]] bool Relocated() const { return relocated_; }

private:
    PagesHello hello_;
    bool relocated_ = false;
};

// The worker's pages: questions to the pages' process. The pages' end is a
// cancel before the removal; a message out of order ends the run.
class WorkerUninstallPages : public UninstallFlowPages {
public:
    WorkerUninstallPages(SetupChannel& channel, UninstallRun& run) : channel_(channel), run_(run) {}
    int Message(int type, int stringId, int dpi) override;
    void MessageBox(const std::string& text) override;
    [[nodiscard]] int Enquire(int dpi) override;
    [[nodiscard]] bool Progress(int dpi) override;
    const std::string& Fault() const { return fault_; }

private:
    [[nodiscard]] int ask(const std::string& name, std::vector<std::string> words);

    SetupChannel& channel_;
    UninstallRun& run_;
    std::string fault_;
    bool gone_ = false;
};

// The worker's whole run (`commandLine` without the worker argument).
int RunUninstallWorker(std::vector<std::string> commandLine, int inFd = 0, int outFd = 1);
// The pages' program beside Uninst, and what Uninst hands it: its own path
// (the worker's program) and, when it runs the worker itself, the pipes.
inline constexpr const char* kUninstallPagesName = "UninstPages";
inline constexpr const char* kUninstallerOption = "--quon-uninstaller=";
inline constexpr const char* kUninstallWorkerFdsOption = "--quon-worker-fds=";

// The pages' process: starts the worker (`uninstaller` through pkexec)
// unless `worker` runs already, shows what it asks for, answers its exit code.
int RunUninstallPages(const std::string& uninstaller, std::optional<WorkerProcess> worker = std::nullopt);
