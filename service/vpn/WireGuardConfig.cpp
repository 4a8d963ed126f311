/*
 * Turns the cloud's VPN record into a flat WireGuardConfig, and that record into the tunnel
 * configuration the helper reads. buildWireGuardConfig copies the interface fields, fills DNS
 * defaults and takes only the first peer. routesListedAddresses makes the one choice between the
 * whole traffic and the listed addresses, and both allowedIpsFor and tunnelConfigOf use it, so
 * they always agree. tunnelConfigOf first checks every written string for control characters, then
 * reads the interface, then the peer, and stops at the first field that does not fit, naming only
 * that field.
 */
#include "service/vpn/WireGuardConfig.h"

#include <utility>

#include "platform/TextChecks.h"

namespace wgp = platform::wireguard;

namespace {

std::string joinComma(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

}  // namespace

// "global" always wins. Any other mode string, such as "pac", routes the listed addresses, but
// only when some are listed: ("pac", "") is false, so the whole traffic is routed.
bool routesListedAddresses(const std::string& outboundMode, const std::string& listed) {
    return outboundMode != "global" && !listed.empty();
}

std::string allowedIpsFor(const std::string& outboundMode, const std::string& listed) {
    return routesListedAddresses(outboundMode, listed) ? listed : std::string(kFullTunnelAllowedIps);
}

WireGuardBuild buildWireGuardConfig(const VpnInfo& info, const std::string& outboundMode) {
    WireGuardBuild build;
    WireGuardConfig& config = build.config;
    const WgInterface& wgInterface = info.wgConfig.wgInterface;
    config.privateKey = wgInterface.privateKey;
    config.address = wgInterface.address;
    config.listenPort = info.listenPort;
    config.endPointAddress = info.endPointAddress;
    config.endPointPort = info.endPointPort;

    // The public defaults apply only when neither server is given. With only dnsServer2 given,
    // dnsServer1 keeps the record's default.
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
    // The joined list is kept even in "global" mode, while config.allowedIPs then holds
    // kFullTunnelAllowedIps.
    build.allowedIpText = joinComma(peer.allowedIpList);
    config.outboundMode = outboundMode;
    config.allowedIPs = allowedIpsFor(outboundMode, build.allowedIpText);
    return build;
}

namespace {

// The record's values, read into `out`; the reason when one does not fit.
std::optional<std::string> readInterface(const WireGuardConfig& c, wgp::TunnelConfig& out) {
    if (!wgp::isKey(c.privateKey)) return "privateKey is not a 44-character Base64 key";
    out.privateKey = c.privateKey;
    // Negative ports pass this check and, like 0, are left out of the configuration.
    if (c.listenPort > 65535) return "listenPort is out of range";
    if (c.listenPort > 0) out.listenPort = c.listenPort;
    auto addresses = wgp::splitList(c.address);
    if (addresses.empty()) return "address is empty";
    for (const auto& a : addresses) {
        auto cidr = wgp::parseCidr(a);
        if (!cidr) return "address is not a list of addresses or CIDRs";
        out.addresses.push_back(*cidr);
    }
    // The failing field is named by comparing the pointer, so the error never carries the value.
    for (const auto* dns : {&c.dnsServer1, &c.dnsServer2}) {
        if (dns->empty()) continue;
        if (wgp::isIpAddress(*dns))
            out.dnsServers.push_back(*dns);
        else if (wgp::isHostName(*dns))
            out.dnsDomains.push_back(*dns);
        else
            return (dns == &c.dnsServer1 ? "dnsServer1" : "dnsServer2") + std::string(" is not an address or host name");
    }
    // Reached only when both servers are empty; buildWireGuardConfig normally fills them already.
    if (out.dnsServers.empty() && out.dnsDomains.empty()) out.dnsServers.push_back("8.8.8.8");
    return std::nullopt;
}

std::optional<std::string> readPeer(const WireGuardConfig& c, bool listed, wgp::PeerSection& peer) {
    if (!wgp::isKey(c.publicKey)) return "publicKey is not a 44-character Base64 key";
    peer.publicKey = c.publicKey;
    if (c.keepAlive > 65535) return "keepAlive is out of range";
    if (c.keepAlive > 0) peer.persistentKeepalive = c.keepAlive;
    // Unlike listenPort, the endpoint needs a real port. It is joined as "host:port" for
    // parseEndpoint, so an IPv6 host must come bracketed.
    if (c.endPointPort < 1 || c.endPointPort > 65535) return "endPointPort is out of range";
    peer.endpoint = wgp::parseEndpoint(c.endPointAddress + ":" + std::to_string(c.endPointPort));
    if (!peer.endpoint)
        return "endPointAddress is not an IPv4 address, a bracketed IPv6 address or a host name";
    // When the listed addresses are not routed, the constant is parsed instead, and the record's
    // allowedIPs is never read.
    for (const auto& a : wgp::splitList(listed ? std::string_view(c.allowedIPs) : kFullTunnelAllowedIps)) {
        auto cidr = wgp::parseCidr(a);
        if (!cidr) return "allowedIPs is not a list of CIDRs";
        peer.allowedIPs.push_back(*cidr);
    }
    return std::nullopt;
}

}  // namespace

wgp::ParseResult tunnelConfigOf(const WireGuardConfig& c) {
    wgp::ParseResult result;
    // The file's reader refuses a line with a control character in it (a tab
    // between list items, a NUL that the address checks would not see).
    const bool listed = routesListedAddresses(c.outboundMode, c.allowedIPs);
    // allowedIPs is skipped (nullptr) exactly when readPeer ignores it, so characters in an unused
    // value refuse nothing.
    const std::pair<const std::string*, const char*> written[] = {
        {&c.privateKey, "privateKey"}, {&c.publicKey, "publicKey"}, {&c.address, "address"},
        {&c.endPointAddress, "endPointAddress"}, {listed ? &c.allowedIPs : nullptr, "allowedIPs"},
        {&c.dnsServer1, "dnsServer1"}, {&c.dnsServer2, "dnsServer2"}};
    for (const auto& [value, field] : written)
        if (value && platform::hasControlCharacter(*value)) {
            result.error = field + std::string(" holds a control character");
            return result;
        }
    wgp::TunnelConfig config;
    // The peer slot exists before readPeer fills front(). The interface is read first, so its
    // error wins over the peer's.
    config.peers.emplace_back();
    auto why = readInterface(c, config);
    if (!why) why = readPeer(c, listed, config.peers.front());
    if (why) {
        result.error = std::move(*why);
        return result;
    }
    result.config = std::move(config);
    return result;
}
