/*
 * Reads the service port and the log level from files in the program folder, and sets up the
 * program's file log. readProperty parses a simple key=value file using the two text helpers, and
 * levelFromName maps the resulting text to a logger level. setUpClientLog combines these with the
 * choice of log folder made by logsUsableHere.
 */
#include "shell/LocalSettings.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "common/ClientLogger.h"
#include "common/SafeFormat.h"
#include "platform/KnownFolders.h"
#include "platform/System.h"
#include "shell/ServerContext.h"

namespace fs = std::filesystem;

namespace desktop {

const fs::path& programFolder() {
    // A function-local static is initialized once, even when the first calls happen concurrently.
    static const fs::path folder = fs::path(platform::executablePath()).parent_path();
    return folder;
}

void readServicePort(const fs::path& folder, ServerContext& session, ClientLogger& log) {
    std::ifstream in(folder / kServicePortFile);
    if (!in) {
        log.log(ClientLogger::Error, safeFormat("{}Service port file not found", kPortLogPrefix));
        return;
    }
    int32_t value = 0;
    // The stream skips leading whitespace and stops at the first non-digit, so " 443\n" and
    // "443abc" both give 443. A value beyond int32_t fails here.
    if (!(in >> value)) {
        log.log(ClientLogger::Error, safeFormat("{}Failed to read integer from file", kPortLogPrefix));
        return;
    }
    // Zero, negative values and values such as 70000 are rejected, and the session keeps its
    // earlier port.
    if (value <= 0 || value > 65535) {
        log.log(ClientLogger::Error, safeFormat("{}Invalid port number read from file: {}", kPortLogPrefix, value));
        return;
    }
    session.setPort(value);
    log.log(ClientLogger::Info, safeFormat("{}Successfully loaded service port: {}", kPortLogPrefix, value));
}

namespace {

std::string withoutChar(std::string text, char c) {
    std::erase(text, c);
    return text;
}

std::string trimBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    // Only spaces are trimmed; tabs stay part of the value.
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string readProperty(const fs::path& path, const std::string& key) {
    std::ifstream in(path);
    if (!in) return {};
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Spaces are removed anywhere in the key, so "a b = x" matches the key "ab". Only the
        // first '=' splits, so "a=b=c" gives the value "b=c".
        if (withoutChar(line.substr(0, eq), ' ') != key) continue;
        return trimBlanks(withoutChar(line.substr(eq + 1), '\r'));
    }
    return {};
}

int levelFromName(const std::string& name) {
    std::string upper;
    // Converting through unsigned char keeps toupper defined for bytes above 0x7F.
    for (unsigned char c : name) upper.push_back(static_cast<char>(std::toupper(c)));
    if (upper == "DEBUG" || upper == "TRACE") return ClientLogger::Debug;
    if (upper == "INFO") return ClientLogger::Info;
    if (upper == "WARNING" || upper == "WARN") return ClientLogger::Warning;
    if (upper == "CRITICAL" || upper == "FATAL") return ClientLogger::Critical;
    return ClientLogger::Error;
}

namespace {

// True when "logs" exists or was just made in the working directory and this
// user may write there.
bool logsUsableHere() {
    std::error_code ec;
    fs::create_directories("logs", ec);
    if (ec || !fs::is_directory("logs", ec)) return false;
    // Execute permission is needed as well, to create files inside the folder.
    return ::access("logs", W_OK | X_OK) == 0;
}

}  // namespace

LogSetup setUpClientLog(ClientLogger& logger, const fs::path& fallback) {
    LogSetup result;
    // The folder must be set before init, which opens the file.
    if (!logsUsableHere()) logger.setFolder(fallback);
    try {
        logger.init();
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    // The level is set even when init failed. The path is relative, so it reads the working
    // directory's file.
    logger.setLevel(levelFromName(readProperty(kLogSettingsFile, kLogLevelKey)));
    fs::path file = logger.currentPath();
    if (!file.empty() && fs::exists(file)) {
        result.folder = fs::absolute(file).parent_path();
    } else if (result.error.empty()) {
        // An error from init takes precedence over this one.
        result.error = file.empty() ? "no log file" : "cannot open " + file.string();
    }
    return result;
}

LogSetup setUpClientLog(ClientLogger& logger) {
    return setUpClientLog(logger, platform::productFolder(platform::KnownFolder::LocalAppData) / "logs");
}

}  // namespace desktop
