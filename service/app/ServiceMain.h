#pragma once
// Entry, service host and start-up order of QuonService.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/web/Server.h"

class CrowFileLogger;
class Database;
class LanguageConfig;

using ApiApp = web::App<SecurityHeadersMiddleware>;

struct RunOptions {
    int basePort = 8400;                       // where the service-mode port search starts (at bind time)
    std::filesystem::path programFolder;       // empty: the folder of the running program
    bool handleSignals = true;                 // console mode: SIGINT/SIGTERM stop the servers
    std::function<void(int apiPort, int peerLinkPort)> onListening;  // tests: called once ready
};

// Exit codes of a start that could not complete.
inline constexpr int kExitIdentityFailed = -1;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitTlsFailed = 3;
inline constexpr int kExitBindFailed = 4;  // a server cannot listen: said at once, before any agent starts
inline constexpr int kExitLogFailed = 5;  // the log cannot be written: read-only or full folder

// What hosts one run of the service, in either mode: the mode, the service's
// log, the stop request, and what a stop control or a signal runs first (the
// runtime's removal of the WireGuard adapters, while a runtime is there).
class ServiceHost {
public:
    explicit ServiceHost(bool serviceMode);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    bool serviceMode() const { return serviceMode_; }
    // The service's log, opened by the runtime in the program folder; it
    // outlives the runtime, whose last lines it takes.
    CrowFileLogger& adoptLogger(std::unique_ptr<CrowFileLogger> logger);

    // 1 stop, 15 pre-shutdown, 5 shutdown; anything else is logged as unknown.
    void control(uint32_t control);
    // Ends the start-up (at its next step) or the run, in either mode.
    void requestStop();
    bool stopRequested() const;
    // Until requestStop.
    void waitForStop();

    // Set by the runtime for its life; run by control() and the console signals.
    void setCleanup(std::function<void()> cleanup);
    void cleanup();

private:
    const bool serviceMode_;
    std::unique_ptr<CrowFileLogger> logger_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopRequested_ = false;
    std::mutex cleanupMutex_;  // held while the cleanup runs, so that it cannot go meanwhile
    std::function<void()> cleanup_;
};

int serviceEntry(int argc, char** argv);  // main
// One run of the service on `host`: built, started, run until stopped, torn down.
int runServer(ServiceHost& host, const std::vector<std::string>& args, const RunOptions& options = {});

struct CommandLine {
    bool serviceMode = false;
    std::optional<int> apiPort;    // "-p" in console mode
    std::string error;             // a "-p" value that is no port
};
CommandLine parseCommandLine(const std::vector<std::string>& args);
[[nodiscard]] bool writeServicePortFile(const std::filesystem::path& folder, int port);

// LanguageSetup.ini: first line, then the file is deleted. False when missing.
[[nodiscard]] bool readLanguageSetup(const std::filesystem::path& folder, std::string& out);
// "1036" -> "0x040c"; no number -> "".
std::string toLanguageKey(const std::string& text);
// Start-up step: the installer's language into the database, or the stored one
// as the current language.
void applyStartupLanguage(const std::filesystem::path& folder, Database& db, LanguageConfig& language);
