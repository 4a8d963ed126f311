#include "service/app/ServiceMain.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/LanguageConfig.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "platform/CrashHandler.h"
#include "platform/FileIo.h"
#include "platform/ServiceHost.h"
#include "service/core/settings/AppSettings.h"
#include "service/core/identity/AuthInitService.h"
#include "service/core/identity/LocalSecrets.h"
#include "service/app/OpenFileLimit.h"
#include "service/core/log/CrowFileLogger.h"
#include "service/core/db/Database.h"
#include "service/core/settings/ServerCertificate.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace fs = std::filesystem;

bool isServiceMode = false;

namespace {

// The stop request of either mode: the start-up checks it between its steps
// and the run waits for it.
struct RunState {
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopRequested = false;
};
RunState g_run;
int g_serviceResult = 0;  // runServer's result in service mode

// The log cannot be written (a read-only or full program folder): said on
// standard error and to the system log, since the log itself cannot say it.
void reportLogFailure(const fs::path& folder, const std::string& failure) {
    std::string line = "QuonService: cannot start: the log cannot be written (" + failure + "); is the program folder " +
                       folder.string() + " read-only or full?";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    openlog("QuonService", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", line.c_str());
    closelog();
}

void removeAdapters() {
    auto& seam = startupSeams().removeResidualAdapters;
    if (seam) seam();
}

bool stopRequested() {
    std::lock_guard<std::mutex> lock(g_run.mutex);
    return g_run.stopRequested;
}

// True (with one line) when a stop arrived during the start-up: the start-up
// ends there instead of starting what the stop would end again.
bool startupStopped() {
    if (!stopRequested()) return false;
    QLOG_INFO << "[Main] Start-up ended: a stop was requested";
    return true;
}

enum class Listening { Yes, Failed, Stopped };

// Waits until `app` listens, its run ends (a bind failure, in `failure`) or a
// stop is requested.
Listening waitListening(ApiApp& app, std::future<void>& run, std::string& failure) {
    for (;;) {
        if (app.wait_for_server_start(std::chrono::milliseconds(50))) return Listening::Yes;
        if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            try {
                run.get();
                failure = "the server ended before it listened";
            } catch (const std::exception& e) {
                failure = e.what();
            }
            return Listening::Failed;
        }
        if (stopRequested()) return Listening::Stopped;
    }
}

void skipped(const char* step) { QLOG_INFO << safeFormat("[Main] Start-up step skipped, not in this build: {}", step); }

// Base-10 int as the command line gives it: leading blanks and a sign allowed,
// trailing text ignored; nothing when there is no number or it leaves int range.
std::optional<long> leadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t digits = i;
    long long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i++] - '0');
        if (v > 2147483648LL) return std::nullopt;
    }
    if (i == digits) return std::nullopt;
    v = negative ? -v : v;
    if (v > 2147483647LL) return std::nullopt;
    return static_cast<long>(v);
}

CrowFileLogger& serviceLogger() {
    // Lives to the end of the process: threads may log while it exits.
    static CrowFileLogger* logger =
        new CrowFileLogger(CrowFileLogger::ServiceLog{CrowFileLogger::maxTotalBytesSetting(ProgramSettings::instance())});
    return *logger;
}

}  // namespace

StartupSeams& startupSeams() {
    static StartupSeams seams;
    return seams;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    if (args.size() >= 2 && args[1] == "--service") {
        cl.serviceMode = true;
        return cl;
    }
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-p") continue;
        auto v = leadingInt(args[i + 1]);
        if (!v || *v < 0 || *v > 65535) {
            cl.error = "-p needs a port number from 0 to 65535, got \"" + args[i + 1] + "\"";
            cl.apiPort.reset();
        } else {
            cl.apiPort = static_cast<int>(*v);
            cl.error.clear();
        }
        ++i;
    }
    return cl;
}

int findApiPort(int start) {
    for (int p = start; p <= 65535; ++p)
        if (!isPortInUse(p)) return p;
    return start;
}

std::optional<int> findPeerLinkPort(int apiPort) {
    for (int k = std::max(apiPort + 1, 1); k <= 65535; ++k)
        if (!isPortInUse(k)) return k;
    // Nothing above an API port at the top of the range: the unprivileged ports below it.
    for (int k = 1024; k < apiPort; ++k)
        if (!isPortInUse(k)) return k;
    return std::nullopt;
}

