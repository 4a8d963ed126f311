/*
 * Splits a setup run into a privileged worker and the pages, which talk over two pipes through
 * SetupChannel. TakeSetupRole picks the side at start. A root start on a user's behalf forks a
 * child that becomes that user and runs the pages through ExecPages, which hands the pipes to
 * WorkerFromFds; otherwise the pages start the worker with WorkerCommand and StartWorker. Each
 * side then sends "hello" first (GreetWorker, AwaitPagesHello). After that the pages' WorkerLink
 * reads on its own thread into a sink, the raise callback or a queue that Next drains, and Finish
 * closes the worker's input and reaps it.
 */
#include "setup/common/SetupWorkerLink.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "setup/common/InstallFlow.h"

extern char** environ;

std::optional<PagesHello> AwaitPagesHello(SetupChannel& channel, std::string& why) {
    SetupMessage m;
    // Anything but a whole message, such as the end of the pipe, returns with the reason Receive
    // left in `why`.
    if (channel.Receive(m, why) != SetupChannel::Got::Message) return std::nullopt;
    if (m.name != "hello") {
        why = "\"" + m.name + "\" before \"hello\"";
        return std::nullopt;
    }
    // An empty Number(0), from a missing or non-numeric word, also differs from the version and is
    // refused.
    if (m.Number(0) != kSetupProtocolVersion) {
        why = "version " + m.words[0] + " of the messages, not " + std::to_string(kSetupProtocolVersion);
        return std::nullopt;
    }
    PagesHello hello;
    // Only the low 16 bits count: 66569 (0x10409) gives 1033 (0x0409).
    hello.language = static_cast<int>(*m.Number(1) & 0xFFFF);
    hello.dpi = static_cast<int>(*m.Number(2));
    // 0 or 2000 becomes 96.
    if (hello.dpi < 24 || hello.dpi > 960) hello.dpi = 96;
    // Only the exact word "1" means silent.
    hello.silent = m.words[3] == "1";
    // The answer goes out only once the greeting has checked out.
    if (!channel.Send("hello", {std::to_string(kSetupProtocolVersion)})) {
        why = "the pages have gone";
        return std::nullopt;
    }
    return hello;
}

bool GreetWorker(SetupChannel& channel, const PagesHello& hello, std::string& why) {
    // The words go in the order AwaitPagesHello reads them: version, language, dpi, silent.
    if (!channel.Send("hello", {std::to_string(kSetupProtocolVersion), std::to_string(hello.language),
                                std::to_string(hello.dpi), hello.silent ? "1" : "0"})) {
        why = "the worker has gone";
        return false;
    }
    SetupMessage m;
    if (channel.Receive(m, why) != SetupChannel::Got::Message) return false;
    // Both the name and the version must match.
    if (m.name != "hello" || m.Number(0) != kSetupProtocolVersion) {
        why = "the worker answered \"" + m.name + "\" to the greeting";
        return false;
    }
    return true;
}

bool IsSessionVariable(const std::string& name) {
    // Matched as prefixes at position 0; "GTK" without the underscore also covers names such as
    // GTK2_RC_FILES.
    static const char* const kPrefixes[] = {"GTK", "GDK_", "GIO_", "GSETTINGS_", "QT_", "XDG_", "FONTCONFIG_", "DBUS_"};
    static const char* const kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XMODIFIERS", "XCURSOR_PATH",
                                         "XCURSOR_THEME", "XCURSOR_SIZE", "LD_PRELOAD", "LD_LIBRARY_PATH"};
    for (const char* prefix : kPrefixes)
        if (name.rfind(prefix, 0) == 0) return true;
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

bool PrepareWorkerProcess() {
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return false;
    ::signal(SIGPIPE, SIG_IGN);
    // Names are collected first and unset afterwards, because unsetenv changes `environ` while the
    // loop walks it.
    std::vector<std::string> drop;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // An entry without '=' yields npos, so the whole entry is taken as the name.
        const std::string name = entry.substr(0, entry.find('='));
        if (IsSessionVariable(name)) drop.push_back(name);
    }
    for (const auto& name : drop) ::unsetenv(name.c_str());
    // Nothing it starts looks for a desktop session either.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

std::vector<std::string> WorkerCommand(const std::string& self, bool callerIsRoot) {
    // An empty command makes StartWorker refuse to start.
    if (self.empty() || self[0] != '/') return {};
    if (callerIsRoot) return {self, kWorkerArgument};
    return {kPkexecPath, self, kWorkerArgument};
}

