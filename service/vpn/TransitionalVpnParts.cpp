#include "service/vpn/TransitionalVpnParts.h"

#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/http/FileUtils.h"
#include "service/core/db/Database.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/identity/AuthInitService.h"
#include "service/vpn/WireGuardControl.h"

namespace {

std::atomic<int64_t> stunFetchDelayMs{10000};
std::atomic<TransitionalVpnParts*> madeParts{nullptr};

}  // namespace

// Transitional: the service runtime will hand its endpoints in.
EnvironmentEndpoints currentEndpoints() {
    EnvironmentEndpoints e;
    e.cloudBaseUrl = cloudBaseUrl;
    e.cloudHost = cloudHost;
    e.commonDataBaseUrl = commonDataBaseUrl;
    e.cloudAccessKey = cloudAccessKey;
    return e;
}

// Transitional: the service runtime will own this instance.
TransitionalVpnParts::TransitionalVpnParts()
    : stun(CloudHttpClient::getInstance(), ProgramSettings::instance(), currentEndpoints,
           {std::chrono::milliseconds(stunFetchDelayMs.load())}),
      peers(WebsocketContext::getInstance(), currentEndpoints),
      tunnel(transitionalWireGuardControl()),
      monitor(transitionalWireGuardControl(), WebsocketContext::getInstance()),
      vpn(Database::getInstance(), table, peers, tunnel, monitor, stun, WebsocketContext::getInstance(),
          LanguageConfig::getInstance(),
          [](const IconRequest& icons) { ResourceIconService::getInstance().preloadIcons(icons); }),
      sites(Database::getInstance(), table, ResourceIconService::getInstance(), AuthInitService::getInstance(),
            CloudHttpClient::getInstance(), currentEndpoints),
      settings(Database::getInstance(), WebsocketContext::getInstance(), programFolder(),
               [](bool allowed) { AnalyticsSettings::getInstance().setAllowed(allowed); }) {}

// Transitional: the service runtime will own this instance.
TransitionalVpnParts& transitionalVpnParts() {
    static TransitionalVpnParts parts;
    madeParts.store(&parts);
    return parts;
}

// Transitional: the service runtime will own this instance.
VpnWebService& VpnWebService::getInstance() {
    VpnWebService& vpn = transitionalVpnParts().vpn;
    vpn.ensureStarted();
    return vpn;
}

// Transitional: the service runtime will own this instance.
void VpnWebService::setStunFetchDelay(std::chrono::milliseconds delay) {
    stunFetchDelayMs.store(delay.count());
    if (TransitionalVpnParts* parts = madeParts.load()) parts->stun.setFetchDelay(delay);
}

// Transitional: the service runtime will own this instance.
VpnSpeedMonitorService& VpnSpeedMonitorService::getInstance() { return transitionalVpnParts().monitor; }
