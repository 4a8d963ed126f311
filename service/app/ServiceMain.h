#pragma once
// Entry, service host and start-up order of QuonService.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/identity/ServerContext.h"
#include "service/core/web/Server.h"

extern bool isServiceMode;

using ApiApp = web::App<SecurityHeadersMiddleware>;

// Steps of the start-up whose components live outside the service core. The
// program fills them; an empty one is skipped with a log line.
struct StartupSeams {
    std::function<void()> initWireGuardPaths;
    std::function<void()> removeResidualAdapters;
    std::function<void(int peerLinkPort)> startPeerAgent;
    std::function<void()> warmupIcons;
    std::function<void(ApiApp&, bool isApiServer)> registerWebsocketRoutes;
    std::function<void(ApiApp&)> registerUpgradeRoutes;
    std::function<void(ApiApp&)> registerVpnRoutes;
    std::function<void(ApiApp&)> registerIconRoute;
    // Told before the servers stop (e.g. so the peer agent is not restarted).
    std::function<void()> onStopping;
};
StartupSeams& startupSeams();

struct RunOptions {
    int basePort = 8400;                       // where the service-mode port search starts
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

int serviceEntry(int argc, char** argv);  // main
int runServer(int argc, char** argv, const RunOptions& options = {});
void serviceMain(const RunOptions& options = {});
// 1 stop, 15 pre-shutdown, 5 shutdown; anything else is logged as unknown.
void serviceControlHandler(uint32_t control);
// Ends the start-up (at its next step) or the run, in either mode.
void stopServers();

struct CommandLine {
    bool serviceMode = false;
    std::optional<int> apiPort;    // "-p" in console mode
    std::string error;             // a "-p" value that is no port
};
CommandLine parseCommandLine(const std::vector<std::string>& args);
// First free port from `start` up to 65535; `start` itself when none is free.
int findApiPort(int start);
// First free port above `apiPort`; when none is, the first free one from 1024
// below it. Never `apiPort`; nullopt when no port is free.
std::optional<int> findPeerLinkPort(int apiPort);
bool writeServicePortFile(const std::filesystem::path& folder, int port);

// LanguageSetup.ini: first line, then the file is deleted. False when missing.
bool readLanguageSetup(const std::filesystem::path& folder, std::string& out);
// "1036" -> "0x040c"; no number -> "".
std::string toLanguageKey(const std::string& text);
// Start-up step: the installer's language into the database, or the stored one
// as the current language.
void applyStartupLanguage(const std::filesystem::path& folder);
std::string readFileBinary(const std::filesystem::path& path);
// Start-up step: a new session token, stored and published to the gate. A
// failure is logged; the gate then refuses every protected request.
void initSessionCookie();