std::optional<WorkerProcess> StartWorker(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
    int in[2], out[2];
    // O_CLOEXEC keeps every end out of other programs. Only the two descriptors that are dup2'd
    // onto 0 and 1 reach the child, because dup2 clears that flag on the copy.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number itself rather than setting errno.
    if (r != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    // The caller owns in[1] as toWorker and out[0] as fromWorker.
    return WorkerProcess{pid, in[1], out[0]};
}

int WaitForWorker(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // ECHILD or any other failure except EINTR counts as exit code 1.
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

WorkerLink::WorkerLink(WorkerProcess process, std::function<void()> wake)
    : process_(process), channel_(process.fromWorker, process.toWorker, SetupSide::Worker), wake_(std::move(wake)) {}

WorkerLink::~WorkerLink() {
    (void)Finish();
}

void WorkerLink::StartReading() {
    // The thread uses `this`, so it must be joined before destruction; Finish does that.
    reader_ = std::thread([this] { read(); });
}

void WorkerLink::read() {
    for (;;) {
        SetupMessage m;
        std::string why;
        // Receive blocks without the lock, so SetSink, Next and AwaitSeen are not held up
        // meanwhile.
        const auto got = channel_.Receive(m, why);
        // The sink is copied under the lock and called after it is released, so a sink may call
        // SetSink without deadlocking.
        std::function<void(const SetupMessage&)> sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (got != SetupChannel::Got::Message) {
                over_ = true;
                why_ = why;
                // A page that takes the worker's messages hears of its end.
                if (sink_ && sinkNames_.count("")) sink = sink_;
                m = {};
            } else if (m.name == "raise" && raise_) {
                // Without OnRaise, "raise" is queued like any other message; when handled it is
                // not recorded in seen_.
                sink = [this](const SetupMessage&) { raise_(); };
            } else {
                // Recorded whether sunk or queued, so AwaitSeen sees both.
                seen_.insert(m.name);
                if (sink_ && sinkNames_.count(m.name)) sink = sink_;
                else queue_.push_back(m);
            }
        }
        // wake_ and the notify run after every pass: a queued or sunk message, or the end.
        if (sink) sink(m);
        changed_.notify_all();
        if (wake_) wake_();
        // Returning at the end lets Finish's join complete.
        if (got != SetupChannel::Got::Message) return;
    }
}

void WorkerLink::SetSink(std::set<std::string> names, std::function<void(const SetupMessage&)> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinkNames_ = std::move(names);
    sink_ = std::move(sink);
}

std::optional<SetupMessage> WorkerLink::Next(const std::function<void()>& serve, std::string& why) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued messages come out before the end is reported, so nothing read before the
            // worker left is lost.
            if (!queue_.empty()) {
                SetupMessage m = std::move(queue_.front());
                queue_.pop_front();
                return m;
            }
            if (over_) {
                why = why_;
                return std::nullopt;
            }
        }
        // Runs without the lock so the reader can queue meanwhile.
        serve();
    }
}

void WorkerLink::AwaitSeen(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return over_ || seen_.count(name) > 0; });
    // Erasing consumes the sighting, so the next wait for that name needs a new arrival. Two
    // arrivals before one wait count once.
    seen_.erase(name);
}

int WorkerLink::Finish() {
    if (finished_) return exitCode_;
    finished_ = true;
    // The worker reads the end of its input as a cancel, then ends.
    ::close(process_.toWorker);
    // The pages started through WorkerFromFds have pid -1 and no child to reap, giving 1.
    exitCode_ = process_.pid > 0 ? WaitForWorker(process_.pid) : 1;
    if (reader_.joinable()) reader_.join();
    ::close(process_.fromWorker);
    return exitCode_;
}

