/*
 * Keeps the local registry's per-service files and supervises one service. writeServiceConfig and
 * readServiceConfig turn a ServiceConfig into key=value lines and back, and readSupervisorStatus
 * parses what writeStatus writes. The run method loops: it rereads the configuration, spawns the
 * program with NOTIFY_SOCKET naming the supervisor's datagram socket, and lets superviseChild wait
 * while passing on a stop and applying the program's reports. It then decides from the exit status
 * and the restart window whether to start again. requestStop sets an atomic flag and writes a byte
 * to a self-pipe, which wakes the polls in wait and superviseChild.
 */
#include "platform/ServiceSupervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/FileIo.h"
#include "platform/ServiceHost.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// CR, LF and NUL are refused because each value is stored as one key=value line, and a newline
// inside a value would start another key.
bool oneLine(const std::string& s) { return s.find_first_of("\r\n", 0) == std::string::npos && s.find('\0') == std::string::npos; }

// Stopped falls out of the switch to the final return, so a value outside the enumeration is also
// named "stopped".
const char* stateName(ServiceStatus s) {
    switch (s) {
        case ServiceStatus::StartPending: return "start-pending";
        case ServiceStatus::Running: return "running";
        case ServiceStatus::StopPending: return "stop-pending";
        case ServiceStatus::Stopped: break;
    }
    return "stopped";
}

// An unknown name gives nullopt, which readSupervisorStatus treats as a missing state line.
std::optional<ServiceStatus> stateFromName(const std::string& s) {
    for (auto st : {ServiceStatus::Stopped, ServiceStatus::StartPending, ServiceStatus::Running,
                    ServiceStatus::StopPending})
        if (s == stateName(st)) return st;
    return std::nullopt;
}

// Only unsigned decimal digits are accepted, at most 18 of them, so the value stays below 10^18
// and fits a 64-bit long for std::stol.
std::optional<long> number(const std::string& s) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stol(s);
}

}  // namespace

fs::path serviceFile(const fs::path& root, const std::string& name, const char* suffix) {
    return root / (name + suffix);
}

// Every text field and every argument is checked before anything is written, so a rejected
// configuration leaves an earlier file as it was.
bool writeServiceConfig(const fs::path& root, const ServiceConfig& c) {
    if (!validServiceName(c.name) || !oneLine(c.displayName) || !oneLine(c.program) || !oneLine(c.workingDirectory))
        return false;
    std::ostringstream out;
    out << "name=" << c.name << "\ndisplayName=" << c.displayName << "\nprogram=" << c.program
        << "\nworkingDirectory=" << c.workingDirectory << "\nrestartDelayMs=" << c.restartDelay.count()
        << "\nmaxRestarts=" << c.maxRestarts << "\nrestartWindowS=" << c.restartWindow.count() << "\n";
    for (const auto& a : c.arguments) {
        if (!oneLine(a)) return false;
        out << "arg=" << a << "\n";
    }
    return makeFolders(root) && writeFileAtomic(serviceFile(root, c.name, ".conf"), out.str(), 0600);
}

// Unknown keys and lines without '=' are skipped. A repeated key keeps its last value, except arg,
// which appends in file order. A numeric key whose value is not plain digits keeps its default.
std::optional<ServiceConfig> readServiceConfig(const fs::path& root, const std::string& name) {
    if (!validServiceName(name)) return std::nullopt;
    std::ifstream in(serviceFile(root, name, ".conf"));
    if (!in) return std::nullopt;
    ServiceConfig c;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The line is split at the first '=', so "arg=--mode=fast" gives the argument
        // "--mode=fast".
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "name") c.name = value;
        else if (key == "displayName") c.displayName = value;
        else if (key == "program") c.program = value;
        else if (key == "workingDirectory") c.workingDirectory = value;
        else if (key == "arg") c.arguments.push_back(value);
        else if (auto n = number(value)) {
            if (key == "restartDelayMs") c.restartDelay = std::chrono::milliseconds(*n);
            else if (key == "maxRestarts") c.maxRestarts = static_cast<int>(*n);
            else if (key == "restartWindowS") c.restartWindow = std::chrono::seconds(*n);
        }
    }
    // A file that names another service, or one without a program, counts as no configuration.
    if (c.name != name || c.program.empty()) return std::nullopt;
    return c;
}

