// The pages' side of the split uninstaller (UninstallSplit.h): run as the
// user who started Uninst, on that user's display.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "setup/common/InstallFlow.h"
#include "setup/common/SetupProcesses.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"
#include "setup/uninstall/UninstallPages.h"
#include "setup/uninstall/UninstallSplit.h"

namespace fs = std::filesystem;

namespace {

void serve() { g_main_context_iteration(nullptr, TRUE); }

// The progress page's removal: the worker's, as its messages tell it.
class WorkerRemoval : public RemovalRun {
public:
    WorkerRemoval(WorkerLink& link, SetupContext& ctx) : link_(link), ctx_(ctx) {}
    SetupContext& Context() override { return ctx_; }
    void Start(std::function<void()> finished) override {
        link_.SetSink({"status", "finished", ""}, [this, finished](const SetupMessage& m) {
            if (m.name == "status") ctx_.Signals.Status.Set(static_cast<int>(*m.Number(0)), m.words[1]);
            // The worker's end, or its going away: the page shows its end.
            else if (!finished_.exchange(true) && finished) finished();
        });
    }
    void Wait() override {}

private:
    WorkerLink& link_;
    SetupContext& ctx_;
    std::atomic<bool> finished_{false};
};

bool handleMessage(WorkerLink& link, SetupContext& ctx, const PagesHello& hello, const SetupMessage& m) {
    int answer = -1;
    if (m.name == "message" || m.name == "box") {
        CMsgDlg page(ctx.Choices.IsSilent);
        page.m_dpi = m.name == "message" ? hello.dpi : 96;
        page.m_type = m.name == "message" ? static_cast<int>(*m.Number(0)) : kMessageOk;
        page.m_message = m.name == "message" ? UninstallAppStrings().Load(static_cast<int>(*m.Number(1))) : m.words[0];
        answer = page.DoModal();
    } else if (m.name == "enquire") {
        CUninstallEnquireDlg page(ctx);
        page.m_pageDpi = hello.dpi;
        answer = page.DoModal();
    } else if (m.name == "progress") {
        WorkerRemoval run(link, ctx);
        CUninstallProgressDlg page(run);
        page.m_pageDpi = hello.dpi;
        const int result = page.DoModal();
        link.SetSink({}, {});
        return link.Channel().Send("closed", {std::to_string(result), "0"}), true;
    } else {
        return m.name == "status" || m.name == "finished";  // late ones of a closed page
    }
    (void)link.Channel().Send("answer", {std::to_string(answer)});
    return true;
}

}  // namespace

namespace {

std::optional<WorkerProcess> startWorker(const std::string& uninstaller) {
    const auto argv = WorkerCommand(uninstaller, ::geteuid() == 0);
    return argv.empty() ? std::nullopt : StartWorker(argv);
}

// The pages the worker asks for until its end: its exit code as it says,
// nullopt (with `why`) when it went without one.
std::optional<int> servePages(WorkerLink& link, const PagesHello& hello, std::string& why) {
    UninstallMachine host;
    SetupContext ctx(host);
    for (;;) {
        auto m = link.Next(serve, why);
        if (!m) return std::nullopt;
        if (m->name == "end") return static_cast<int>(*m->Number(0));
        if (!handleMessage(link, ctx, hello, *m)) {
            why = "\"" + m->name + "\" out of order";
            return std::nullopt;
        }
    }
}

}  // namespace

int RunUninstallPages(const std::string& uninstaller, std::optional<WorkerProcess> worker) {
    ::signal(SIGPIPE, SIG_IGN);
    // Pages of root's own: no desktop services of root's are started for them.
    (void)PrepareElevatedEnvironment();
    if (!SkinInitGtk()) {
        std::fprintf(stderr, "Uninst: no display to show the removal pages on\n");
        return kSetupExitFailed;
    }
    if (!worker) worker = startWorker(uninstaller);
    if (!worker) {
        std::fprintf(stderr, "Uninst: its worker could not be started with administrator rights\n");
        return kSetupExitFailed;
    }
    WorkerLink link(*worker, [] { g_main_context_wakeup(nullptr); });
    const int language = FirstPassLanguage();
    const PagesHello hello{language, skin::DesktopDpi(), false};
    std::string why;
    if (!GreetWorker(link.Channel(), hello, why)) {
        const int code = link.Finish();
        std::fprintf(stderr, "Uninst: its worker did not start (%s)\n", why.c_str());
        return code != 0 ? code : kSetupExitFailed;
    }
    link.StartReading();
    skin::SetThreadUILanguage(static_cast<unsigned>(language));
    const auto said = servePages(link, hello, why);
    const int code = link.Finish();
    if (said) return worker->pid > 0 ? code : *said;
    std::fprintf(stderr, "Uninst: its worker ended without an outcome (%s)\n", why.c_str());
    return code != 0 ? code : kSetupExitFailed;
}
