#include "service/core/settings/ServiceSettings.h"

#include <exception>

#include "service/core/log/Logging.h"
#include "service/core/settings/AppSettings.h"

ServiceSettings::ServiceSettings(ProgramSettings& properties, const std::filesystem::path& programFolder)
    : properties_(properties) {
    try {
        PropertyMap map = readPropertiesFile(programFolder / "mainLog.properties");
        applyLogLevel(map);
        environment_ = environmentOf(map);
        logConfigLoaded_ = true;
    } catch (const std::exception&) {
        QLOG_CRITICAL << "[VPN] Failed to load log config";
    }
    endpoints_ = endpointsFor(environment_, properties_);
    if (!logConfigLoaded_) endpoints_.commonDataBaseUrl = endpointsFor(ENV_BETA, properties_).commonDataBaseUrl;
}