// Without a recognised state line the result is nullopt. The exit value may carry a minus sign:
// "exit=-15" parses 15 and stores -15.
std::optional<SupervisorStatus> readSupervisorStatus(const fs::path& root, const std::string& name) {
    if (!validServiceName(name)) return std::nullopt;
    std::ifstream in(serviceFile(root, name, ".status"));
    if (!in) return std::nullopt;
    SupervisorStatus s;
    bool haveState = false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "state") {
            if (auto st = stateFromName(value)) s.state = *st, haveState = true;
        } else if (auto n = number(value)) {
            if (key == "supervisor") s.supervisor = static_cast<pid_t>(*n);
            else if (key == "main") s.main = static_cast<pid_t>(*n);
        }
        if (key == "exit" && !value.empty()) {
            bool negative = value[0] == '-';
            if (auto n = number(negative ? value.substr(1) : value)) s.lastExit = static_cast<int>(negative ? -*n : *n);
        }
    }
    if (!haveState) return std::nullopt;
    return s;
}

// Close-on-exec keeps the pipe out of the spawned program. If pipe2 fails, both ends stay -1 and
// poll ignores that entry, so a stop is seen only when a poll times out.
ServiceSupervisor::ServiceSupervisor(fs::path root, std::string name, SupervisorHooks hooks)
    : root_(std::move(root)), name_(std::move(name)), hooks_(std::move(hooks)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = p[0];
        wakeWrite_ = p[1];
    }
}

