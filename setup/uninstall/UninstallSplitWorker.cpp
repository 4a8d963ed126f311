// The worker's side of the split uninstaller (UninstallSplit.h).
#include <spawn.h>
#include <unistd.h>

#include <cstdio>

#include "setup/common/InstallFlow.h"
#include "setup/skin/PageResults.h"
#include "setup/uninstall/UninstallSplit.h"

// The worker's half of the split uninstaller. The greeting travels either over the channel or, for
// a relocated copy, as one command-line option that HelloOption writes and HelloFromOption reads
// back. WorkerUninstallMachine relocates by spawning the copy on this process's inherited handles,
// so the copy keeps the same channel. WorkerUninstallPages turns each page into a question on the
// channel and waits for its answer. Progress runs the removal on the calling thread, forwarding
// status. RunUninstallWorker ties these together and reports the outcome with an "end" message,
// unless the run was handed to a copy.
extern char** environ;

// Language 1033, dpi 144 and silent give "--quon-hello=1033,144,1".
std::string HelloOption(const PagesHello& hello) {
    return std::string(kHelloOption) + std::to_string(hello.language) + "," + std::to_string(hello.dpi) + "," +
           (hello.silent ? "1" : "0");
}

std::optional<PagesHello> HelloFromOption(const std::string& option) {
    if (option.rfind(kHelloOption, 0) != 0) return std::nullopt;
    PagesHello hello;
    int silent = 0;
    char end = 0;
    // Exactly three numbers must match. A trailing character fills `end` and makes four, so
    // "1033,144,1x" is refused, and so is "1033,144".
    if (std::sscanf(option.c_str() + std::string(kHelloOption).size(), "%d,%d,%d%c", &hello.language, &hello.dpi,
                    &silent, &end) != 3)
        return std::nullopt;
    // Only the low 16 bits are kept, so 0x10409 becomes 0x0409.
    hello.language &= 0xFFFF;
    // Any dpi outside 24..960 falls back to 96.
    if (hello.dpi < 24 || hello.dpi > 960) hello.dpi = 96;
    // Only the value 1 means silent; any other number means not silent.
    hello.silent = silent == 1;
    return hello;
}

std::optional<std::string> WorkerUninstallMachine::ReadLanguageIni() {
    char text[16];
    // The language is written as lowercase hex without a prefix, so 1033 gives "409".
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(hello_.language));
    return std::string(text);
}

// The copy runs as this worker's successor on the same standard handles.
bool WorkerUninstallMachine::Relocate() {
    relocated_ = RelocateWith([this](const std::string& program, const std::vector<std::string>& args) {
        // The copy's arguments are the program, the worker argument, the greeting option and then
        // the arguments RelocateWith passes, so the copy finds the greeting at index 1.
        std::vector<std::string> full = {program, kWorkerArgument, HelloOption(hello_)};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // With no file actions and no attributes, the child inherits this process's open
        // descriptors, including the channel's.
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
        copy_ = pid;
        return true;
    });
    return relocated_;
}

int WorkerUninstallPages::ask(const std::string& name, std::vector<std::string> words) {
    // Once the pages are gone or a fault is recorded, nothing more is sent. A fault yields
    // kArdPageNotShown; pages that are gone without a fault yield IDCANCEL.
    if (gone_ || !fault_.empty()) return fault_.empty() ? IDCANCEL : kArdPageNotShown;
    // A failed send marks the pages gone, but the receive below still decides this answer.
    if (!channel_.Send(name, std::move(words))) gone_ = true;
    SetupMessage m;
    std::string why;
    // A refusal records its reason as the fault. Any other non-message outcome counts as the pages
    // going away, which is a cancel.
    switch (channel_.Receive(m, why)) {
        case SetupChannel::Got::Message: break;
        case SetupChannel::Got::Refused: fault_ = why; return kArdPageNotShown;
        default: gone_ = true; return IDCANCEL;
    }
    // A cancel also marks the pages gone, so every later question answers IDCANCEL without being
    // sent.
    if (m.name == "cancel") {
        gone_ = true;
        return IDCANCEL;
    }
    if (m.name != "answer") {
        fault_ = "\"" + m.name + "\" where an answer was due";
        return kArdPageNotShown;
    }
    return static_cast<int>(*m.Number(0));
}

