/*
 * Parses the command line, consumes the installer's language file, writes the service port file,
 * and holds the ServiceHost that joins stop requests from controls or signals with the thread
 * blocked in waitForStop. serviceEntry picks the mode: service mode starts a signal thread that
 * turns SIGTERM and SIGINT into control(1), reports StartPending and runs runServer, while console
 * mode runs runServer directly. The exit status is the runtime's serve() result, or the code of a
 * StartupEnded thrown while the runtime was built.
 */
#include "service/app/ServiceMain.h"

#include <cstdint>
#include <fstream>

#include "common/Integers.h"
#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "platform/FileIo.h"
#include "platform/ServiceHost.h"
#include "service/app/ServiceProcess.h"
#include "service/app/ServiceRuntime.h"
#include "service/core/db/Database.h"
#include "service/core/log/CrowFileLogger.h"
#include "service/core/log/Logging.h"
#include "service/core/util/SystemUtils.h"

namespace fs = std::filesystem;

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    // "--service" as the first argument ends parsing, so any "-p" after it is ignored.
    if (args.size() >= 2 && args[1] == "--service") {
        cl.serviceMode = true;
        return cl;
    }
    // Each "-p" consumes the next argument and the last one wins, setting or clearing error: "-p
    // 8500 -p 70000" leaves no port and an error, the reverse gives 8500 and no error. A trailing
    // "-p" with no value is never read.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-p") continue;
        auto v = parseLeadingInteger<int32_t>(args[i + 1]);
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

bool writeServicePortFile(const fs::path& folder, int port) {
    return platform::writeFileAtomic(folder / "service.port", std::to_string(port), 0644);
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
    auto v = parseLeadingInteger<int32_t>(text);
    if (!v) return {};
    char buf[16];
    // Pads to four lowercase hex digits: "1036" is 0x40c, written "0x040c".
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(*v));
    return buf;
}

void applyStartupLanguage(const fs::path& folder, Database& db, LanguageConfig& language) {
    language.init();
    std::string text;
    if (readLanguageSetup(folder, text)) {
        QLOG_INFO << safeFormat("[Main] read language {}", text);
        // The installer's choice is stored for the desktop program; this run
        // keeps its default language. A failed save is logged by the database.
        static_cast<void>(db.setLanguage(language.codeForLcid(toLanguageKey(text))));
        return;
    }
    std::optional<std::string> code;
    try {
        // A missing language and a DatabaseError both leave code empty and end in the failure log
        // below.
        code = db.getLanguage();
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

ServiceHost::ServiceHost(bool serviceMode) : serviceMode_(serviceMode) {}

ServiceHost::~ServiceHost() = default;

CrowFileLogger& ServiceHost::adoptLogger(std::unique_ptr<CrowFileLogger> logger) {
    logger_ = std::move(logger);
    return *logger_;
}

void ServiceHost::control(uint32_t control) {
    // Stop and pre-shutdown send a StopPending hint (3000 and 5000); shutdown sends none; an
    // unknown control returns before cleanup and leaves the service running.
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
    // The cleanup runs before the stop is requested, while the runtime still exists; Stopped is
    // reported only after both.
    cleanup();
    requestStop();
    platform::notifyServiceState(platform::ServiceState::Stopped, 0, 0);
}

void ServiceHost::requestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    stopped_.notify_all();
}

bool ServiceHost::stopRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopRequested_;
}

void ServiceHost::waitForStop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait(lock, [this] { return stopRequested_; });
}

void ServiceHost::setCleanup(std::function<void()> cleanup) {
    std::lock_guard<std::mutex> lock(cleanupMutex_);
    cleanup_ = std::move(cleanup);
}

void ServiceHost::cleanup() {
    std::lock_guard<std::mutex> lock(cleanupMutex_);
    // Holding cleanupMutex_ across the call makes setCleanup, as the runtime's teardown calls it,
    // wait until a running cleanup has finished.
    if (cleanup_) cleanup_();
}

int runServer(ServiceHost& host, const std::vector<std::string>& args, const RunOptions& options) {
    const fs::path folder = options.programFolder.empty() ? fs::path(getExeDirectory()) : options.programFolder;
    ProgramSettings settings = ProgramSettings::inFolder(folder);
    // The process setup is built before the try so it outlives the runtime, whose teardown still
    // logs through the logger it opened.
    ServiceProcess process(host, folder, settings, options.handleSignals);
    try {
        ServiceRuntime runtime(host, process.logger(), settings, folder, args, options);
        return runtime.serve();
    } catch (const StartupEnded& ended) {
        return ended.exitCode;
    }
}

int serviceEntry(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "--service") {
        ServiceHost host(true);
        // Signals are blocked here, before any other thread exists, and taken
        // on one thread: SIGTERM (and SIGINT) is the stop control.
        platform::SignalThread signals({SIGTERM, SIGINT, SIGHUP}, [&host](int sig) {
            if (sig == SIGHUP) {
                QLOG_INFO << "[Main] Received SIGHUP, ignored in service mode.";
                return;
            }
            host.control(1);
        });
        // RUNNING (READY=1) follows once both servers listen and the agent runs.
        platform::notifyServiceState(platform::ServiceState::StartPending, 0, 0);
        int result = runServer(host, args);
        // A zero result follows a stop that control() has already reported; a nonzero one, from a
        // failed start or server, is reported here.
        if (result != 0) platform::notifyServiceState(platform::ServiceState::Stopped, 0, 0);
        return result;
    }
    ServiceHost host(false);
    return runServer(host, args);
}
