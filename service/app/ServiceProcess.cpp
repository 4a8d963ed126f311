#include "service/app/ServiceProcess.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "common/SafeFormat.h"
#include "platform/CrashHandler.h"
#include "platform/ServiceHost.h"
#include "service/app/OpenFileLimit.h"
#include "service/app/ServiceMain.h"
#include "service/core/log/CrowFileLogger.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"

namespace {

// Console events and signals: handled on one thread, never in a handler.
// SIGHUP is the console's close (its terminal went): it ends the run as the
// close event ends a console program once its handler returns.
std::unique_ptr<platform::SignalThread> consoleSignals(ServiceHost& host) {
    return std::make_unique<platform::SignalThread>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP}, [&host](int sig) {
        if (sig == SIGHUP)
            QLOG_INFO << "[Main] Received exit signal, cleaning up...";
        else
            QLOG_INFO << safeFormat("[Main] Received system signal {}, cleaning up...", sig);
        host.cleanup();
        host.requestStop();
    });
}

// The log file of the program folder as the process's log sink.
CrowFileLogger& openLog(ServiceHost& host, ProgramSettings& settings) {
    CrowFileLogger& logger = host.adoptLogger(
        std::make_unique<CrowFileLogger>(CrowFileLogger::ServiceLog::fromSettings(settings)));
    qlog::logger::setHandler(&logger);
    if (!host.serviceMode()) logger.echoTo(stderr, qlog::LogLevel::Warning);
    return logger;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceHost& host, const std::filesystem::path& folder, ProgramSettings& settings,
                               bool handleSignals) {
    // Nothing the service makes is writable by others, whatever umask it was started with.
    ::umask(022);
    // The service is mostly its local server; before the threads start.
    web::tuneAllocatorForServer();
    // The program folder is the working directory of every relative path.
    std::error_code ec;
    if (!folder.empty()) std::filesystem::current_path(folder, ec);
    if (!host.serviceMode() && handleSignals) signals_ = consoleSignals(host);
    // Crash dumps, then the log.
    crashes_ = std::make_unique<CrashHandler>();
    crashes_->install();
    logger_ = &openLog(host, settings);
    raiseOpenFileLimit();
}

ServiceProcess::~ServiceProcess() = default;
