#pragma once
// The service's settings of one start: the log configuration of the program
// folder's mainLog.properties (log level, environment) and, from
// QuonService.properties, the selected environment's endpoints and the keys.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/Properties.h"
#include "service/core/settings/Constants.h"

// Sets the log core's level from the map's level key; "Using log level ..." at INFO.
void applyLogLevel(const PropertyMap& map);
// The environment the map's ENVIRONMENT key selects (production without it),
// logged as "Using environment ...".
int32_t environmentOf(const PropertyMap& map);

// The positive whole number that `key` of `properties` holds; `fallback` when
// the key is missing or empty, and when it holds anything else, then after the
// CRITICAL line "<tag> <key> is not a positive number; using <fallback>".
uint64_t positiveSetting(ProgramSettings& properties, const std::string& key, uint64_t fallback, const char* tag);

class ServiceSettings {
public:
    // Reads <programFolder>/mainLog.properties: its level goes to the log core
    // ("[VPN] Using log level <level> successfully" at INFO), its ENVIRONMENT
    // selects the endpoints ("[VPN] Using environment <name> successfully").
    // Without a readable file ("[VPN] Failed to load log config") the level
    // stays and the endpoints are production's, but the common-data service's
    // is the beta one, as the service has always started.
    ServiceSettings(ProgramSettings& properties, const std::filesystem::path& programFolder);

    ServiceSettings(const ServiceSettings&) = delete;
    ServiceSettings& operator=(const ServiceSettings&) = delete;

    int32_t environment() const { return environment_; }
    const EnvironmentEndpoints& endpoints() const { return endpoints_; }

private:
    int32_t environment_ = ENV_PRODUCTION;
    EnvironmentEndpoints endpoints_;
};
