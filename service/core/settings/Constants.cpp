#include "service/core/settings/Constants.h"

#include "common/Properties.h"

namespace {

const char* const kEnvNames[] = {"alpha", "beta", "staging", "production"};

std::string setting(const std::string& key, const std::string& fallback) {
    auto v = ProgramSettings::instance().get(key);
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

std::string hostOfUrl(const std::string& url) {
    auto scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string firmwareApiBaseUrlProduction() {
    return setting("firmware.production.baseUrl", "https://firmware." + cloudDomain);
}

std::string firmwareApiBaseUrlBeta() { return setting("firmware.beta.baseUrl", "https://firmware-beta." + cloudDomain); }

EnvironmentEndpoints endpointsFor(int32_t env) {
    if (env < ENV_ALPHA || env > ENV_PRODUCTION) env = ENV_PRODUCTION;
    bool production = env == ENV_PRODUCTION;
    EnvironmentEndpoints e;
    e.cloudBaseUrl = setting(std::string("cloud.") + kEnvNames[env] + ".baseUrl", defaultCloudBaseUrl(env));
    e.cloudHost = hostOfUrl(e.cloudBaseUrl);
    e.commonDataBaseUrl = production ? setting("commonData.production.baseUrl", "https://commondata." + cloudDomain)
                                     : setting("commonData.beta.baseUrl", "https://commondata-beta." + cloudDomain);
    e.firmwareApiBaseUrl = production ? firmwareApiBaseUrlProduction() : firmwareApiBaseUrlBeta();
    e.cloudAccessKey = setting(production ? "cloud.accessKey.production" : "cloud.accessKey.nonProduction", "");
    return e;
}

// Production until the log configuration selects another environment; the
// common-data service starts on its beta endpoint.
int32_t currentEnvironment = ENV_PRODUCTION;
std::string cloudBaseUrl = endpointsFor(ENV_PRODUCTION).cloudBaseUrl;
std::string cloudHost = endpointsFor(ENV_PRODUCTION).cloudHost;
std::string commonDataBaseUrl = endpointsFor(ENV_BETA).commonDataBaseUrl;
std::string cloudAccessKey = endpointsFor(ENV_PRODUCTION).cloudAccessKey;
