/*
 * Builds the cloud endpoints of one environment from QuonService.properties. Each base URL comes
 * from its property key when that key is set and not empty, and otherwise from a built-in default
 * under cloudDomain. endpointsFor clamps the environment and picks that environment's cloud URL,
 * then derives the host from it. It then chooses the production or the shared non-production
 * variants of the common-data URL, the firmware URL and the access key.
 */
#include "service/core/settings/Constants.h"

#include "common/Properties.h"

namespace {

// Indexed by the environment value, so the order must stay that of CloudEnvironment, 0 to 3.
const char* const kEnvNames[] = {"alpha", "beta", "staging", "production"};

// An empty value counts as missing, so a line written as "key=" still gives the fallback.
std::string setting(ProgramSettings& properties, const std::string& key, const std::string& fallback) {
    auto v = properties.get(key);
    return v && !v->empty() ? *v : fallback;
}

std::string defaultCloudBaseUrl(int32_t env) {
    switch (env) {
        case ENV_ALPHA: return "https://vpn-alpha.i." + cloudDomain;
        case ENV_BETA: return "https://vpn-beta.i." + cloudDomain;
        case ENV_STAGING: return "https://vpn-staging.i." + cloudDomain;
        default: return "https://vpn.i." + cloudDomain;
    }
}

}  // namespace

std::string firmwareApiBaseUrlProduction(ProgramSettings& properties) {
    return setting(properties, "firmware.production.baseUrl", "https://firmware." + cloudDomain);
}

std::string firmwareApiBaseUrlBeta(ProgramSettings& properties) {
    return setting(properties, "firmware.beta.baseUrl", "https://firmware-beta." + cloudDomain);
}

EnvironmentEndpoints endpointsFor(int32_t env, ProgramSettings& properties) {
    // Out-of-range values such as -1 or 7 become production; this also keeps the kEnvNames index
    // below in range.
    if (env < ENV_ALPHA || env > ENV_PRODUCTION) env = ENV_PRODUCTION;
    bool production = env == ENV_PRODUCTION;
    EnvironmentEndpoints e;
    // For example, env 1 reads "cloud.beta.baseUrl" and falls back to the vpn-beta default.
    e.cloudBaseUrl = setting(properties, std::string("cloud.") + kEnvNames[env] + ".baseUrl", defaultCloudBaseUrl(env));
    e.cloudHost = hostOfUrl(e.cloudBaseUrl);
    e.commonDataBaseUrl = production ? setting(properties, "commonData.production.baseUrl", "https://commondata." + cloudDomain)
                                     : setting(properties, "commonData.beta.baseUrl", "https://commondata-beta." + cloudDomain);
    e.firmwareApiBaseUrl = production ? firmwareApiBaseUrlProduction(properties) : firmwareApiBaseUrlBeta(properties);
    // The fallback is empty, so a missing key gives an empty access key rather than an error.
    e.cloudAccessKey = setting(properties, production ? "cloud.accessKey.production" : "cloud.accessKey.nonProduction", "");
    return e;
}
