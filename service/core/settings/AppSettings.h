#pragma once
// Values of the service that change while it runs, shared between threads, and
// the once-per-start log configuration from mainLog.properties.
#include <map>
#include <mutex>
#include <string>

#include "common/Properties.h"

class AppSettings {
public:
    static AppSettings& getInstance();

    void setInstallerMd5(const std::string& v);
    void setLatestVersion(const std::string& v);
    void setDownloadUrl(const std::string& v);
    void setFirmwareApiBaseUrl(const std::string& v);
    void setSessionToken(const std::string& v);

    std::string installerMd5() const;
    std::string latestVersion() const;
    std::string downloadUrl() const;
    std::string firmwareApiBaseUrl() const;
    std::string sessionToken() const;

private:
    AppSettings();
    mutable std::mutex mutex_;
    std::string installerMd5_;
    std::string latestVersion_;
    std::string downloadUrl_;
    std::string firmwareApiBaseUrl_;
    std::string sessionToken_;
};

// Reads mainLog.properties from the current directory (the program folder) and
// applies level and environment; logs "Failed to load log config" on failure.
void loadLogConfig();
void applyLogLevel(const PropertyMap& map);
void applyEnvironment(const PropertyMap& map);