bool writeServicePortFile(const fs::path& folder, int port) {
    return platform::writeFileAtomic(folder / "service.port", std::to_string(port), 0644);
}

std::string readFileBinary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool readLanguageSetup(const fs::path& folder, std::string& out) {
    fs::path file = folder / "LanguageSetup.ini";
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::getline(in, out);
    in.close();
    std::error_code ec;
    fs::remove(file, ec);
    // Left in place it would only be read again at the next start.
    if (ec) QLOG_CRITICAL << safeFormat("[Main] Could not delete LanguageSetup.ini: {}", ec.message());
    return true;
}

std::string toLanguageKey(const std::string& text) {
    auto v = leadingInt(text);
    if (!v) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(*v));
    return buf;
}

void applyStartupLanguage(const fs::path& folder) {
    auto& language = LanguageConfig::getInstance();
    language.init();
    std::string text;
    if (readLanguageSetup(folder, text)) {
        QLOG_INFO << safeFormat("[Main] read language {}", text);
        // The installer's choice is stored for the desktop program; this run
        // keeps its default language. A failed save is logged by the database.
        static_cast<void>(Database::getInstance().setLanguage(language.codeForLcid(toLanguageKey(text))));
        return;
    }
    std::optional<std::string> code;
    try {
        code = Database::getInstance().getLanguage();
    } catch (const DatabaseError& e) {
        // This run keeps its default language.
        QLOG_WARNING << safeFormat("[Main] The stored language cannot be read: {}", e.what());
    }
    if (code) {
        language.setCurrentLanguage(*code);
        QLOG_INFO << safeFormat("[Main] Set language code from database: {}", *code);
    } else {
        QLOG_INFO << "[Main] read language falied";
    }
}

void initSessionCookie() {
    try {
        std::string token = keepNewSessionToken();
        QLOG_INFO << safeFormat("[Main] Cookie initialized: {}", redact(token));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[Main] Failed to initialize cookie: {}", e.what());
    }
}

void serviceControlHandler(uint32_t control) {
    switch (control) {
        case 1:
            QLOG_INFO << "[Main] Received STOP signal.";
            platform::notifyServiceState(platform::ServiceState::StopPending, 1, 3000);
            break;
        case 15:
            QLOG_INFO << "[Main] Received PRESHUTDOWN signal. Cleaning up adapters...";
            platform::notifyServiceState(platform::ServiceState::StopPending, 1, 5000);
            break;
        case 5:
            QLOG_INFO << "[Main] Received SHUTDOWN signal.";
            break;
        default:
            QLOG_INFO << safeFormat("[Main] Received UNKNOWN signal: {}", control);
            return;
    }
    removeAdapters();
    stopServers();
    platform::notifyServiceState(platform::ServiceState::Stopped, 0, 0);
}

void stopServers() {
    std::lock_guard<std::mutex> lock(g_run.mutex);
    g_run.stopRequested = true;
    g_run.stopped.notify_all();
}

void serviceMain(const RunOptions& options) {
    // RUNNING (READY=1) follows once both servers listen and the agent runs.
    platform::notifyServiceState(platform::ServiceState::StartPending, 0, 0);
    char name[] = "QuonService";
    char flag[] = "--service";
    char* argv[] = {name, flag, nullptr};
    g_serviceResult = runServer(2, argv, options);
    if (g_serviceResult != 0) platform::notifyServiceState(platform::ServiceState::Stopped, 0, 0);
}

