#pragma once
// The session token shared between the service's threads, and the once-per-start
// log configuration from mainLog.properties.
#include <mutex>
#include <string>

#include "common/Properties.h"

class AppSettings {
public:
    static AppSettings& getInstance();

    void setSessionToken(const std::string& v);
    std::string sessionToken() const;

private:
    AppSettings() = default;
    mutable std::mutex mutex_;
    std::string sessionToken_;
};

// Transitional: the service runtime will own the settings (ServiceSettings).
// Reads mainLog.properties from the current directory (the program folder),
// applies the log level and, when the file was read, writes the selected
// environment's endpoints to the process's copy (transitionalEndpoints());
// logs "Failed to load log config" on failure.
void loadLogConfig();
// Sets the log core's level from the map's level key; "Using log level ..." at INFO.
void applyLogLevel(const PropertyMap& map);
// The environment the map's ENVIRONMENT key selects (production without it),
// logged as "Using environment ...".
int32_t environmentOf(const PropertyMap& map);
// Transitional: environmentOf, then its endpoints to the process's copy.
void applyEnvironment(const PropertyMap& map);
