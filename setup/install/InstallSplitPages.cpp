// The pages' side of the split installer (InstallSplit.h): run as the user
// who started Install, on that user's display.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/AppConfigDb.h"
#include "setup/install/InstallDlg.h"
#include "setup/install/InstallPages.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/InstallSplit.h"
#include "setup/install/SetupResources.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"

namespace fs = std::filesystem;

namespace {

void serve() { g_main_context_iteration(nullptr, TRUE); }

// The pages' machine: the install page's folder is checked and taken by the
// worker, and the fonts are installed there while the wait page shows.
class PagesInstallMachine : public InstallMachine {
public:
    explicit PagesInstallMachine(WorkerLink& link) : link_(link) {}
    int TakeInstallFolder(SetupContext&, const std::string& typed, unsigned langId) override;
    bool ReleaseFontArchive(SetupContext&, FontInstaller&) override {
        link_.AwaitSeen("waited");
        return true;
    }
    bool ExtractFontArchive(SetupContext&) override { return true; }
    bool InstallMissingFonts(SetupContext&, const FontInstaller&) override { return true; }
    // The answer to the last folder the worker was sent.
    std::optional<int> folderResult;
    std::string fault;

private:
    WorkerLink& link_;
};

// The progress page's run: the worker's, as its messages tell it.
class WorkerProgress : public ProgressRun {
public:
    WorkerProgress(WorkerLink& link, SetupContext& ctx) : link_(link), ctx_(ctx) {}
    SetupContext& Context() override { return ctx_; }
    void Start(PageMessageSender page, std::function<void()> ended) override;
    bool Running() const override { return running_.load(); }
    void Wait() override {}
    // The cancel to the worker; the page's mirror of the run's signals
    // shows why the cancel waits while a package step finishes.
    void RequestStop() override {
        ctx_.Signals.CommandStop.raise();
        (void)link_.Channel().Send("cancel");
    }
    // The worker undoes the run itself.
    bool RollbackByProgress() override { return true; }
    void RecordCancelled() override {}
    int AskCancel(CInstallProgressDlg& page) override { return page.AskCancel(); }

private:
    void take(const SetupMessage& m);

    WorkerLink& link_;
    SetupContext& ctx_;
    PageMessageSender page_;
    std::function<void()> ended_;
    std::atomic<bool> running_{false};
};

void WorkerProgress::Start(PageMessageSender page, std::function<void()> ended) {
    page_ = std::move(page);
    ended_ = std::move(ended);
    running_ = true;
    link_.SetSink({"status", "error", "finishing", "finished", "stopped", ""}, [this](const SetupMessage& m) { take(m); });
}

// On the reader thread; an empty name: the worker has gone.
void WorkerProgress::take(const SetupMessage& m) {
    if (m.name == "status") {
        ctx_.Signals.Status.Set(static_cast<int>(*m.Number(0)), m.words[1]);
    } else if (m.name == "error") {
        if (page_) page_(WM_INSTALL_ERROR, static_cast<std::uintptr_t>(*m.Number(0)), 0);
    } else if (m.name == "finishing") {
        ctx_.Signals.CommandFinishing = m.words[0] == "1";
    } else {
        if (m.name == "finished" && page_) page_(WM_INSTALL_FINISHED, m.words[0] == "1" ? 1 : 0, 0);
        if (running_.exchange(false) && ended_) ended_();
    }
}

int PagesInstallMachine::TakeInstallFolder(SetupContext& ctx, const std::string& typed, unsigned langId) {
    if (!link_.Channel().Send("folder", {typed, std::to_string(langId)})) return IDS_PATH_INCORRECT;
    std::string why;
    for (;;) {
        auto m = link_.Next(serve, why);
        if (!m) return IDS_PATH_INCORRECT;
        if (m->name != "folder-result") {
            fault = "\"" + m->name + "\" where the folder's answer was due";
            return IDS_PATH_INCORRECT;
        }
        const int result = static_cast<int>(*m->Number(0));
        if (result == 0) ctx.Folders.InstallFolder = typed;
        return result;
    }
}

// What the pages' process keeps for the pages the worker asks for.
class InstallPagesSide {
public:
    InstallPagesSide(WorkerLink& link, const std::string& privacyPage, const PagesHello& hello,
                     std::vector<EnvironmentChange> changed);
    ~InstallPagesSide();
    // Until the worker's end: its exit code as it says, nullopt when it
    // went without one. `why` for that or for a message out of order.
    std::optional<int> Run(std::string& why);

private:
    [[nodiscard]] bool handle(const SetupMessage& m);
    void installPage(const SetupMessage& m);
    void progressPage();

