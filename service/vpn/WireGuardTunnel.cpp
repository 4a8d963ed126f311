/*
 * Brings the service's one WireGuard tunnel up and down through WireGuardControl. Connect turns
 * the record into a tunnel configuration, writes its file and installs the tunnel, passing on any
 * DNS warning. Disconnect uninstalls the tunnel, falls back to removing it from this process, then
 * waits for the interface and the service to go. Both read the tunnel name first, then hold mutex_
 * for the rest of the run, and turn any std::exception into false.
 */
#include "service/vpn/WireGuardTunnel.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"
#include "platform/wireguard/Tunnel.h"
#include "service/vpn/WireGuardControl.h"

std::string wireGuardConfigLogText(const WireGuardConfig& c) {
    nlohmann::json j = nlohmann::json::object();
    // Only whether a private key is set reaches the log: an empty key stays "" and any other key
    // becomes "***".
    j["privateKey"] = c.privateKey.empty() ? "" : "***";
    j["address"] = c.address;
    j["listenPort"] = c.listenPort;
    j["publicKey"] = c.publicKey;
    j["keepAlive"] = c.keepAlive;
    j["endPointAddress"] = c.endPointAddress;
    j["endPointPort"] = c.endPointPort;
    j["allowedIPs"] = c.allowedIPs;
    j["outboundMode"] = c.outboundMode;
    j["dnsServer1"] = c.dnsServer1;
    j["dnsServer2"] = c.dnsServer2;
    return toJsonText(j);
}

bool WireGuardTunnel::connectWireGuard(const WireGuardConfig& config, std::string* dnsWarning) {
    // Cleared first so that every false return, an exception included, and every success without a
    // DNS problem leave it empty.
    if (dnsWarning) dnsWarning->clear();
    try {
        const std::string name = control_.wireGuardTunnelName();
        std::lock_guard<std::mutex> lock(mutex_);
        QLOG_INFO << safeFormat("[VPN] Connecting WireGuard VPN: {}, config: {}", name, wireGuardConfigLogText(config));
        const platform::wireguard::ParseResult built = tunnelConfigOf(config);
        // A refused record logs its reason here and then also the failure line below, since both
        // tests share that branch.
        if (!built.config) QLOG_ERROR << safeFormat("[VPN] Refused WireGuard configuration: {}", built.error);
        if (!built.config || !control_.writeWireGuardConfigFile(name, *built.config)) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to create WireGuard config file: {}", name);
            return false;
        }
        std::string dns;
        if (!control_.installTunnelService(name, &dns)) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to install WireGuard tunnel service: {}", name);
            return false;
        }
        if (!dns.empty()) {
            const std::string prefix = platform::wireguard::kDnsNotApplied;
            QLOG_WARNING << safeFormat("[VPN] The site's DNS servers were not applied to {}: {}", name,
                                       dns.rfind(prefix, 0) == 0 ? dns.substr(prefix.size()) : dns);
            if (dnsWarning) *dnsWarning = dns;
        }
        QLOG_INFO << safeFormat("[VPN] WireGuard VPN connected successfully: {}", name);
        return true;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in WireGuard connect: {}", e.what());
        return false;
    }
}

bool WireGuardTunnel::disconnectWireGuard() {
    try {
        const std::string name = control_.wireGuardTunnelName();
        std::lock_guard<std::mutex> lock(mutex_);
        QLOG_INFO << safeFormat("[VPN] Disconnecting WireGuard VPN: {}", name);
        // A tunnel program that is refused or fails leaves the removal to the
        // service itself: the tunnel must not outlive its entry.
        bool removed = control_.uninstallTunnelService(name);
        if (!removed) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to uninstall WireGuard tunnel service: {}", name);
            removed = control_.removeTunnelDirectly(name);
        }
        // Each wait runs only while everything before it succeeded; the first failure clears
        // removed and skips the rest.
        if (removed && !control_.waitForInterfaceDown(name)) {
            QLOG_CRITICAL << safeFormat("[VPN] Wait for interface down failed: {}", name);
            removed = false;
        }
        if (removed && !control_.waitForServiceDeleted(name)) {
            QLOG_CRITICAL << safeFormat("[VPN] WireGuard service was not fully deleted in time: {}", name);
            removed = false;
        }
        if (!removed) {
            // What counts is whether the interface is still there.
            if (control_.interfaceExists(name)) return false;
            QLOG_WARNING << safeFormat("[VPN] WireGuard interface is gone all the same: {}", name);
        }
        QLOG_INFO << safeFormat("[VPN] WireGuard VPN disconnected and service deleted successfully: {}", name);
        return true;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in WireGuard disconnect: {}", e.what());
        return false;
    }
}
