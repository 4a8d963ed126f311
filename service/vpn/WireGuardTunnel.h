#pragma once
// Start and stop of the service's one WireGuard tunnel, under the tunnel name in
// use (WireGuardControl::wireGuardTunnelName). Both block their caller: connect
// while the install command runs, disconnect for the uninstall command and up to
// two bounded waits.
//
// The two are serialised by the tunnel lock that each holds for its whole run
// and under which nothing else is locked (log lines aside), so an install never
// interleaves with an uninstall.
#include <mutex>
#include <string>

#include "service/vpn/WireGuardConfig.h"

class WireGuardControl;

class WireGuardTunnel {
public:
    explicit WireGuardTunnel(WireGuardControl& control) : control_(control) {}
    WireGuardTunnel(const WireGuardTunnel&) = delete;
    WireGuardTunnel& operator=(const WireGuardTunnel&) = delete;

    // Writes the tunnel's configuration file, then installs the tunnel. True when
    // the file was written and the install command succeeded. A tunnel that runs
    // without the site's DNS servers (no resolver manager, or it failed) is still up:
    // `dnsWarning` then says why (logged at warning level); it is emptied otherwise.
    bool connectWireGuard(const WireGuardConfig& config, std::string* dnsWarning = nullptr);

    // Uninstalls the tunnel, then waits for its interface to go and for the tunnel
    // service to be deleted. True when all three succeeded.
    bool disconnectWireGuard();

private:
    WireGuardControl& control_;
    std::mutex mutex_;
};

// The record as compact JSON with the private key masked, for log lines.
std::string wireGuardConfigLogText(const WireGuardConfig& config);