ServiceSupervisor::~ServiceSupervisor() {
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

// The flag is set before the byte is written, so a poll woken by the byte already sees it. A write
// that fails on a full pipe still leaves a byte waiting to wake the reader.
void ServiceSupervisor::requestStop() {
    stop_ = true;
    if (wakeWrite_ >= 0) {
        char c = 1;
        ssize_t ignored = write(wakeWrite_, &c, 1);
        (void)ignored;
    }
}

// main is 0 while no program runs, and the exit line appears only after a program has ended.
bool ServiceSupervisor::writeStatus(ServiceStatus state, pid_t main) {
    std::string text = std::string("state=") + stateName(state) + "\nsupervisor=" + std::to_string(getpid()) +
                       "\nmain=" + std::to_string(main) + "\n";
    if (lastExit_) text += "exit=" + std::to_string(*lastExit_) + "\n";
    const fs::path file = serviceFile(root_, name_, ".status");
    if (writeFileAtomic(file, text, 0644)) return true;
    std::cerr << kSupervisorProgram << ": cannot write " << file << " (state " << stateName(state) << ")\n";
    return false;
}

bool ServiceSupervisor::deleted() const {
    std::error_code ec;
    return fs::exists(serviceFile(root_, name_, ".deleted"), ec);
}

// A sleep hook replaces the wait entirely and ignores stop requests. Otherwise each poll gets the
// time still left: a 1000 ms wait woken after 300 ms polls again for about 700 ms, unless stop_ is
// set.
void ServiceSupervisor::wait(std::chrono::milliseconds d) {
    if (hooks_.sleep) {
        hooks_.sleep(d);
        return;
    }
    pollfd p{wakeRead_, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + d;
    while (!stop_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

namespace {

// The socket the program's readiness reports come to, bound at path and
// passing the sender's credentials; -1 when it cannot be made.
int openNotifySocket(const fs::path& path) {
    // A path that cannot fit sun_path together with its NUL gives -1 before strcpy runs. A
    // leftover file at the path is unlinked because bind fails on an existing one. SO_PASSCRED
    // attaches each sender's credentials.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) return -1;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    std::strcpy(addr.sun_path, path.c_str());
    unlink(path.c_str());
    int on = 1;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// One report: its length, 0 when it is not from the program's own process
// (reports count only from there, as NotifyAccess=main), -1 when none waits.
ssize_t receiveFrom(int fd, pid_t pid, char* buf, size_t size) {
    // A datagram without credentials, or one from another process such as a child of the program,
    // gives 0 and is dropped by the caller.
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return cred.pid == pid ? n : 0;
        }
    return 0;
}

}  // namespace

// Drains every waiting datagram; each may hold several lines and is cut at 4096 bytes. READY=1
// moves only StartPending to Running, so a repeated READY writes nothing, and STOPPING=1 writes
// StopPending once.
void ServiceSupervisor::takeReports(int sock, pid_t child, ServiceStatus& state) {
    char msg[4096];
    ssize_t n;
    while ((n = receiveFrom(sock, child, msg, sizeof msg)) >= 0) {
        if (n == 0) continue;  // not from the program itself: ignored
        std::istringstream lines(std::string(msg, static_cast<size_t>(n)));
        std::string l;
        while (std::getline(lines, l)) {
            if (l == "READY=1" && state == ServiceStatus::StartPending)
                writeStatus(state = ServiceStatus::Running, child);
            else if (l == "STOPPING=1" && state != ServiceStatus::StopPending)
                writeStatus(state = ServiceStatus::StopPending, child);
        }
    }
}

// SIGTERM is sent only once. The 50 ms poll bounds how late the program's exit is seen, because
// its ending wakes neither descriptor. The wake pipe is drained so that later polls block again.
int ServiceSupervisor::superviseChild(pid_t child, int sock) {
    ServiceStatus state = ServiceStatus::StartPending;
    writeStatus(state, child);
    bool termSent = false;
    int status = 0;
    for (;;) {
        pid_t w = waitpid(child, &status, WNOHANG);
        if (w == child || (w < 0 && errno != EINTR)) break;
        if (stop_ && !termSent) {
            kill(child, SIGTERM);
            termSent = true;
            if (state != ServiceStatus::StopPending) writeStatus(state = ServiceStatus::StopPending, child);
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        poll(fds, 2, 50);
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (read(wakeRead_, buf, sizeof buf) > 0) {
            }
        }
        takeReports(sock, child, state);
    }
    return status;
}

int ServiceSupervisor::run() {
    auto now = [this] { return hooks_.now ? hooks_.now() : std::chrono::steady_clock::now(); };
    const fs::path socketPath = serviceFile(root_, name_, ".notify");
    const int sock = openNotifySocket(socketPath);
    // Without the socket nothing is started: the status becomes Stopped and the result is 1.
    if (sock < 0) {
        writeStatus(ServiceStatus::Stopped, 0);
        return 1;
    }

    std::deque<std::chrono::steady_clock::time_point> restarts;
    int result = 1;
    for (;;) {
        // The configuration is reread before every start, so a reconfigured service takes its new
        // settings at the next restart. A vanished configuration ends with 1, and a stop ends with
        // 0.
        auto config = readServiceConfig(root_, name_);
        if (!config || stop_ || deleted()) {
            result = stop_ ? 0 : result;
            break;
        }
        // Unseen, a started program would run on while its manager counts
        // the start as failed (and may start it once more).
        if (!writeStatus(ServiceStatus::StartPending, 0)) break;
        SpawnOptions options;
        options.workingDirectory =
            config->workingDirectory.empty() ? fs::path(config->program).parent_path().string() : config->workingDirectory;
        options.extraEnv.push_back("NOTIFY_SOCKET=" + socketPath.string());
        auto child = spawnChild(config->program, config->arguments, options);
        if (!child) break;
        const int status = superviseChild(*child, sock);
        // Exit code n gives n, death by signal s gives -s (SIGKILL gives -9), and anything else
        // gives -1.
        lastExit_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A stop or exit code 0 gives 0, while a deletion after a failing exit gives 1.
        if (stop_ || deleted() || clean) {
            result = (stop_ || clean) ? 0 : 1;
            break;
        }
        // Failed: restart unless the window's restarts are used up.
        auto t = now();
        while (!restarts.empty() && t - restarts.front() >= config->restartWindow) restarts.pop_front();
        // Only restarts inside the window are still counted. With maxRestarts 3, a fourth failure
        // within the window ends supervision with 1, and maxRestarts 0 gives up at the first
        // failure.
        if (static_cast<int>(restarts.size()) >= config->maxRestarts) break;
        // The service shows as about to start during the delay, and the restart is stamped only
        // after the delay.
        writeStatus(ServiceStatus::StartPending, 0);
        wait(config->restartDelay);
        restarts.push_back(now());
    }
    close(sock);
    unlink(socketPath.c_str());
    // Stopped is the last status; a deletion marked before or while it is
    // written is done here, one marked after it by the deleting side.
    writeStatus(ServiceStatus::Stopped, 0);
    if (deleted()) {
        std::error_code ec;
        for (const char* suffix : {".conf", ".status", ".deleted"}) fs::remove(serviceFile(root_, name_, suffix), ec);
    }
    return result;
}

// The registry folder must be absolute and the name valid, else the exit code is 2. SIGTERM and
// SIGINT request a stop, while SIGHUP does nothing. A missing configuration returns 1 before any
// status is written.
int supervisorMain(int argc, char** argv) {
    if (argc != 3 || !validServiceName(argv[2]) || argv[1][0] != '/') {
        std::cerr << "usage: " << kSupervisorProgram << " <registry folder> <service name>\n";
        return 2;
    }
    ServiceSupervisor supervisor(argv[1], argv[2]);
    SignalThread signals({SIGTERM, SIGINT, SIGHUP}, [&](int sig) {
        if (sig != SIGHUP) supervisor.requestStop();
    });
    if (!readServiceConfig(argv[1], argv[2])) {
        std::cerr << kSupervisorProgram << ": no service \"" << argv[2] << "\" in " << argv[1] << "\n";
        return 1;
    }
    return supervisor.run();
}

}  // namespace platform
