#pragma once
// Program-wide constants and the cloud endpoints of the selected environment.
// Host names are configuration: QuonService.properties may override every base
// URL; the access keys live only there.
#include <array>
#include <cstdint>
#include <string>

#include "common/InstallerPath.h"
#include "common/Properties.h"
#include "service/core/settings/UrlParts.h"

// The build's version (the project version in CMakeLists.txt).
inline const std::string appVersion = QUON_VERSION;

inline const std::string logLevelKey = "log4cplus.appender.APPNDER_FILE.filters.1.LogLevelMin";
inline const std::string environmentKey = "ENVIRONMENT";

// The maker's cloud domain and the built-in base URLs (overridable in settings).
inline const std::string cloudDomain = "ardenta.example";

enum CloudEnvironment : int32_t { ENV_ALPHA = 0, ENV_BETA = 1, ENV_STAGING = 2, ENV_PRODUCTION = 3 };

struct EnvironmentEndpoints {
    std::string cloudBaseUrl;
    std::string cloudHost;  // host[:port] of cloudBaseUrl
    std::string commonDataBaseUrl;
    std::string firmwareApiBaseUrl;
    std::string cloudAccessKey;  // empty when the settings lack it
};
// Endpoints of environment `env` (0 alpha, 1 beta, 2 staging, 3 production),
// with the overrides and keys of `properties` (QuonService.properties).
EnvironmentEndpoints endpointsFor(int32_t env, ProgramSettings& properties);

std::string firmwareApiBaseUrlProduction(ProgramSettings& properties);
std::string firmwareApiBaseUrlBeta(ProgramSettings& properties);

inline const std::string hardwareId = "5D2E8A0C7B41F3966A0D4C1E8B27F053";
inline const std::string oemId = "C4E91B07D3A85F62E1C07B9D45F28A3E";
inline const std::string softwareDeviceType = "VELMAR.TREVAD.CLIENTSOFTWARE";
inline const std::string validateForSoftwarePath =
    "/ovk/v1/validateForSoftware?model=default&hwId=" + hardwareId + "&hwVer=1.0&oemId=" + oemId +
    "&fwVer=&deviceType=" + softwareDeviceType;
inline const std::string firmwareListPath =
    "/v1/firmware/batchGetSecureFwList?model=default&hwId=" + hardwareId + "&hwVer=1.0&oemId=" + oemId +
    "&fwVer=&deviceType=" + softwareDeviceType + "&user=default&deviceId=default&deviceToken=default";

// Trust table of cloud TLS connections: host patterns (dots left unescaped on
// purpose: kept as the cloud names them) matched in order; the CA lists belong
// to the cloud HTTP client.
inline const std::array<std::string, 2> cloudHostPatterns = {"(.*).i." + cloudDomain, "(.*)." + cloudDomain};
