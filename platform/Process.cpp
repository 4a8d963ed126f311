/*
 * Starts programs from argument vectors without a shell and, in runProcess, watches them until
 * they are reaped. spawnChild builds argv and the environment (buildEnv), then starts the child
 * with posix_spawn through spawn, or with fork and exec through spawnAsUser when it changes
 * account; spawnDetached adds a thread that reaps it. runProcess drives a RunningChild: start
 * spawns the child with two pipes, and run pumps both with poll, watching the stop signal's
 * eventfd and the deadline, before it ends and reaps the child. LastingThread runs spawn calls on
 * one long-lived thread.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// argv/envp arrays that own their strings for the duration of the spawn.
struct CStrings {
    std::vector<std::string> items;
    std::vector<char*> ptrs;
    // Rebuilt on each call. The pointers refer into items, so items must not change before the
    // exec, and the array ends with the null entry that exec expects.
    char** get() {
        ptrs.clear();
        for (auto& s : items) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

// The caller's values a fixed environment keeps.
bool keptInFixed(const std::string& name) {
    return name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.rfind("LC_", 0) == 0;
}

// A later entry for a name replaces an earlier one in place: with PATH=/a in the caller's
// environment and extraEnv "PATH=/b", the child gets PATH=/b where PATH=/a stood.
CStrings buildEnv(const SpawnOptions& options) {
    std::map<std::string, std::string> byName;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (!byName.count(name)) order.push_back(name);
        byName[name] = entry;
    };
    const bool fixed = options.environment == ChildEnvironment::Fixed;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (!fixed || keptInFixed(entry.substr(0, entry.find('=')))) put(entry);
    }
    // The caller's PATH is never kept here, because keptInFixed does not name it.
    if (fixed) put(std::string("PATH=") + kSystemPath);
    // Removal comes after the fixed PATH, so it can drop that too, and before extraEnv, whose
    // entries therefore survive.
    for (const auto& name : options.removeEnv) byName.erase(name);
    for (const auto& e : options.extraEnv) put(e);
    CStrings env;
    for (const auto& n : order)
        if (auto it = byName.find(n); it != byName.end()) env.items.push_back(it->second);
    return env;
}

// The first executable file `name` in the folders of kSystemPath, or "".
std::string inSystemPath(const std::string& name) {
    const std::string path = kSystemPath;
    for (size_t from = 0; from <= path.size();) {
        size_t end = path.find(':', from);
        if (end == std::string::npos) end = path.size();
        const std::string candidate = path.substr(from, end - from) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = end + 1;
    }
    return "";
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
    posix_spawnattr_t attr;
    Attr() {
        posix_spawnattr_init(&attr);
        // The child starts with default signal dispositions and an empty mask,
        // whatever this process blocks for its signal thread.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~Attr() { posix_spawnattr_destroy(&attr); }
};

// fork/exec for a child that changes its account: posix_spawn cannot. Only
// async-signal-safe calls run in the child; everything is prepared before.
std::optional<pid_t> spawnAsUser(const std::string& program, CStrings& argv, const SpawnOptions& options,
                                 bool stdioToNull) {
    const RunAsUser& user = *options.user;
    CStrings env = buildEnv(options);
    char** argvp = argv.get();
    char** envp = env.get();
    const char* dir = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    int errPipe[2];
    // The pipe reports a failure in the child. exec closes its write end through O_CLOEXEC, so the
    // parent reads end of file on success and an errno value on failure.
    if (pipe2(errPipe, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        close(errPipe[0]);
        close(errPipe[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (stdioToNull) {
            int fd = open("/dev/null", O_RDWR);
            if (fd >= 0) {
                dup2(fd, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
        }
        int err = 0;
        if (options.newSession) setsid();
        // Groups and gid are set first because they need the privileges that setuid gives up; a
        // zero errno still counts as a failure (EPERM).
        if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
            setuid(user.uid) != 0 || (dir && chdir(dir) != 0))
            err = errno ? errno : EPERM;
        if (!err) {
            // Closes every descriptor from 3 up except the pipe's write end: with that end at 5,
            // descriptors 3 to 4 and 6 upward are closed, and exec closes 5.
            if (errPipe[1] > 3) close_range(3, static_cast<unsigned>(errPipe[1]) - 1, 0);
            close_range(static_cast<unsigned>(errPipe[1]) + 1, ~0U, 0);
            execve(program.c_str(), argvp, envp);
            err = errno;
        }
        ssize_t ignored = write(errPipe[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(errPipe[1]);
    int err = 0;
    ssize_t n;
    // Blocks until the exec closes the pipe (n is 0) or the child writes its error.
    while ((n = read(errPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(errPipe[0]);
    // The failed child is reaped here, and its error is left in errno for the caller.
    if (n > 0) {  // the child could not become the user or start the program
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = err;
        return std::nullopt;
    }
    return pid;
}

std::optional<pid_t> spawn(const std::string& program, CStrings& argv, const SpawnOptions& options,
                           FileActions& fa, bool searchPath) {
    // The caller's file actions for the standard handles run before the change of folder and the
    // closing of every descriptor from 3 up.
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&fa.fa, options.workingDirectory.c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    Attr attr;
    // A new session wins over a group: POSIX_SPAWN_SETSID alone, else POSIX_SPAWN_SETPGROUP with
    // group 0, which gives the child a group whose id is its own pid.
    if (options.newSession || options.ownProcessGroup) {
        short flags = 0;
        posix_spawnattr_getflags(&attr.attr, &flags);
        flags |= options.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setflags(&attr.attr, flags);
        posix_spawnattr_setpgroup(&attr.attr, 0);  // a group of its own, led by the child
    }
    CStrings env = buildEnv(options);
    pid_t pid = 0;
    int rc = 0;
    // posix_spawnp would search the caller's PATH, so the fixed environment's folders are searched
    // here instead.
    if (searchPath && options.environment == ChildEnvironment::Fixed) {
        // Looked for along the child's PATH, not the caller's.
        const std::string found = inSystemPath(program);
        if (found.empty()) return std::nullopt;
        rc = posix_spawn(&pid, found.c_str(), &fa.fa, &attr.attr, argv.get(), env.get());
    } else {
        rc = searchPath ? posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.attr, argv.get(), env.get())
                        : posix_spawn(&pid, program.c_str(), &fa.fa, &attr.attr, argv.get(), env.get());
    }
    if (rc != 0) return std::nullopt;
    return pid;
}

// Reads until end of file, or until a read fails with anything other than EINTR, EAGAIN on a
// nonblocking descriptor included.
void drainInto(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// Sends `sig` to the child, or to its whole group when it leads one.
void signalChild(pid_t pid, bool group, int sig) { ::kill(group ? -pid : pid, sig); }

// Ends a child that was asked to stop: SIGTERM, then SIGKILL once it has
// not ended within a second. Its group is signalled while the leader is not
// yet reaped, so the group's id cannot have passed to another process.
void endChild(pid_t pid, bool group, int& status) {
    signalChild(pid, group, SIGTERM);
    signalChild(pid, group, SIGCONT);  // a group held still takes the signal too
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT sees the exit without reaping, so the pid and the group id stay reserved until
        // the SIGKILL below; with WNOHANG and no exit, si_pid stays 0.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sent even after the leader has exited, to reach members of its group that are still running.
    signalChild(pid, group, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                                const SpawnOptions& options) {
    if (options.lastingThread) {
        // The copy without the thread keeps the call made on that thread from handing the job over
        // again; errno is carried back because each thread has its own.
        SpawnOptions here = options;
        here.lastingThread = nullptr;
        std::optional<pid_t> pid;
        int err = 0;
        options.lastingThread->run([&] {
            pid = spawnChild(program, args, here);
            err = errno;
        });
        errno = err;
        return pid;
    }
    CStrings argv;
    argv.items.push_back(program);
    argv.items.insert(argv.items.end(), args.begin(), args.end());
    if (options.user) return spawnAsUser(program, argv, options, true);
    FileActions fa;
    // Standard input is opened read-only on /dev/null; standard output, and standard error unless
    // keepStandardError is set, are opened write-only on it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fd < 2 || !options.keepStandardError)
            posix_spawn_file_actions_addopen(&fa.fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    return spawn(program, argv, options, fa, false);
}

std::optional<pid_t> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
    auto pid = spawnChild(program, args, options);
    if (pid) {
        pid_t child = *pid;
        std::thread([child] {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return pid;
}

LastingThread::LastingThread() : thread_([this] { loop(); }) {}

LastingThread::~LastingThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LastingThread::run(const std::function<void()>& job) {
    // A job that calls run from the thread itself runs at once, because queueing it would wait on
    // the thread that has to run it.
    if (std::this_thread::get_id() == thread_.get_id()) {
        job();
        return;
    }
    bool done = false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The wrapper refers to job and done on this stack, which stay valid because run returns only
    // after done is set. One condition variable serves both new jobs and completion, hence
    // notify_all.
    jobs_.push_back([&] {
        job();
        std::lock_guard<std::mutex> doneLock(mutex_);
        done = true;
        cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
}

void LastingThread::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs outside the lock, so the job's own lock for done and other callers of run are not
        // blocked.
        job();
    }
}

// If eventfd fails, fd_ stays -1: raised() still works, but poll has no descriptor to wake it, and
// a stop is seen only at its next output or time-out.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
    // The flag is set before the write, so a wait woken by the descriptor already sees raised().
    raised_.store(true);
    const uint64_t one = 1;
    if (fd_ >= 0) {
        ssize_t ignored = ::write(fd_, &one, sizeof one);
        (void)ignored;
    }
}

void StopSignal::reset() {
    uint64_t count = 0;
    if (fd_ >= 0) {
        // One read sets the eventfd's counter back to 0, however many raises added to it; when
        // none did, the nonblocking read fails and is ignored.
        ssize_t ignored = ::read(fd_, &count, sizeof count);
        (void)ignored;
    }
    raised_.store(false);
}

namespace {

// One program run by runProcess, from its start to its reaping: the output
// pumped from both pipes, the stop and the time-out watched.
class RunningChild {
public:
    // group_ holds only with ownProcessGroup and without newSession, so a child that leads a
    // session is signalled by its pid alone. The deadline counts from here, so the start uses part
    // of the time-out.
    RunningChild(const SpawnOptions& options, std::chrono::milliseconds timeout, RunResult& result)
        : options_(options),
          result_(result),
          group_(options.ownProcessGroup && !options.newSession),
          deadline_(std::chrono::steady_clock::now() + timeout) {}

    // Starts argv with its output on two pipes; false when it did not start.
    bool start(const std::vector<std::string>& argvIn);
    // Reads both streams until they close or an end is wanted (and allowed),
    // waits for the program, ends it when asked or late, and reaps it.
    void run();

private:
    enum class End { None, Stop, TimeOut };

    bool readFrom(int i);
    End endWanted() const;
    bool mayEndNow();
    End pump();
    End awaitExit();

    const SpawnOptions& options_;
    RunResult& result_;
    const bool group_;
    const std::chrono::steady_clock::time_point deadline_;
    pid_t pid_ = -1;
    // Standard output, standard error and the stop signal's descriptor; poll skips entries of -1.
    pollfd fds_[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    int open_ = 2;
    bool watched_ = true;  // the stop and the time-out may still end the program
    int status_ = 0;
};

bool RunningChild::start(const std::vector<std::string>& argvIn) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    CStrings argv;
    argv.items = argvIn;
    FileActions fa;
    const char* input = options_.stdinFile.empty() ? "/dev/null" : options_.stdinFile.c_str();
    posix_spawn_file_actions_addopen(&fa.fa, 0, input, O_RDONLY, 0);
    // dup2 onto 1 and 2 gives the child copies without O_CLOEXEC, while the pipes' own ends close
    // at exec.
    posix_spawn_file_actions_adddup2(&fa.fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa.fa, errPipe[1], 2);
    const bool search = argvIn[0].find('/') == std::string::npos;
    auto pid = spawn(argvIn[0], argv, options_, fa, search);
    // The parent's write ends must close, or the reads below would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (!pid) {
        close(outPipe[0]);
        close(errPipe[0]);
        return false;
    }
    pid_ = *pid;
    fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    fds_[0].fd = outPipe[0];
    fds_[1].fd = errPipe[0];
    fds_[2].fd = options_.stop ? options_.stop->fd() : -1;
    return true;
}

// Reads what is there; false once the stream is closed.
bool RunningChild::readFrom(int i) {
    std::string& sink = i == 0 ? result_.out : result_.err;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fds_[i].fd, buf, sizeof buf);
        if (r > 0) {
            sink.append(buf, static_cast<size_t>(r));
            if (i == 0 && options_.onOutput) options_.onOutput(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return true;
        // End of file or a read error: the stream counts as closed.
        close(fds_[i].fd);
        fds_[i].fd = -1;
        --open_;
        return false;
    }
}

RunningChild::End RunningChild::endWanted() const {
    if (!watched_) return End::None;
    if (options_.stop && options_.stop->raised()) return End::Stop;
    if (std::chrono::steady_clock::now() >= deadline_) return End::TimeOut;
    return End::None;
}

// Whether the program may be ended now; asks mayEnd with its group held
// still and all it wrote read, so the answer cannot be overtaken.
bool RunningChild::mayEndNow() {
    if (!group_ || !options_.mayEnd) return true;
    // Stops the group and waits, without reaping, until the leader has stopped or exited. The
    // output written so far is then read, so mayEnd sees all of it.
    signalChild(pid_, true, SIGSTOP);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 2; ++i)
        if (fds_[i].fd >= 0) readFrom(i);
    if (options_.mayEnd()) return true;
    // Kept: the group resumes and the end is no longer watched. The stop descriptor leaves the
    // poll, so a raised signal cannot wake it over and over.
    signalChild(pid_, true, SIGCONT);
    watched_ = false;
    fds_[2].fd = -1;
    return false;
}

// Reads both streams until they close; the end wanted meanwhile, if any.
RunningChild::End RunningChild::pump() {
    while (open_ > 0) {
        const End wanted = endWanted();
        if (wanted != End::None && mayEndNow()) return wanted;
        int wait = -1;
        // Poll waits until the deadline: with 1500 ms left it waits 1500, once past it 0, and
        // unwatched without limit (-1).
        if (watched_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
        }
        int n = poll(fds_, 3, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i)
            if (fds_[i].fd >= 0 && (fds_[i].revents & (POLLIN | POLLHUP | POLLERR))) readFrom(i);
    }
    return End::None;
}

// Output closed: the program has ended or closed its streams; waits for it
// within what is left of the time-out, or until a stop.
RunningChild::End RunningChild::awaitExit() {
    for (;;) {
        if (!watched_) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            return End::None;
        }
        pid_t w = waitpid(pid_, &status_, WNOHANG);
        if (w == pid_) return End::None;
        // Errors other than EINTR, such as ECHILD, end the wait and leave status_ as it was.
        if (w < 0 && errno != EINTR) return End::None;
        const End wanted = endWanted();
        if (wanted != End::None && mayEndNow()) return wanted;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void RunningChild::run() {
    End ending = pump();
    if (ending == End::None) ending = awaitExit();
    if (ending == End::Stop) {
        result_.stopped = true;
        endChild(pid_, group_, status_);
    } else if (ending == End::TimeOut) {
        result_.timedOut = true;
        // The time-out kills at once; only a stop gets the SIGTERM grace of endChild.
        signalChild(pid_, group_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    // Output still in an open pipe, as after a stop or time-out, is read as far as it is there,
    // and the pipe is closed.
    for (int i = 0; i < 2; ++i)
        if (fds_[i].fd >= 0) {
            drainInto(fds_[i].fd, i == 0 ? result_.out : result_.err);
            close(fds_[i].fd);
        }
    // Only a program that exited by itself gets an exit code; one ended here or killed by a signal
    // keeps -1.
    if (!result_.timedOut && !result_.stopped && WIFEXITED(status_)) result_.exitCode = WEXITSTATUS(status_);
}

}  // namespace

RunResult runProcess(const std::vector<std::string>& argvIn, std::chrono::milliseconds timeout,
                     const SpawnOptions& options) {
    RunResult result;
    if (argvIn.empty() || options.user) return result;
    if (options.stop && options.stop->raised()) {
        result.stopped = true;
        return result;
    }
    RunningChild child(options, timeout, result);
    if (!child.start(argvIn)) return result;
    result.started = true;
    child.run();
    return result;
}

bool killPidGuarded(pid_t pid) {
    // A pid of 0 or below would reach a whole group or every process, so those are refused, along
    // with 1 and this process.
    if (pid <= 1 || pid == getpid()) return false;
    return kill(pid, SIGKILL) == 0;
}

bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    // EPERM means the process exists but this one may not signal it.
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace platform