    WorkerLink& link_;
    PagesHello hello_;
    PagesInstallMachine host_;
    InstallProgram program_{host_};
    RealInstallPages unused_{program_.Run()};
    CInstallApp app_{unused_, program_};
    std::string privacyFolder_;
};

InstallPagesSide::InstallPagesSide(WorkerLink& link, const std::string& privacyPage, const PagesHello& hello,
                                   std::vector<EnvironmentChange> changed)
    : link_(link), hello_(hello), host_(link) {
    program_.Context().ChangedEnvironment = std::move(changed);
    program_.Context().Choices.IsSilent = hello.silent;
    // The privacy page Install released for the agreement page, in a folder
    // of its own that goes at the end.
    if (!privacyPage.empty()) {
        privacyFolder_ = fs::path(privacyPage).parent_path().string();
        program_.Context().Folders.TempReleaseFolder = privacyFolder_;
    }
}

InstallPagesSide::~InstallPagesSide() {
    std::error_code ec;
    if (!privacyFolder_.empty()) fs::remove_all(privacyFolder_, ec);
}

void InstallPagesSide::installPage(const SetupMessage& m) {
    SetupContext& ctx = program_.Context();
    ctx.Folders.InstallFolder = m.words[0];
    app_.m_langId = static_cast<int>(*m.Number(1));
    app_.m_bRestart = 0;
    ctx.Choices.AutoUpgradeChoice = m.words[2] == "1" ? 1 : 0;
    skin::SetThreadUILanguage(static_cast<unsigned>(app_.m_langId));
    CInstallDlg page(app_);
    page.m_pageDpi = hello_.dpi;
    const int result = page.DoModal();
    if (app_.m_bRestart) {
        (void)link_.Channel().Send("restart", {std::to_string(app_.m_langId)});
        return;
    }
    (void)link_.Channel().Send("closed", {std::to_string(result), ctx.Choices.AutoUpgradeChoice ? "1" : "0"});
}

void InstallPagesSide::progressPage() {
    WorkerProgress run(link_, program_.Context());
    CInstallProgressDlg page(run);
    page.m_pageDpi = hello_.dpi;
    const int result = page.DoModal();
    link_.SetSink({}, {});
    (void)link_.Channel().Send("closed", {std::to_string(result), "0"});
}

}  // namespace

namespace {

// Messages a page that has closed may still get: they change nothing.
bool lateProgressMessage(const std::string& name) {
    return name == "status" || name == "error" || name == "finishing" || name == "finished" || name == "stopped" ||
           name == "waited";
}

}  // namespace

bool InstallPagesSide::handle(const SetupMessage& m) {
    SetupContext& ctx = program_.Context();
    if (m.name == "message") {
        CMsgDlg page(ctx.Choices.IsSilent);
        page.m_dpi = hello_.dpi;
        page.m_type = static_cast<int>(*m.Number(0));
        page.m_message = InstallAppStrings().Load(static_cast<int>(*m.Number(1)));
        (void)link_.Channel().Send("answer", {std::to_string(page.DoModal())});
    } else if (m.name == "upgrade") {
        CUpgradeDlg page(ctx);
        page.m_pageDpi = hello_.dpi;
        const int result = page.DoModal();
        (void)link_.Channel().Send("closed", {std::to_string(result), ctx.Choices.AutoUpgradeChoice ? "1" : "0"});
    } else if (m.name == "wait") {
        CWaitDlg page(host_, ctx);
        page.m_dpi = hello_.dpi;
        page.m_fontInstaller.fonts = ManropeFontTable();
        page.DoModal();
    } else if (m.name == "install") {
        installPage(m);
    } else if (m.name == "progress") {
        progressPage();
    } else if (m.name == "auto-upgrade") {
        ctx.Choices.AutoUpgradeChoice = static_cast<int>(*m.Number(0));
        if (!WriteAutoUpgradeSetting(ctx.Choices))
            std::fprintf(stderr, "Install: the automatic update choice cannot be saved\n");
    } else if (m.name == "launch") {
        ctx.Folders.InstallFolder = m.words[0];
        LaunchGui(ctx.Folders, ctx.ChangedEnvironment);
    } else if (!lateProgressMessage(m.name)) {
        return false;
    }
    return host_.fault.empty();
}

std::optional<int> InstallPagesSide::Run(std::string& why) {
    for (;;) {
        auto m = link_.Next(serve, why);
        if (!m) return std::nullopt;
        if (m->name == "end") return static_cast<int>(*m->Number(0));
        if (!handle(*m)) {
            why = host_.fault.empty() ? "\"" + m->name + "\" out of order" : host_.fault;
            return std::nullopt;
        }
    }
}


namespace {

// The worker started through pkexec (or directly, for root).
std::optional<WorkerProcess> startWorker(const std::string& installer) {
    const auto argv = WorkerCommand(installer, ::geteuid() == 0);
    return argv.empty() ? std::nullopt : StartWorker(argv);
}

}  // namespace

int RunInstallPages(const std::vector<std::string>& commandLine, const PagesStart& start) {
    std::optional<WorkerProcess> worker = start.worker;
    ::signal(SIGPIPE, SIG_IGN);
    if (!worker && ActivateRunningInstaller(std::chrono::milliseconds(0))) {
        std::fprintf(stderr, "Install: another installer is already running; its pages were brought forward\n");
        return kSetupExitFailed;
    }
    // Pages of root's own: no desktop services of root's are started for them.
    std::vector<EnvironmentChange> changed = PrepareElevatedEnvironment();
    if (!SkinInitGtk()) {
        std::fprintf(stderr, "Install: no display to show the installation pages on\n");
        return kSetupExitFailed;
    }
    if (!worker) worker = startWorker(start.installer);
    if (!worker) {
        std::fprintf(stderr, "Install: its worker could not be started with administrator rights\n");
        return kSetupExitFailed;
    }
    WorkerLink link(*worker, [] { g_main_context_wakeup(nullptr); });
    link.OnRaise([] { skin::PostToUiThread(skin::BringPagesToFront); });
    const PagesHello hello{FirstPassLanguage(), skin::DesktopDpi(), CommandLineIsSilent(commandLine)};
    std::string why;
    if (!GreetWorker(link.Channel(), hello, why)) {
        const int code = link.Finish();
        std::fprintf(stderr, "Install: its worker did not start (%s)\n", why.c_str());
        return code != 0 ? code : kSetupExitFailed;
    }
    link.StartReading();
    InstallPagesSide side(link, start.privacyPage, hello, std::move(changed));
    const auto said = side.Run(why);
    const int code = link.Finish();
    if (said) return worker->pid > 0 ? code : *said;
    std::fprintf(stderr, "Install: its worker ended without an outcome (%s)\n", why.c_str());
    return code != 0 ? code : kSetupExitFailed;
}
