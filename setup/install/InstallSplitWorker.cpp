// The worker's side of the split installer (InstallSplit.h).
#include <cstdio>

#include "setup/common/InstallFlow.h"
#include "setup/install/InstallSplit.h"
#include "setup/install/InstallWorker.h"
#include "setup/skin/PageResults.h"

namespace {

// How long each wait on the channel lasts while the run is watched, so the finishing flag is
// forwarded at least this often even when the pages send nothing.
constexpr auto kLook = std::chrono::milliseconds(100);

// Formats the value as lowercase hex in a 16-byte buffer; the cast to unsigned gives a negative
// value as its two's-complement bits. For example, 1033 gives "409".
std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// A second instance's request is passed to the pages as "raise". The instance is kept in instance_
// and its state is returned.
InstallerInstance WorkerInstallMachine::CheckSingleInstance() {
    instance_ = TakeInstallerInstance([this] { (void)channel_.Send("raise"); });
    return instance_.state;
}

// The language comes from the pages' hello, given as hex text.
std::optional<std::string> WorkerInstallMachine::ReadLanguageIni() { return hex(hello_.language); }

void WorkerInstallMachine::WriteAutoUpgradeSetting(const SetupContext& ctx) {
    (void)channel_.Send("auto-upgrade", {std::to_string(ctx.Choices.AutoUpgradeChoice)});
}

// Nothing is started here: the request goes to the pages with the install folder.
void WorkerInstallMachine::LaunchGui(const SetupContext& ctx) {
    (void)channel_.Send("launch", {ctx.Folders.InstallFolder});
}

// ---- the pages as questions ----

void WorkerInstallPages::refuse(const std::string& why) {
    // Only the first fault is kept, so a later refusal never replaces the reason reported at the
    // end.
    if (fault_.empty()) fault_ = why;
}

// True only for a message other than cancel. A cancel or a closed channel sets gone_, and a
// refused message records a fault. After either, every later call returns false at once without
// reading.
bool WorkerInstallPages::receive(SetupMessage& m) {
    if (gone_ || !fault_.empty()) return false;
    std::string why;
    switch (channel_.Receive(m, why)) {
        case SetupChannel::Got::Message:
            if (m.name != "cancel") return true;
            gone_ = true;  // a cancel: the pages close
            return false;
        case SetupChannel::Got::Refused: refuse(why); return false;
        default: gone_ = true; return false;
    }
}

// After a question: the answer's result, or what stands for a cancel or a fault.
int WorkerInstallPages::pageResult(int fallback) {
    SetupMessage m;
    // A cancel or closed channel reads as IDCANCEL, while a fault reads as kArdPageNotShown, so
    // the two stay apart.
    if (!receive(m)) return fault_.empty() ? IDCANCEL : kArdPageNotShown;
    if (m.name != "answer") {
        refuse("\"" + m.name + "\" where an answer was due");
        return kArdPageNotShown;
    }
    // The answer's first number is the page's result. Without one the fallback is used, which is
    // IDCANCEL from Message.
    return static_cast<int>(m.Number(0).value_or(fallback));
}

int WorkerInstallPages::Message(int type, int stringId, int) {
    // Once the pages are gone or at fault, no question is sent.
    if (gone_ || !fault_.empty()) return fault_.empty() ? IDCANCEL : kArdPageNotShown;
    // A failed send marks the pages gone, so pageResult returns IDCANCEL without reading.
    if (!channel_.Send("message", {std::to_string(type), std::to_string(stringId)})) gone_ = true;
    return pageResult(IDCANCEL);
}

int WorkerInstallPages::Upgrade(int) {
    if (gone_ || !fault_.empty()) return fault_.empty() ? IDCANCEL : kArdPageNotShown;
    if (!channel_.Send("upgrade")) gone_ = true;
    SetupMessage m;
    if (!receive(m)) return fault_.empty() ? IDCANCEL : kArdPageNotShown;
    if (m.name != "closed") {
        refuse("\"" + m.name + "\" where the upgrade page's end was due");
        return kArdPageNotShown;
    }
    // The end carries the page result first and the auto-upgrade choice second; only the text "1"
    // turns the choice on.
    run_.Context().Choices.AutoUpgradeChoice = m.words[1] == "1" ? 1 : 0;
    return static_cast<int>(*m.Number(0));
}

// The fonts the pages use are installed here while the pages show the wait page.
int WorkerInstallPages::FontWait(int, const FontInstaller& fonts) {
    (void)channel_.Send("wait");
    FontInstaller installer = fonts;
    InstallHost& host = run_.Host();
    SetupContext& ctx = run_.Context();
    // Each font step runs only if the one before succeeded; "waited" is sent either way so the
    // pages leave the wait page.
    const bool done = host.ReleaseFontArchive(ctx, installer) && host.ExtractFontArchive(ctx) &&
                      host.InstallMissingFonts(ctx, installer);
    (void)channel_.Send("waited");
    return done ? 1 : 0;
}

// The pages' choice of folder, checked and taken here: 0 when it was.
int WorkerInstallPages::takeFolder(CInstallApp& app, const SetupMessage& m) {
    // The language id is the low 16 bits of the second number. For example, 0x10412 gives 0x0412,
    // that is 1042.
    app.m_langId = static_cast<int>(*m.Number(1) & 0xFFFF);
    // The host checks the folder and its message id goes back to the pages; 0 means the folder was
    // taken.
    const int message = run_.Host().TakeInstallFolder(run_.Context(), m.words[0], static_cast<unsigned>(app.m_langId));
    (void)channel_.Send("folder-result", {std::to_string(message)});
    return message;
}

// Sends the current folder, language and auto-upgrade choice, then serves the page's requests
// until it closes or restarts.
int WorkerInstallPages::InstallPage(int, CInstallApp& app) {
    if (gone_ || !fault_.empty()) return fault_.empty() ? IDCANCEL : kArdPageNotShown;
    SetupContext& ctx = run_.Context();
    (void)channel_.Send("install", {ctx.Folders.InstallFolder, std::to_string(app.m_langId),
                                    ctx.Choices.AutoUpgradeChoice ? "1" : "0"});
    // Follows the last folder the pages sent: a later refused folder clears it again.
    bool taken = false;
    SetupMessage m;
    while (receive(m)) {
        if (m.name == "folder") {
            taken = takeFolder(app, m) == 0;
        } else if (m.name == "restart") {
            // A restart takes the new language and ends this page with IDCANCEL, marking the app
            // to restart without the release step.
            app.m_langId = static_cast<int>(*m.Number(0) & 0xFFFF);
            app.m_bRestart = 1;
            app.m_bSkipRelease = 1;
            return IDCANCEL;
        } else if (m.name == "closed" && (*m.Number(0) != IDOK || taken)) {
            ctx.Choices.AutoUpgradeChoice = m.words[1] == "1" ? 1 : 0;
            return static_cast<int>(*m.Number(0));
        } else {
            refuse("\"" + m.name + "\" out of order on the install page");
        }
    }
    // Reached only when receive fails: a cancel or closed channel gives IDCANCEL, and a fault
    // gives kArdPageNotShown.
    return fault_.empty() ? IDCANCEL : kArdPageNotShown;
}

void WorkerInstallPages::SendEnd(int exitCode, const std::string& reason) {
    (void)channel_.Send("end", {std::to_string(exitCode), reason});
}

// ---- the progress page ----

void WorkerInstallPages::forwardFinishing(bool& shown) {
    // Sends the flag only when it changes, so shown always holds what the pages last heard.
    const bool now = run_.Context().Signals.CommandFinishing.load();
    if (now != shown) (void)channel_.Send("finishing", {now ? "1" : "0"});
    shown = now;
}

// Until the run ends or the pages cancel, go away or send what they may not.
// A message after the run sent its end is the pages' closing of the page.
WorkerInstallPages::Watch WorkerInstallPages::watchRun(bool& finishing) {
    // Returns Stop when the run must be stopped, Ended when the run ended with the page still
    // open, and Closed when the page is done.
    while (run_.Running()) {
        forwardFinishing(finishing);
        SetupMessage m;
        std::string why;
        const auto got = channel_.Receive(m, why, kLook);
        // Timed out: the loop goes back to forward the finishing flag again.
        if (got == SetupChannel::Got::Nothing) continue;
        // Once an outcome is recorded the run has sent its end, so any message now answers that
        // end.
        const bool over = run_.LastOutcome() != InstallOutcome::None;
        if (got == SetupChannel::Got::Closed) {
            gone_ = true;
            // A channel that closes before the end stops the run; after the end there is nothing
            // left to stop.
            return over ? Watch::Closed : Watch::Stop;
        }
        if (got == SetupChannel::Got::Refused) {
            refuse(why);
            return Watch::Stop;
        }
        if (over) {
            run_.Wait();
            // The join comes before afterEnd may undo. A cancel there returns Ended, so awaitClose
            // keeps waiting for the close.
            return afterEnd(m) ? Watch::Closed : Watch::Ended;
        }
        // A cancel stops the run quietly; any other message is a fault and also stops it.
        if (m.name != "cancel") refuse("\"" + m.name + "\" out of order while the installation runs");
        return Watch::Stop;
    }
    // The run's thread finished without any message from the pages.
    return Watch::Ended;
}

// A cancel, the pages' end or a fault: the run stops (a package step that
// changes the system ends first) and what it did is undone.
void WorkerInstallPages::stopRun() {
    run_.RequestStop();
    bool finishing = false;
    // The ended callback notifies endChanged_ under this mutex. The timeout lets the loop forward
    // the flag and check Running again.
    std::unique_lock<std::mutex> lock(endMutex_);
    while (run_.Running()) {
        forwardFinishing(finishing);
        endChanged_.wait_for(lock, kLook);
    }
    lock.unlock();
    run_.Wait();
    // Progress 100 means the run completed. Otherwise it is undone by how far it got; for example,
    // 66 removes the registry, the shortcuts and the folder.
    if (run_.Context().Signals.Status.Progress() != 100) run_.RollbackByProgress();
    // Has no effect when the run already recorded an outcome.
    run_.RecordCancelled();
    (void)channel_.Send("stopped");
}

// A message after the end: true once the pages have closed their page. A
// cancel there undoes again what a failure left (the undo finds nothing more).
bool WorkerInstallPages::afterEnd(const SetupMessage& m) {
    if (m.name == "closed") return true;
    if (m.name != "cancel") {
        refuse("\"" + m.name + "\" out of order after the installation");
        return true;
    }
    // After a success the progress is 100, so nothing is undone, and RecordCancelled keeps
    // Succeeded.
    if (run_.Context().Signals.Status.Progress() != 100) run_.RollbackByProgress();
    run_.RecordCancelled();
    (void)channel_.Send("stopped");
    return false;
}

void WorkerInstallPages::awaitClose() {
    SetupMessage m;
    std::string why;
    // Blocks on each read until the page closes, the channel closes or a fault comes.
    while (!gone_ && fault_.empty()) {
        const auto got = channel_.Receive(m, why);
        if (got == SetupChannel::Got::Closed) return;
        if (got == SetupChannel::Got::Refused) return refuse(why);
        if (afterEnd(m)) return;
    }
}

InstallEnd WorkerInstallPages::Progress(int) {
    // Already gone: Cancelled, or Failed with the fault as its reason, and no run is started.
    if (gone_ || !fault_.empty()) return {fault_.empty() ? InstallOutcome::Cancelled : InstallOutcome::Failed, fault_};
    (void)channel_.Send("progress");
    InstallStatus& status = run_.Context().Signals.Status;
    // Each status text goes out with the current progress. The watcher is cleared after the run so
    // nothing is sent later.
    status.Watch([this, &status](const std::string& text) {
        (void)channel_.Send("status", {std::to_string(status.Progress()), text});
    });
    // The first callback runs on the run's thread and forwards error kinds and the finished flag.
    // The second wakes stopRun.
    run_.Start(
        [this](unsigned message, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
            if (message == WM_INSTALL_ERROR) (void)channel_.Send("error", {std::to_string(wParam)});
            if (message == WM_INSTALL_FINISHED) (void)channel_.Send("finished", {wParam == 1 ? "1" : "0"});
            return 0;
        },
        [this] {
            std::lock_guard<std::mutex> lock(endMutex_);
            endChanged_.notify_all();
        });
    bool finishing = false;
    const Watch watched = watchRun(finishing);
    if (watched == Watch::Stop) {
        stopRun();
    } else {
        run_.Wait();
        if (watched == Watch::Ended) awaitClose();
    }
    status.Watch({});
    // A fault from the pages replaces whatever outcome the run recorded.
    InstallEnd end = run_.WaitForEnd();
    if (!fault_.empty()) {
        end.outcome = InstallOutcome::Failed;
        end.failure = "the pages sent " + fault_;
    }
    return end;
}

// ---- the worker's run ----

int RunInstallWorker(const std::vector<std::string>& commandLine, std::shared_ptr<const ResourceModule> resources,
                     int inFd, int outFd) {
    SetupChannel channel(inFd, outFd, SetupSide::Pages);
    std::string why;
    // Nothing on the machine is changed before the pages' hello arrives.
    const auto hello = AwaitPagesHello(channel, why);
    if (!hello) {
        std::fprintf(stderr, "Install: the installation's pages sent %s; nothing was changed\n", why.c_str());
        return kSetupExitFailed;
    }
    WorkerInstallMachine host(channel, *hello);
    InstallProgram program(host);
    SetupContext& ctx = program.Context();
    ctx.Resources = std::move(resources);
    ctx.Choices.IsSilent = hello->silent;
    WorkerInstallPages pages(channel, program.Run());
    CInstallApp app(pages, program);
    app.InitInstance(commandLine);
    app.ExitInstance();
    std::string reason = app.m_reason;
    // A fault turns any exit code into a failure and names the fault as the reason.
    if (!pages.Fault().empty()) {
        std::fprintf(stderr, "Install: the installation's pages sent %s; the installation was undone\n",
                     pages.Fault().c_str());
        app.m_exitCode = kSetupExitFailed;
        reason = "the pages sent " + pages.Fault();
    }
    // The end always goes to the pages last, with the final exit code and reason.
    pages.SendEnd(app.m_exitCode, reason);
    return app.m_exitCode;
}
