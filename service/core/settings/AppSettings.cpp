/*
 * Holds the process's settings singleton with a mutex-guarded session token. It also turns
 * property-map entries into the log threshold and the current environment, which is mirrored with
 * its endpoints into the transitional globals.
 */
#include "service/core/settings/AppSettings.h"

#include <algorithm>
#include <filesystem>

#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/settings/ServiceSettings.h"

// Transitional: the service runtime will own this instance.
AppSettings& AppSettings::getInstance() {
    static AppSettings instance;
    return instance;
}

void AppSettings::setSessionToken(const std::string& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionToken_ = v;
}

std::string AppSettings::sessionToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionToken_;
}

namespace {
std::string upper(std::string s) {
    // Each char passes through unsigned char, since toupper on a negative value is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

void mirrorEnvironment(int32_t env, const EnvironmentEndpoints& endpoints) {
    currentEnvironment = env;
    transitionalEndpoints() = endpoints;
}
}  // namespace

void applyLogLevel(const PropertyMap& map) {
    auto it = map.find(logLevelKey);
    if (it == map.end()) return;
    std::string value = upper(it->second);
    // Matched as substrings in this order, and the first found wins: DEBUG maps to Info as INFO
    // does, WARNING matches WARN, and a value with none of the words leaves the threshold
    // unchanged.
    static const std::pair<const char*, web::LogLevel> words[] = {
        {"DEBUG", web::LogLevel::Info}, {"INFO", web::LogLevel::Info}, {"WARN", web::LogLevel::Warning},
        {"ERROR", web::LogLevel::Error}, {"FATAL", web::LogLevel::Critical}};
    for (const auto& [word, level] : words) {
        if (value.find(word) == std::string::npos) continue;
        web::logger::setLogLevel(level);
        // Only an Info result is logged, since a higher threshold would drop this Info line
        // anyway.
        if (level == web::LogLevel::Info) QLOG_INFO << safeFormat("[VPN] Using log level {} successfully", value);
        return;
    }
}

int32_t environmentOf(const PropertyMap& map) {
    auto it = map.find(environmentKey);
    if (it == map.end()) return ENV_PRODUCTION;
    std::string value = upper(it->second);
    QLOG_INFO << safeFormat("[VPN] Using environment {} successfully", value);
    // Substring tests in order: a value containing both BETA and ALPHA counts as beta, and
    // anything unmatched is production.
    if (value.find("BETA") != std::string::npos) return ENV_BETA;
    if (value.find("ALPHA") != std::string::npos) return ENV_ALPHA;
    if (value.find("STAGING") != std::string::npos) return ENV_STAGING;
    return ENV_PRODUCTION;
}

void applyEnvironment(const PropertyMap& map) {
    int32_t env = environmentOf(map);
    mirrorEnvironment(env, endpointsFor(env));
}

void loadLogConfig() {
    ServiceSettings settings(ProgramSettings::instance(), std::filesystem::current_path());
    // Without a loaded log config, the mirrored environment and endpoints stay as they were.
    if (settings.logConfigLoaded()) mirrorEnvironment(settings.environment(), settings.endpoints());
}
