#include "service/core/settings/AppSettings.h"

#include <algorithm>
#include <filesystem>

#include "common/SafeFormat.h"
#include "service/core/settings/Constants.h"
#include "service/core/log/Logging.h"

AppSettings::AppSettings() : latestVersion_(appVersion), firmwareApiBaseUrl_(firmwareApiBaseUrlProduction()) {}

AppSettings& AppSettings::getInstance() {
    static AppSettings instance;
    return instance;
}

#define APP_SETTING(name, field)                                \
    void AppSettings::set##name(const std::string& v) {         \
        std::lock_guard<std::mutex> lock(mutex_);               \
        field = v;                                              \
    }
APP_SETTING(InstallerMd5, installerMd5_)
APP_SETTING(LatestVersion, latestVersion_)
APP_SETTING(DownloadUrl, downloadUrl_)
APP_SETTING(FirmwareApiBaseUrl, firmwareApiBaseUrl_)
APP_SETTING(SessionToken, sessionToken_)
#undef APP_SETTING

std::string AppSettings::installerMd5() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installerMd5_;
}
std::string AppSettings::latestVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latestVersion_;
}
std::string AppSettings::downloadUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloadUrl_;
}
std::string AppSettings::firmwareApiBaseUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firmwareApiBaseUrl_;
}
std::string AppSettings::sessionToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionToken_;
}

namespace {
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
}  // namespace

void applyLogLevel(const PropertyMap& map) {
    auto it = map.find(logLevelKey);
    if (it == map.end()) return;
    std::string value = upper(it->second);
    static const std::pair<const char*, web::LogLevel> words[] = {
        {"DEBUG", web::LogLevel::Info}, {"INFO", web::LogLevel::Info}, {"WARN", web::LogLevel::Warning},
        {"ERROR", web::LogLevel::Error}, {"FATAL", web::LogLevel::Critical}};
    for (const auto& [word, level] : words) {
        if (value.find(word) == std::string::npos) continue;
        web::logger::setLogLevel(level);
        if (level == web::LogLevel::Info) QLOG_INFO << safeFormat("[VPN] Using log level {} successfully", value);
        return;
    }
}

void applyEnvironment(const PropertyMap& map) {
    int32_t env = ENV_PRODUCTION;
    auto it = map.find(environmentKey);
    if (it != map.end()) {
        std::string value = upper(it->second);
        QLOG_INFO << safeFormat("[VPN] Using environment {} successfully", value);
        if (value.find("BETA") != std::string::npos)
            env = ENV_BETA;
        else if (value.find("ALPHA") != std::string::npos)
            env = ENV_ALPHA;
        else if (value.find("STAGING") != std::string::npos)
            env = ENV_STAGING;
    }
    EnvironmentEndpoints e = endpointsFor(env);
    currentEnvironment = env;
    AppSettings::getInstance().setFirmwareApiBaseUrl(e.firmwareApiBaseUrl);
    cloudBaseUrl = e.cloudBaseUrl;
    cloudHost = e.cloudHost;
    commonDataBaseUrl = e.commonDataBaseUrl;
    cloudAccessKey = e.cloudAccessKey;
}

void loadLogConfig() {
    try {
        PropertyMap map = readPropertiesFile(std::filesystem::current_path() / "mainLog.properties");
        applyLogLevel(map);
        applyEnvironment(map);
    } catch (const std::exception&) {
        QLOG_CRITICAL << "[VPN] Failed to load log config";
    }
}
