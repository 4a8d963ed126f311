#pragma once
// Processes without a shell: programs start from an argument vector, every
// descriptor above 2 is closed in the child, and every child is reaped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// A request to end a running program, raised from any thread; runProcess
// watches it while it waits (its descriptor wakes the wait at once).
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    bool raised() const { return raised_.load(); }
    // Lowers it again for the next run.
    void reset();
    // Readable while raised.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

// A thread that starts children for its owner and lasts as long as it. A
// child that asks for a parent-death signal (PR_SET_PDEATHSIG) gets it when
// the thread that started it ends, not the process: from a short-lived thread
// it would be killed at once, so such children are started from here. The
// owner ends its children before it lets this go.
class LastingThread {
public:
    LastingThread();
    // Runs the jobs handed over, then ends the thread.
    ~LastingThread();
    LastingThread(const LastingThread&) = delete;
    LastingThread& operator=(const LastingThread&) = delete;

    // Runs `job` on the thread and returns once it has run.
    void run(const std::function<void()>& job);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;  // under mutex_
    bool stopping_ = false;                   // under mutex_
    std::thread thread_;                      // last: starts once the members above are made
};

// The account a child runs as (root only): groups, then gid, then uid are set
// in the child before the program starts; the program is not started when any
// of them fails.
struct RunAsUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// The system's own program folders, in the order a program is looked for there.
inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a child's environment starts from.
enum class ChildEnvironment {
    Inherited,  // the caller's whole environment
    // Only PATH (kSystemPath) and the caller's locale and time zone (LANG,
    // LANGUAGE, LC_*, TZ): a root program started by the service gets nothing
    // a user's shell or a console run put there.
    Fixed,
};

struct SpawnOptions {
    std::string workingDirectory;      // empty: the caller's
    ChildEnvironment environment = ChildEnvironment::Inherited;
    std::vector<std::string> extraEnv;  // "NAME=value" added to (or replacing in) that environment
    std::optional<RunAsUser> user;     // unset: this process's account
    bool newSession = false;           // the child leads a session of its own (setsid)
    // runProcess only: called with each piece of standard output as it arrives.
    std::function<void(const char* data, size_t size)> onOutput;
    std::string stdinFile;             // runProcess: standard input read from this file; empty: /dev/null
    // Started from this thread (see LastingThread); null: the caller's.
    LastingThread* lastingThread = nullptr;
    // Names removed from the child's environment (before extraEnv is added).
    std::vector<std::string> removeEnv;
    // spawnDetached/spawnChild: the child writes to this process's standard
    // error (else /dev/null, as its other standard handles).
    bool keepStandardError = false;
    // runProcess only: the child leads a process group of its own, and the
    // time-out or a stop ends that whole group (its own children included).
    bool ownProcessGroup = false;
    // runProcess only: once raised, the program is ended at once: SIGTERM
    // (to its group with ownProcessGroup), SIGKILL after a second; a
    // signal raised before the start starts nothing.
    const StopSignal* stop = nullptr;
    // runProcess with ownProcessGroup only: asked before a stop or the
    // time-out ends the program, while its group is held still (SIGSTOP)
    // and everything it wrote until then has gone to onOutput. False lets
    // it go on to its own end: the stop and the time-out are no longer
    // watched. Empty: the program is always ended.
    std::function<bool()> mayEnd;
};

// Starts `program` (not searched along PATH) with `args` as argv[1..], standard
// handles on /dev/null. A thread reaps the child when it ends. Returns its pid.
std::optional<pid_t> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});

// Like spawnDetached, but nobody reaps the child: the caller waits for it (waitpid).
[[nodiscard]] std::optional<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                                const SpawnOptions& options = {});

struct RunResult {
    bool started = false;   // the program could be started
    bool timedOut = false;  // killed after the time-out
    int exitCode = -1;      // exit status, or -1 when killed by a signal or not started
    std::string out;        // standard output
    std::string err;        // standard error
    bool stopped = false;   // ended (or never started) because the stop signal was raised
};

// Runs `argv` (argv[0] is the program; searched along PATH when it has no '/',
// the child's PATH with ChildEnvironment::Fixed),
// drains both output streams and waits at most `timeout` (options with a
// `user` are refused: not started); a program still
// running then is killed (SIGKILL, its group with ownProcessGroup) and reaped,
// unless `mayEnd` keeps it: then the result is the program's own.
[[nodiscard]] RunResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     const SpawnOptions& options = {});

// Sends SIGKILL to `pid` unless it is 1 or lower or this process itself.
bool killPidGuarded(pid_t pid);

// True while a process with this pid exists (zombies included).
bool processExists(pid_t pid);

}  // namespace platform