// The dpi is ignored; the pages use the dpi from their own greeting.
int WorkerUninstallPages::Message(int type, int stringId, int) {
    return ask("message", {std::to_string(type), std::to_string(stringId)});
}

void WorkerUninstallPages::MessageBox(const std::string& text) { (void)ask("box", {text}); }

int WorkerUninstallPages::Enquire(int) { return ask("enquire", {}); }

// The removal is not undone: pages that go away meanwhile do not stop it.
bool WorkerUninstallPages::Progress(int) {
    (void)channel_.Send("progress");
    // While the steps run, each status text is sent with the current progress. The watch is
    // cleared afterwards, so later changes are not sent.
    InstallStatus& status = run_.Context().Signals.Status;
    status.Watch([this, &status](const std::string& text) {
        (void)channel_.Send("status", {std::to_string(status.Progress()), text});
    });
    // RunSteps runs here on the calling thread, so the loop below starts only after the removal
    // and its "finished" message.
    run_.RunSteps([this] { (void)channel_.Send("finished", {"1"}); });
    status.Watch({});
    SetupMessage m;
    std::string why;
    // Waits for the pages to close: cancels are skipped, "closed" or a non-message ends the wait,
    // and any other message is recorded as a fault.
    while (!gone_) {
        const auto got = channel_.Receive(m, why);
        if (got == SetupChannel::Got::Refused) fault_ = why;
        if (got != SetupChannel::Got::Message || m.name == "closed") break;
        if (m.name != "cancel") {
            fault_ = "\"" + m.name + "\" out of order after the removal";
            break;
        }
    }
    // The result is the removal's own success, whatever the pages did afterwards.
    return run_.LastRemovalSucceeded();
}

int RunUninstallWorker(std::vector<std::string> commandLine, int inFd, int outFd) {
    SetupChannel channel(inFd, outFd, SetupSide::Pages);
    std::optional<PagesHello> hello;
    std::string why;
    // A relocated copy carries the greeting as argv[1]. It is erased so CUninstallApp sees the
    // same arguments as the first worker. `why` is preset so a greeting that fails to parse is
    // reported.
    if (commandLine.size() > 1 && commandLine[1].rfind(kHelloOption, 0) == 0) {
        hello = HelloFromOption(commandLine[1]);
        commandLine.erase(commandLine.begin() + 1);
        why = "a bad greeting from its first worker";
    } else {
        hello = AwaitPagesHello(channel, why);
    }
    if (!hello) {
        std::fprintf(stderr, "Uninst: the removal's pages sent %s; nothing was removed\n", why.c_str());
        return kSetupExitFailed;
    }
    WorkerUninstallMachine host(*hello);
    UninstallProgram program(host);
    program.Context().Choices.IsSilent = hello->silent;
    WorkerUninstallPages pages(channel, program.Run());
    CUninstallApp app(pages, program);
    app.InitInstance(commandLine);
    app.ExitInstance();
    // The relocated copy says how the run ended.
    if (host.Relocated()) return app.m_exitCode;
    // A page fault makes the run fail only when the removal never ran; once it ran, its exit code
    // stands.
    if (!pages.Fault().empty()) {
        std::fprintf(stderr, "Uninst: the removal's pages sent %s\n", pages.Fault().c_str());
        if (!app.m_removalRan) app.m_exitCode = kSetupExitFailed;
    }
    // Codes 0, 1 and 2 map to these words; any other code is reported as "failed". For example, 2
    // sends "end 2 cancelled".
    static const char* const kReasons[] = {"removed", "failed", "cancelled"};
    const int code = app.m_exitCode;
    (void)channel.Send("end", {std::to_string(code), code >= 0 && code <= 2 ? kReasons[code] : "failed"});
    return code;
}
