/*
 * Installs, starts, stops, queries and removes named services through one of two ServiceManager
 * back ends. SystemdManager writes unit files into a folder and drives systemctl, through an
 * injected CommandRunner or runProcess. LocalManager keeps a service's .conf, .status, .deleted
 * and .notify files under a root folder and launches a detached supervisor program whose status
 * file it reads back. Both start methods finish in awaitAnswer, which polls the caller's
 * StartCheck until the service answers, is given up, or the wait ends. httpsServiceAnswers is one
 * such check: a TLS request on loopback that must meet one stored certificate.
 */
#include "platform/ServiceManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceSupervisor.h"
#include "platform/System.h"
#include "platform/TextChecks.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// '%' starts a specifier in every unit value.
std::string escapeSpecifiers(const std::string& s) {
    // Example: "50%" becomes "50%%".
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// One word of ExecStart in double quotes: '\' and '"' escaped, '%' and '$' doubled.
std::string execWord(const std::string& s) {
    // Example: a"b$ becomes "a\"b$$"; spaces stay inside the quotes, so each argument remains one
    // word.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        else if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out + "\"";
}

using Clock = std::chrono::steady_clock;

// Asks `check.answered` every interval until it says yes while `running`
// (Started), `failed` says the service has been given up, or the wait has
// passed (both Failed). A failed program may be started again by its manager
// meanwhile: it counts once it runs and answers.
StartResult awaitAnswer(const StartCheck& check, Clock::time_point end, const std::function<bool()>& failed,
                        const std::function<bool()>& running, StartResult onAnswer) {
    for (;;) {
        // With no answered callback, running alone is enough. The answer is tested before the
        // deadline, so a service that answers on the last poll still counts.
        if ((!check.answered || check.answered()) && running()) return onAnswer;
        if (failed() || Clock::now() >= end) return StartResult::Failed;
        std::this_thread::sleep_for(check.interval);
    }
}

std::string workingFolder(const ServiceConfig& c) {
    // Example: program /opt/app/bin/server with no working directory runs in /opt/app/bin.
    return c.workingDirectory.empty() ? fs::path(c.program).parent_path().string() : c.workingDirectory;
}

class SystemdManager : public ServiceManager {
public:
    SystemdManager(fs::path folder, CommandRunner runner) : folder_(std::move(folder)), runner_(std::move(runner)) {}
    std::string kind() const override { return "systemd"; }

    bool exists(const std::string& name) override {
        std::error_code ec;
        // The name is checked first; it then has no '/' or leading dot, so the unit file stays
        // inside folder_.
        return validServiceName(name) && fs::exists(unitFile(name), ec);
    }
    CreateResult create(const ServiceConfig& config) override {
        if (!validServiceName(config.name)) return CreateResult::Failed;
        if (exists(config.name)) return CreateResult::Exists;
        return install(config) ? CreateResult::Created : CreateResult::Failed;
    }
    // Only an existing unit is rewritten, reloaded and enabled; a running service is not restarted
    // here.
    bool reconfigure(const ServiceConfig& config) override { return exists(config.name) && install(config); }
    StartResult start(const std::string& name, const StartCheck& check) override {
        if (!validServiceName(name)) return StartResult::Failed;
        // The deadline is fixed before the systemctl calls, so their time counts against the wait.
        const auto end = Clock::now() + check.wait;
        StartResult result = StartResult::Started;
        // An active unit is not started again, but it still has to answer before AlreadyRunning is
        // returned.
        if (ok({"systemctl", "is-active", "--quiet", unit(name)}))
            result = StartResult::AlreadyRunning;
        else if (!ok({"systemctl", "start", unit(name)}))
            return StartResult::Failed;
        // Failed, or inactive after giving up on its restarts.
        return awaitAnswer(check, end, [&] { return query(name) == ServiceStatus::Stopped; }, [] { return true; },
                           result);
    }
    bool stop(const std::string& name) override {
        // --no-block queues the stop job and returns at once, so true means the request was
        // accepted, not that the service has ended.
        return validServiceName(name) && ok({"systemctl", "stop", "--no-block", unit(name)});
    }
    std::optional<ServiceStatus> query(const std::string& name) override {
        if (!validServiceName(name)) return std::nullopt;
        // --value prints only the state, such as "active" followed by a newline; the first line is
        // kept.
        RunResult r = run({"systemctl", "show", "--property=ActiveState", "--value", unit(name)});
        if (!r.started || r.exitCode != 0) return std::nullopt;
        std::string state = r.out.substr(0, r.out.find_first_of("\r\n"));
        if (state == "active" || state == "reloading") return ServiceStatus::Running;
        if (state == "activating") return ServiceStatus::StartPending;
        if (state == "deactivating") return ServiceStatus::StopPending;
        if (state == "inactive" || state == "failed") return ServiceStatus::Stopped;
        // Any other state text gives no status.
        return std::nullopt;
    }
    bool remove(const std::string& name) override {
        if (!exists(name)) return false;
        // The result of disable is not checked; removal goes on either way.
        run({"systemctl", "disable", unit(name)});
        std::error_code ec;
        bool removed = fs::remove(unitFile(name), ec);
        // The reload runs even when the file could not be removed.
        bool reloaded = ok({"systemctl", "daemon-reload"});
        return removed && reloaded;
    }

private:
    static std::string unit(const std::string& name) { return name + ".service"; }
    fs::path unitFile(const std::string& name) const { return folder_ / unit(name); }
    RunResult run(const std::vector<std::string>& argv) {
        // With no runner, a real process is run with a 90-second limit.
        return runner_ ? runner_(argv) : runProcess(argv, std::chrono::seconds(90));
    }
    bool ok(const std::vector<std::string>& argv) {
        RunResult r = run(argv);
        // A timed-out command counts as failed whatever its exit code.
        return r.started && !r.timedOut && r.exitCode == 0;
    }
    bool install(const ServiceConfig& config) {
        auto text = systemdUnitText(config);
        // Unit text is built and checked first, so a rejected config writes nothing; the file is
        // written whole with mode 0644.
        if (!text || !makeFolders(folder_) || !writeFileAtomic(unitFile(config.name), *text, 0644)) return false;
        // The reload comes before enable, so systemd has read the new file when it is enabled.
        return ok({"systemctl", "daemon-reload"}) && ok({"systemctl", "enable", unit(config.name)});
    }

    fs::path folder_;
    CommandRunner runner_;
};

class LocalManager : public ServiceManager {
public:
    LocalManager(fs::path root, fs::path supervisor) : root_(std::move(root)), supervisor_(std::move(supervisor)) {}
    std::string kind() const override { return "local"; }

    bool exists(const std::string& name) override {
        std::error_code ec;
        // A service exists exactly when its .conf file does.
        return validServiceName(name) && fs::exists(serviceFile(root_, name, ".conf"), ec);
    }
    CreateResult create(const ServiceConfig& config) override {
        if (!validServiceName(config.name)) return CreateResult::Failed;
        if (exists(config.name)) return CreateResult::Exists;
        return writeServiceConfig(root_, config) ? CreateResult::Created : CreateResult::Failed;
    }
    bool reconfigure(const ServiceConfig& config) override {
        if (!exists(config.name) || !writeServiceConfig(root_, config)) return false;
        std::error_code ec;
        // A .deleted mark is written when a service is removed while it runs; configuring it again
        // drops the mark.
        fs::remove(serviceFile(root_, config.name, ".deleted"), ec);  // configured again: kept
        return true;
    }
    StartResult start(const std::string& name, const StartCheck& check) override {
        if (!exists(name)) return StartResult::Failed;
        const auto end = Clock::now() + check.wait;
        // A live supervisor that is not stopped is not started twice; the wait is judged against
        // that same supervisor's pid.
        if (auto s = live(name); s && s->state != ServiceStatus::Stopped)
            return awaitAnswer(check, end, [&] { return givenUp(name, s->supervisor); },
                               [&] { return runningUnder(name, s->supervisor); }, StartResult::AlreadyRunning);
        std::error_code ec;
        // An earlier status is dropped; status written by another supervisor is also ignored by
        // comparing pids below.
        fs::remove(serviceFile(root_, name, ".status"), ec);
        // A session of its own: the installer's terminal and its signals
        // (Ctrl-C, hang-up) do not reach the service.
        SpawnOptions options;
        options.newSession = true;
        // The supervisor gets the registry root and the service name as its arguments.
        auto pid = spawnDetached(supervisor_.string(), {root_.string(), name}, options);
        if (!pid) return StartResult::Failed;
        // Once the supervisor has the program running (or ready), it must
        // answer while it runs: a program that keeps ending before it does
        // is given up by the supervisor, which fails the start at once.
        while (Clock::now() < end) {
            auto s = readSupervisorStatus(root_, name);
            if (s && s->supervisor == *pid) {
                if (s->state == ServiceStatus::Stopped) return StartResult::Failed;
                if (s->main > 0) break;
            }
            if (!processExists(*pid)) return StartResult::Failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return awaitAnswer(check, end, [&] { return givenUp(name, *pid); }, [&] { return runningUnder(name, *pid); },
                           StartResult::Started);
    }
    bool stop(const std::string& name) override {
        auto s = live(name);
        // With no live supervisor, a known service counts as stopped and an unknown one fails.
        if (!s) return exists(name);  // not running: nothing to stop
        // Only a supervisor whose program name live() has matched is signalled.
        return kill(s->supervisor, SIGTERM) == 0;
    }
    std::optional<ServiceStatus> query(const std::string& name) override {
        if (auto s = live(name)) return s->state;
        std::error_code ec;
        // A service known by its .conf, or by a status file still present, reports Stopped.
        if (exists(name) || fs::exists(serviceFile(root_, name, ".status"), ec)) return ServiceStatus::Stopped;
        return std::nullopt;
    }
    bool remove(const std::string& name) override {
        if (!exists(name)) return false;
        std::error_code ec;
        if (running(name)) {
            // While it runs, only the .deleted mark is written and the files stay; true means
            // removal is pending.
            std::ofstream(serviceFile(root_, name, ".deleted")) << "deleted\n";
            // The supervisor forgets it once stopped; if it wrote its last
            // status meanwhile, that is done here.
            if (running(name)) return true;
        }
        // Each file is removed with errors ignored; the result is whether the .conf is gone.
        for (const char* suffix : {".conf", ".status", ".deleted", ".notify"}) fs::remove(serviceFile(root_, name, suffix), ec);
        return !exists(name);
    }

private:
    bool running(const std::string& name) {
        auto s = live(name);
        return s && s->state != ServiceStatus::Stopped;
    }
    // The supervisor `supervisor` has ended or stopped the service for good.
    bool givenUp(const std::string& name, pid_t supervisor) {
        auto s = readSupervisorStatus(root_, name);
        // Any of these counts as given up: no status, a status from a different supervisor, a
        // Stopped state, or the supervisor process gone.
        return !s || s->supervisor != supervisor || s->state == ServiceStatus::Stopped || !processExists(supervisor);
    }
    // The supervisor `supervisor` has the service's program running now.
    bool runningUnder(const std::string& name, pid_t supervisor) {
        auto s = readSupervisorStatus(root_, name);
        // Both processes must still exist, since the main program may have ended before the status
        // was rewritten.
        return s && s->supervisor == supervisor && s->state != ServiceStatus::Stopped && s->main > 0 &&
               processExists(s->main) && processExists(supervisor);
    }
    // The status of a supervisor that still runs; its pid is checked to be
    // the supervisor program before anything is believed or signalled.
    std::optional<SupervisorStatus> live(const std::string& name) {
        auto s = readSupervisorStatus(root_, name);
        // Pids 1 and below and this process's own pid are rejected, so a stale or bad status never
        // sends kill to init, to a process group, or to this process.
        if (!s || s->supervisor <= 1 || s->supervisor == getpid()) return std::nullopt;
        auto program = processProgramName(s->supervisor);
        // Only the running program's name is compared, here with the supervisor file's name, so a
        // reused pid running another program is not believed.
        if (!program || *program != supervisor_.filename().string()) return std::nullopt;
        return s;
    }

    fs::path root_;
    fs::path supervisor_;
};

}  // namespace

bool validServiceName(const std::string& name) {
    // Example: "my-app.v2" passes; "", ".hidden", "a/b" and any name over 64 characters fail.
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

std::optional<std::string> systemdUnitText(const ServiceConfig& c) {
    const std::string dir = workingFolder(c);
    // Program and working folder must be absolute, and no value may hold a control character such
    // as a newline that would end a unit line.
    if (c.program.empty() || c.program[0] != '/' || dir.empty() || dir[0] != '/' || hasControlCharacter(c.program) ||
        hasControlCharacter(dir) || hasControlCharacter(c.displayName))
        return std::nullopt;
    std::string exec = execWord(c.program);
    for (const auto& a : c.arguments) {
        if (hasControlCharacter(a)) return std::nullopt;
        exec += " " + execWord(a);
    }
    auto restartSec = std::to_string(c.restartDelay.count() / 1000) +
                      (c.restartDelay.count() % 1000 ? "." + std::to_string(c.restartDelay.count() % 1000) : "");
    std::string t;
    t += "[Unit]\n";
    t += "Description=" + escapeSpecifiers(c.displayName) + "\n";
    t += "After=network-online.target\n";
    t += "Wants=network-online.target\n";
    // The first start counts against the limit too: maxRestarts + 1 starts.
    t += "StartLimitIntervalSec=" + std::to_string(c.restartWindow.count()) + "\n";
    // Example: maxRestarts 3 gives StartLimitBurst=4.
    t += "StartLimitBurst=" + std::to_string(c.maxRestarts + 1) + "\n";
    t += "\n[Service]\n";
    // With Type=notify, systemd counts the service started only once it sends READY=1, as
    // notifyServiceState does for Running; NotifyAccess=main takes status messages from the main
    // process only.
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    t += "ExecStart=" + exec + "\n";
    t += "WorkingDirectory=" + escapeSpecifiers(dir) + "\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=" + restartSec + "\n";
    t += "KillSignal=SIGTERM\n";
    t += "TimeoutStopSec=15\n";
    t += "LimitNOFILE=65536\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

bool systemdRuns() {
    struct stat st {};
    // lstat is used, so a link at that path does not count as systemd running.
    return lstat(systemPath("/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceManager> makeSystemdServiceManager(fs::path unitFolder, CommandRunner runner) {
    if (unitFolder.empty()) unitFolder = systemPath("/etc/systemd/system");
    return std::make_unique<SystemdManager>(std::move(unitFolder), std::move(runner));
}

std::unique_ptr<ServiceManager> makeLocalServiceManager(fs::path root, fs::path supervisorProgram) {
    if (root.empty()) root = systemPath(kLocalServiceRegistry);
    if (supervisorProgram.empty())
        supervisorProgram = fs::path(executablePath()).parent_path() / kSupervisorProgram;
    return std::make_unique<LocalManager>(std::move(root), std::move(supervisorProgram));
}

namespace {

// Reads the first line, drops trailing CR and spaces, and needs 1 to 5 digits within 1..65535.
// Example: "8443\r" gives 8443; "0", "70000" and "80a" give nothing.
std::optional<int> readPort(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// SIGPIPE of a server that closes while this thread writes is kept from the
// process: blocked for the thread, and one raised meanwhile taken back.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Records whether SIGPIPE was already pending, so the destructor takes back only one
        // raised while this object lived.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            // A zero timeout takes the pending SIGPIPE at once; without this, restoring the mask
            // would deliver it.
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool wasPending_ = false;
};

X509* readCertificate(const fs::path& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return nullptr;
    // Only the first PEM certificate in the file is read.
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

}  // namespace

bool httpsServiceAnswers(const fs::path& portFile, const fs::path& certificateFile, std::chrono::milliseconds timeout) {
    auto port = readPort(portFile);
    if (!port) return false;
    std::unique_ptr<X509, decltype(&X509_free)> expected(readCertificate(certificateFile), X509_free);
    // Port and expected certificate are both read before any connection is made.
    if (!expected) return false;

    NoSigpipe noSigpipe;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::unique_ptr<int, void (*)(int*)> closeFd(&fd, [](int* f) { ::close(*f); });
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // Example: 2500 ms becomes 2 s plus 500000 µs, applied to every receive and send, the TLS
    // handshake included.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*port));
    // Only the loopback address is tried.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return false;
    // The peer is checked below against the one certificate it must have.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_connect(ssl.get()) != 1) return false;
    std::unique_ptr<X509, decltype(&X509_free)> presented(SSL_get1_peer_certificate(ssl.get()), X509_free);
    // The peer must present exactly the stored certificate; X509_cmp returns 0 only for an equal
    // one.
    if (!presented || X509_cmp(presented.get(), expected.get()) != 0) return false;

    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string answer;
    char buf[256];
    // Reads until at least 9 bytes, the length of "HTTP/1.1 ", or until close or error; only the
    // first 7 are compared, so any status code counts as an answer.
    while (answer.size() < 9) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    SSL_shutdown(ssl.get());
    return answer.compare(0, 7, "HTTP/1.") == 0;
}

std::unique_ptr<ServiceManager> openServiceManager(const fs::path& programFolder) {
    // systemd when it runs on this machine, otherwise the local registry with the supervisor from
    // programFolder.
    if (systemdRuns()) return makeSystemdServiceManager();
    return makeLocalServiceManager({}, programFolder / kSupervisorProgram);
}

}  // namespace platform
