#pragma once
// Transitional: the service runtime will own these instances. The VPN side of
// the service built from the other process-wide objects, on first use.
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnClientSettings.h"
#include "service/vpn/VpnSiteList.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardTunnel.h"

struct TransitionalVpnParts {
    TransitionalVpnParts();

    ConnectionTable table;
    StunHostSource stun;
    PeerAgentClient peers;
    WireGuardTunnel tunnel;
    VpnSpeedMonitorService monitor;
    VpnWebService vpn;
    VpnSiteList sites;
    VpnClientSettings settings;
};

TransitionalVpnParts& transitionalVpnParts();
