#pragma once
// The two ends of a setup program split in pages and worker (SetupProtocol.h):
// starting the worker through pkexec, the greeting each side expects first,
// the worker's own start (no display, nothing of the user's session, not
// dumpable), and the pages' reader of the worker's messages.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "setup/common/SetupProtocol.h"

// What the pages tell the worker first.
struct PagesHello {
    int language = 0;  // the language of the first pass (the user's Language.ini or locale); 0: English
    int dpi = 96;
    bool silent = false;
};

// The worker's side of the greeting: the pages' "hello" of this version,
// answered with the worker's. nullopt, with the reason, otherwise.
[[nodiscard]] std::optional<PagesHello> AwaitPagesHello(SetupChannel& channel, std::string& why);
// The pages' side: "hello" sent, the worker's of this version awaited.
[[nodiscard]] bool GreetWorker(SetupChannel& channel, const PagesHello& hello, std::string& why);

// First thing in the worker, while it runs alone: not dumpable (the user's
// programs cannot read or trace it), no display and nothing of the user's
// desktop session in its environment (display, toolkit and module settings,
// input methods, fonts set-up), and a pipe whose reader went away is an
// error, not a signal. False when the process cannot be made non-dumpable.
[[nodiscard]] bool PrepareWorkerProcess();
// Whether an environment name is one PrepareWorkerProcess removes.
[[nodiscard]] bool IsSessionVariable(const std::string& name);

// The worker's process as the pages started it: its pid and the pages' ends
// of its standard input and output.
struct WorkerProcess {
    pid_t pid = -1;
    int toWorker = -1;
    int fromWorker = -1;
};

// The command that starts `self` as the worker: "pkexec <self> --quon-worker",
// or the program itself for a caller that is root already. Empty when `self`
// is not absolute.
std::vector<std::string> WorkerCommand(const std::string& self, bool callerIsRoot);
// Starts `argv` (argv[0] the program, never searched along PATH) with pipes
// for its standard input and output and this process's standard error.
[[nodiscard]] std::optional<WorkerProcess> StartWorker(const std::vector<std::string>& argv);
// Waits for the worker to end; its exit code (1 when a signal ended it).
int WaitForWorker(pid_t pid);

// A start as root on behalf of a user (sudo, or pkexec without the worker
// argument): the pages run in a child that becomes that user, the worker in
// this process. In the parent answers the child's pid and the worker's ends
// of the pipes (`in` from the pages, `out` to them); in the child pid 0 and
// the pages' ends (`in` from the worker, `out` to it). nullopt, with the
// reason on standard error, when the child could not be made. Call while
// this process runs alone.
struct PagesChild {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
[[nodiscard]] std::optional<PagesChild> ForkPagesAsInvokingUser(const char* program);

// Which side a start of Install or Uninst is, taken first thing while the
// process runs alone: the worker (started with kWorkerArgument, which is
// taken off `commandLine`, or the parent of a root start on a user's behalf)
// or the pages. A worker is made safe from other programs here. nullopt,
// with the reason on standard error, when either fails.
struct SetupRole {
    bool worker = false;
    std::optional<PagesChild> pages;  // set for a root start on a user's behalf
};
[[nodiscard]] std::optional<SetupRole> TakeSetupRole(std::vector<std::string>& commandLine, const char* program);

// Replaces this process with the pages' program: the file `program`, or,
// when `image` is given, that program image run from memory. `fds`: the
// child's ends of ForkPagesAsInvokingUser, kept open across the start and
// named in `fdsOption`. Answers 1, with the reason on standard error, only
// when the start failed.
int ExecPages(const char* name, const std::string& program, const std::string* image,
              const std::vector<std::string>& args, const std::optional<PagesChild>& fds, const char* fdsOption);
// The pipes handed over by ExecPages ("<in>,<out>"), as the pages' WorkerProcess (pid -1).
[[nodiscard]] std::optional<WorkerProcess> WorkerFromFds(const std::string& value);

// The pages' end of the channel: a thread reads the worker's messages.
// Those a page that runs takes as they come (the progress page) go to the
// sink set for them; the others wait in order for Next.
class WorkerLink {
public:
    // `wake` runs on the reader thread after each message queued for Next.
    WorkerLink(WorkerProcess process, std::function<void()> wake);
    // Closes the worker's input (a cancel, when the run is not over) and
    // waits for the reader.
    ~WorkerLink();
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

    SetupChannel& Channel() { return channel_; }
    // Starts the reader; after the greeting.
    void StartReading();
    // "raise" (another start) runs `raise` on the reader thread.
    void OnRaise(std::function<void()> raise) { raise_ = std::move(raise); }
    // Messages named in `names` go to `sink` on the reader thread while it
    // is set; an empty sink ends that.
    void SetSink(std::set<std::string> names, std::function<void(const SetupMessage&)> sink);
    // The next message for the flow; while none is there `serve` runs (one
    // pass of the page's main loop). nullopt, with the reason, once the
    // worker has gone or sent what is not a message of its.
    [[nodiscard]] std::optional<SetupMessage> Next(const std::function<void()>& serve, std::string& why);
    // Waits on this thread until a message named `name` has come (queued
    // or sunk) or the worker has gone.
    void AwaitSeen(const std::string& name);
    // Closes the worker's input and answers the worker's exit code.
    int Finish();

private:
    void read();

    WorkerProcess process_;
    SetupChannel channel_;
    std::function<void()> wake_;
    std::function<void()> raise_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SetupMessage> queue_;
    std::set<std::string> seen_;
    std::set<std::string> sinkNames_;
    std::function<void(const SetupMessage&)> sink_;
    bool over_ = false;
    std::string why_;
    bool finished_ = false;
    int exitCode_ = 1;
};