int runServer(int argc, char** argv, const RunOptions& options) {
    std::vector<std::string> args(argv, argv + argc);
    CommandLine cl = parseCommandLine(args);
    // Nothing the service makes is writable by others, whatever umask it was started with.
    ::umask(022);
    // The service is mostly its local server; before the threads start.
    web::tuneAllocatorForServer();

    // The program folder is the working directory of every relative path.
    fs::path folder = options.programFolder.empty() ? getExeDirectory() : options.programFolder;
    std::error_code ec;
    if (!folder.empty()) fs::current_path(folder, ec);

    // WireGuard helper and configuration paths.
    if (startupSeams().initWireGuardPaths) startupSeams().initWireGuardPaths();

    // Console events and signals: handled on one thread, never in a handler.
    std::unique_ptr<platform::SignalThread> signals;
    if (!isServiceMode && options.handleSignals) {
        signals = std::make_unique<platform::SignalThread>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP}, [](int sig) {
            if (sig == SIGHUP) {
                QLOG_INFO << "[Main] Received exit signal, cleaning up...";
                removeAdapters();
                return;
            }
            QLOG_INFO << safeFormat("[Main] Received system signal {}, cleaning up...", sig);
            removeAdapters();
            stopServers();
        });
    }

    // Crash dumps, then the log and its configuration.
    installCrashHandler();
    web::logger::setHandler(&serviceLogger());
    if (!isServiceMode) serviceLogger().echoTo(stderr, web::LogLevel::Warning);
    loadLogConfig();
    raiseOpenFileLimit();

    // Adapters left over from an earlier run.
    QLOG_INFO << "[Main] Service startup: Cleaning up any residual WireGuard adapters...";
    if (std::string failure = serviceLogger().failure(); !failure.empty()) {
        reportLogFailure(folder, failure);
        return kExitLogFailed;
    }
    restrictLocalSecrets(ProgramSettings::instance());
    try {
        removeAdapters();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[Main] Startup cleanup failed: {}", e.what());
    }
    if (startupStopped()) return 0;

    // Session token of the local API.
    initSessionCookie();

    // The API server and the peer-link server.
    auto api = std::make_unique<ApiApp>();
    auto peerLink = std::make_unique<ApiApp>();

    // API port: searched and published in service mode, "-p" in console mode.
    int apiPort = options.basePort;
    if (isServiceMode) {
        apiPort = findApiPort(options.basePort);
        writeServicePortFile(folder, apiPort);
    } else if (!cl.error.empty()) {
        QLOG_CRITICAL << safeFormat("[Main] Invalid command line: {}", cl.error);
        return kExitBadArguments;
    } else if (cl.apiPort) {
        apiPort = *cl.apiPort;
        QLOG_INFO << safeFormat("[Main] Quon Server port {}.", apiPort);
    }

    // Peer-link port: one that is free now and is not the API port. The agent
    // learns it only once the peer-link server holds it.
    const std::optional<int> peerLinkPort = findPeerLinkPort(apiPort);
    if (!peerLinkPort) {
        QLOG_CRITICAL << safeFormat("[Main] Cannot start the peer-link server: no free port besides the API port {}",
                                    apiPort);
        return kExitBindFailed;
    }

    // No server runs without a client identity.
    {
        auto identity = AuthInitService::getInstance().getOrGenerateClientId();
        if (identity.code != 0) {
            QLOG_INFO << safeFormat("[Main] Authentication initialization failed: {}", identity.message);
            return kExitIdentityFailed;
        }
        if (identity.data.empty())
            QLOG_WARNING << "[Main] Authentication initialized with an empty client id";
        else
            QLOG_INFO << "[Main] Authentication initialized successfully";
    }
    if (startupStopped()) return 0;

    // From here on what the start-up began (the icon work) is ended with it.
    auto endStartup = [](int code) {
        if (startupSeams().onStopping) startupSeams().onStopping();
        return code;
    };

    // Icon cache and the installer's language choice.
    if (startupSeams().warmupIcons)
        startupSeams().warmupIcons();
    else
        skipped("icon cache warm-up");
    applyStartupLanguage(folder);

    // WebSocket and upgrade routes.
    if (startupSeams().registerWebsocketRoutes) {
        startupSeams().registerWebsocketRoutes(*api, true);
        startupSeams().registerWebsocketRoutes(*peerLink, false);
    } else {
        skipped("WebSocket routes");
    }
    if (startupSeams().registerUpgradeRoutes)
        startupSeams().registerUpgradeRoutes(*api);
    else
        skipped("upgrade routes");
    if (startupStopped()) return endStartup(0);

    // No server runs without its TLS context.
    fs::path certPath = folder / "QuonService.crt";
    fs::path keyPath = folder / "QuonService.key";
    if (!ensureServerCertificate()) {
        certPath = folder / "backup" / "QuonService.crt";
        keyPath = folder / "backup" / "QuonService.key";
    }
    try {
        const std::string certPem = readFileBinary(certPath);
        const std::string keyPem = readFileBinary(keyPath);
        // One context serves both: the certificate is parsed and checked once.
        auto tls = web::makeTlsContext(certPem, keyPem);
        api->ssl(tls);
        peerLink->ssl(tls);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[Main] Cannot load the TLS certificate {}: {}", certPath.string(), e.what());
        return endStartup(kExitTlsFailed);
    }
    // Concurrency: how many handlers may run (and block) at once; the I/O
    // threads follow the cores and handler threads start only when needed.
    api->bindaddr("127.0.0.1").port(static_cast<uint16_t>(apiPort)).concurrency(256).static_dir(folder / "static");
    peerLink->bindaddr("127.0.0.1")
        .port(static_cast<uint16_t>(*peerLinkPort))
        .concurrency(2)
        .static_dir(folder / "static");
    api->get_middleware().setServerPort(static_cast<uint16_t>(apiPort));
    peerLink->get_middleware().setServerPort(static_cast<uint16_t>(*peerLinkPort));

    // VPN routes, then the icon route.
    if (startupSeams().registerVpnRoutes)
        startupSeams().registerVpnRoutes(*api);
    else
        skipped("VPN routes");
    if (startupSeams().registerIconRoute)
        startupSeams().registerIconRoute(*api);
    else
        skipped("icon route");
    if (startupStopped()) return endStartup(0);

    // Both servers listen before the agent is told the peer-link port and
    // before the start counts as done; a server that cannot listen ends the
    // start at once (the service manager starts it again).
    std::future<void> peerRun = peerLink->run_async();
    std::future<void> apiRun = api->run_async();
    int result = 0;
    auto stopBoth = [&] {
        if (startupSeams().onStopping) startupSeams().onStopping();
        api->stop();
        peerLink->stop();
        for (auto* f : {&apiRun, &peerRun}) {
            if (!f->valid()) continue;
            try {
                f->get();
            } catch (const std::exception& e) {
                QLOG_CRITICAL << safeFormat("[Main] Server failed: {}", e.what());
                result = kExitBindFailed;
            }
        }
    };
    struct Server {
        const char* name;
        ApiApp& app;
        std::future<void>& run;
    };
    for (Server server : {Server{"API", *api, apiRun}, Server{"peer-link", *peerLink, peerRun}}) {
        std::string failure;
        Listening state = waitListening(server.app, server.run, failure);
        if (state == Listening::Stopped) {
            startupStopped();
            stopBoth();
            return result;
        }
        if (state == Listening::Failed) {
            QLOG_CRITICAL << safeFormat("[Main] Cannot start the {} server: {}", server.name, failure);
            stopBoth();
            return kExitBindFailed;
        }
    }
    if (startupStopped()) {
        stopBoth();
        return result;
    }

    // The peer agent, on the port the peer-link server now holds.
    if (startupSeams().startPeerAgent)
        startupSeams().startPeerAgent(peerLink->port());
    else
        skipped("peer agent");

    QLOG_INFO << safeFormat("[Main] Service ready: API port {}, peer-link port {}", api->port(), peerLink->port());
    if (isServiceMode) {
        platform::notifyServiceState(platform::ServiceState::Running, 0, 0);
    } else {
        std::printf("QuonService ready: https://127.0.0.1:%u/ (peer link on port %u)\n", unsigned{api->port()},
                    unsigned{peerLink->port()});
        std::fflush(stdout);
    }
    if (options.onListening) options.onListening(api->port(), peerLink->port());

    // Run until a stop. The start-up's and the stop's lines are written at
    // once; in between the log is buffered, off the requests' path.
    serviceLogger().setBuffered(true);
    {
        std::unique_lock<std::mutex> lock(g_run.mutex);
        g_run.stopped.wait(lock, [] { return g_run.stopRequested; });
    }
    serviceLogger().setBuffered(false);
    stopBoth();
    return result;
}

int serviceEntry(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--service") {
        isServiceMode = true;
        // Signals are blocked here, before any other thread exists, and taken
        // on one thread: SIGTERM (and SIGINT) is the stop control.
        platform::SignalThread signals({SIGTERM, SIGINT, SIGHUP}, [](int sig) {
            if (sig == SIGHUP) {
                QLOG_INFO << "[Main] Received SIGHUP, ignored in service mode.";
                return;
            }
            serviceControlHandler(1);
        });
        serviceMain();
        return g_serviceResult;
    }
    return runServer(argc, argv);
}
