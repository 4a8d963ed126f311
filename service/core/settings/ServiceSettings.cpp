/*
 * Turns mainLog.properties and QuonService.properties into the settings of one start. The
 * constructor reads the log file, applies its level and picks the environment, then asks
 * endpointsFor for that environment's endpoints. positiveSetting reads numeric properties and
 * falls back, with a logged line, on bad values.
 */
#include "service/core/settings/ServiceSettings.h"

#include <algorithm>
#include <exception>

#include "common/Integers.h"
#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

namespace {
std::string upper(std::string s) {
    // Each character is cast to unsigned char, so std::toupper stays defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
}  // namespace

void applyLogLevel(const PropertyMap& map) {
    auto it = map.find(logLevelKey);
    if (it == map.end()) return;
    std::string value = upper(it->second);
    // Matched as substrings in this order, and the first hit wins: "WARNING" contains WARN and so
    // gives Warning. A value that matches no word leaves the level unchanged.
    static const std::pair<const char*, qlog::LogLevel> words[] = {
        {"DEBUG", qlog::LogLevel::Info}, {"INFO", qlog::LogLevel::Info}, {"WARN", qlog::LogLevel::Warning},
        {"ERROR", qlog::LogLevel::Error}, {"FATAL", qlog::LogLevel::Critical}};
    for (const auto& [word, level] : words) {
        if (value.find(word) == std::string::npos) continue;
        qlog::logger::setLogLevel(level);
        if (level == qlog::LogLevel::Info) QLOG_INFO << safeFormat("[VPN] Using log level {} successfully", value);
        return;
    }
}

int32_t environmentOf(const PropertyMap& map) {
    auto it = map.find(environmentKey);
    if (it == map.end()) return ENV_PRODUCTION;
    std::string value = upper(it->second);
    // Logged before the mapping, so an unrecognised name is logged and then yields production.
    QLOG_INFO << safeFormat("[VPN] Using environment {} successfully", value);
    // Substring tests in this order: a value containing both BETA and ALPHA gives beta.
    if (value.find("BETA") != std::string::npos) return ENV_BETA;
    if (value.find("ALPHA") != std::string::npos) return ENV_ALPHA;
    if (value.find("STAGING") != std::string::npos) return ENV_STAGING;
    return ENV_PRODUCTION;
}

uint64_t positiveSetting(ProgramSettings& properties, const std::string& key, uint64_t fallback, const char* tag) {
    auto value = properties.get(key);
    if (!value || value->empty()) return fallback;
    // A value parseInteger rejects and a literal 0 both become 0, so both take the fallback path
    // with its CRITICAL line.
    const uint64_t number = parseInteger<uint64_t>(*value).value_or(0);
    if (number == 0) {
        QLOG_CRITICAL << safeFormat("{} {} is not a positive number; using {}", tag, key, fallback);
        return fallback;
    }
    return number;
}

ServiceSettings::ServiceSettings(ProgramSettings& properties, const std::filesystem::path& programFolder) {
    bool logConfigLoaded = false;
    try {
        PropertyMap map = readPropertiesFile(programFolder / "mainLog.properties");
        applyLogLevel(map);
        environment_ = environmentOf(map);
        // Set only after reading, applying the level and choosing the environment have all
        // succeeded.
        logConfigLoaded = true;
    } catch (const std::exception&) {
        QLOG_CRITICAL << "[VPN] Failed to load log config";
    }
    // Without a readable file, environment_ keeps its default, production.
    endpoints_ = endpointsFor(environment_, properties);
    // Only the common-data URL is swapped for beta's; the other endpoints stay production's.
    if (!logConfigLoaded) endpoints_.commonDataBaseUrl = endpointsFor(ENV_BETA, properties).commonDataBaseUrl;
}