namespace {

// The child's side: the user's groups, gid and uid, not dumpable, ended with
// its parent, and the user's own values in the environment.
bool becomeUser(const platform::RunAsUser& user, const platform::UserAccount& account) {
    // Groups and gid change while still root, since after setuid they would be refused. Both uid
    // checks catch an incomplete switch.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0 || ::getuid() != user.uid || ::geteuid() != user.uid)
        return false;
    // Linux resets both settings when the credentials change, so they are made after the switch.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
    for (const char* name : {"PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "SUDO_HOME", "MAIL"})
        ::unsetenv(name);
    ::setenv("HOME", account.home.c_str(), 1);
    ::setenv("USER", account.name.c_str(), 1);
    ::setenv("LOGNAME", account.name.c_str(), 1);
    const std::string cookie = (account.home / ".Xauthority").string();
    if (!std::getenv("XAUTHORITY") && ::access(cookie.c_str(), R_OK) == 0) ::setenv("XAUTHORITY", cookie.c_str(), 1);
    // False only when neither the home folder nor "/" can be entered.
    return ::chdir(account.home.c_str()) == 0 || ::chdir("/") == 0;
}

}  // namespace

std::optional<PagesChild> ForkPagesAsInvokingUser(const char* program) {
    const auto account = platform::invokingUser();
    const auto user = platform::invokingUserCredentials();
    if (!account || !user) return std::nullopt;
    int toPages[2], toWorker[2];
    if (::pipe2(toPages, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(toWorker, O_CLOEXEC) != 0) {
        ::close(toPages[0]);
        ::close(toPages[1]);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {toPages[0], toPages[1], toWorker[0], toWorker[1]}) ::close(fd);
        std::fprintf(stderr, "%s: its pages cannot be started as the user\n", program);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(toPages[1]);
        ::close(toWorker[0]);
        // _exit leaves the stdio buffers and exit handlers copied from the parent alone.
        if (!becomeUser(*user, *account)) {
            std::fprintf(stderr, "%s: its pages cannot run as the user who started it\n", program);
            ::_exit(1);
        }
        // These ends are still close-on-exec; ExecPages clears that.
        return PagesChild{0, toPages[0], toWorker[1]};
    }
    ::close(toPages[0]);
    ::close(toWorker[1]);
    return PagesChild{pid, toWorker[0], toPages[1]};
}

int ExecPages(const char* name, const std::string& program, const std::string* image,
              const std::vector<std::string>& args, const std::optional<PagesChild>& fds, const char* fdsOption) {
    std::vector<std::string> full = {program};
    if (fds) {
        // The pipes stay open in the pages' program.
        for (int fd : {fds->in, fds->out}) ::fcntl(fd, F_SETFD, 0);
        // With in 5 and out 8 this is fdsOption followed by "5,8", the form WorkerFromFds reads.
        full.push_back(std::string(fdsOption) + std::to_string(fds->in) + "," + std::to_string(fds->out));
    }
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!image) {
        ::execv(program.c_str(), argv.data());
    } else {
        // The image is written to an anonymous memory file and started through its descriptor,
        // with no file on disk.
        const int fd = ::memfd_create(program.c_str(), MFD_CLOEXEC);
        if (fd >= 0 && platform::writeAll(fd, *image)) ::fexecve(fd, argv.data(), environ);
    }
    // Reached only when the start failed; errno comes from the last call that failed.
    std::fprintf(stderr, "%s: its pages cannot be started (%s)\n", name, std::strerror(errno));
    return 1;
}

std::optional<WorkerProcess> WorkerFromFds(const std::string& value) {
    int in = -1, out = -1;
    char end = 0;
    // "5,8" converts two fields; "5,8x" converts three and is refused, and so are the standard
    // descriptors 0 to 2.
    if (std::sscanf(value.c_str(), "%d,%d%c", &in, &out, &end) != 2 || in < 3 || out < 3) return std::nullopt;
    // Close-on-exec again, so programs the pages start do not inherit the pipes.
    for (int fd : {in, out}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The pages read `in` from the worker, so it becomes fromWorker.
    return WorkerProcess{-1, out, in};
}

std::optional<SetupRole> TakeSetupRole(std::vector<std::string>& commandLine, const char* program) {
    SetupRole role;
    // Accepted only right after the program name, and removed so that later parsing does not see
    // it.
    role.worker = commandLine.size() > 1 && commandLine[1] == kWorkerArgument;
    if (role.worker) commandLine.erase(commandLine.begin() + 1);
    if (!role.worker && ::geteuid() == 0 && platform::invokingUser()) {
        role.pages = ForkPagesAsInvokingUser(program);
        if (!role.pages) return std::nullopt;
        // The parent becomes the worker; the child, with pid 0, stays the pages.
        role.worker = role.pages->pid > 0;
    }
    // Runs after the fork, so the pages' child keeps the user's session environment.
    if (role.worker && !PrepareWorkerProcess()) {
        std::fprintf(stderr, "%s: its worker cannot protect itself from other programs\n", program);
        return std::nullopt;
    }
    return role;
}
