#pragma once
// What the desktop program reads from the program folder before it talks to the
// service: the service's port ("service.port"), its log level
// ("mainLog.properties"), and the set-up of its file log.
#include <filesystem>
#include <string>
#include <string_view>

class ClientLogger;

namespace desktop {

class ServerContext;

// The key of mainLog.properties that holds the log level (the service reads it too).
inline constexpr const char* kLogLevelKey = "log4cplus.appender.APPNDER_FILE.filters.1.LogLevelMin";
inline constexpr const char* kLogSettingsFile = "mainLog.properties";
inline constexpr const char* kServicePortFile = "service.port";
// Starts every line of the port reader.
inline constexpr std::string_view kPortLogPrefix = "[\"PortInit\"] ";

// The folder of the running executable, computed once (thread-safe).
const std::filesystem::path& programFolder();

// Reads "service.port" in `folder` (the program folder) and, when it holds a
// port of 1..65535 as its first integer, stores it as the session's port;
// otherwise the port stays as it was. Logs the outcome to `log`. Safe to call
// from several threads at once.
void readServicePort(const std::filesystem::path& folder, ServerContext& session, ClientLogger& log);

// The value of the first line of the file whose key is `key` ("key = value";
// blanks anywhere in the key and around the value ignored, carriage returns
// dropped, lines starting with '#' skipped). Empty when the file cannot be
// read or no line matches.
std::string readProperty(const std::filesystem::path& path, const std::string& key);

// A ClientLogger level for a level name in any case: DEBUG/TRACE, INFO,
// WARNING/WARN, ERROR, CRITICAL/FATAL. Anything else, empty text included, is Error.
int levelFromName(const std::string& name);

struct LogSetup {
    std::filesystem::path folder;  // where the log file is; empty when there is none
    std::string error;             // why there is none
};

// Starts the program's log, made with the folder "logs": its files go there,
// in the working directory (the program folder), or, when that cannot be made
// or written (the program folder belongs to root), to `fallback`; the
// threshold comes from mainLog.properties in the working directory. Run once,
// at start.
[[nodiscard]] LogSetup setUpClientLog(ClientLogger& logger, const std::filesystem::path& fallback);
// The same with "logs" in the user's local application-data folder as fallback.
[[nodiscard]] LogSetup setUpClientLog(ClientLogger& logger);

}  // namespace desktop
