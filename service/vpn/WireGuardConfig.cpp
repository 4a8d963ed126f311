#include "service/vpn/WireGuardConfig.h"

namespace {

std::string joinComma(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace

WireGuardBuild buildWireGuardConfig(const VpnInfo& info, const std::string& outboundMode) {
    WireGuardBuild build;
    WireGuardConfig& config = build.config;
    const WgInterface& wgInterface = info.wgConfig.wgInterface;
    config.privateKey = wgInterface.privateKey;
    config.address = wgInterface.address;
    config.listenPort = info.listenPort;
    config.endPointAddress = info.endPointAddress;
    config.endPointPort = info.endPointPort;

    bool dnsGiven = false;
    if (wgInterface.dnsServer1 && !wgInterface.dnsServer1->empty()) {
        config.dnsServer1 = *wgInterface.dnsServer1;
        dnsGiven = true;
    }
    if (wgInterface.dnsServer2 && !wgInterface.dnsServer2->empty()) {
        config.dnsServer2 = *wgInterface.dnsServer2;
        dnsGiven = true;
    }
    if (!dnsGiven) {
        config.dnsServer1 = "8.8.8.8";
        config.dnsServer2 = "8.8.4.4";
    }

    if (info.wgConfig.wgPeer.empty()) return build;
    const WgPeer& peer = info.wgConfig.wgPeer.front();
    config.publicKey = peer.publicKey;
    config.keepAlive = peer.keepAlive;
    build.allowedIpText = joinComma(peer.allowedIpList);
    config.outboundMode = outboundMode;
    config.allowedIPs = outboundMode != "global" && !build.allowedIpText.empty() ? build.allowedIpText
                                                                               : std::string(kFullTunnelAllowedIps);
    return build;
}
