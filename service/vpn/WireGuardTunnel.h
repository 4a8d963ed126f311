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

// Start and stop of the one tunnel, as the connection manager sees them;
// WireGuardTunnel runs the helper programs, tests stand in for it.
class TunnelSwitch {
public:
    virtual ~TunnelSwitch() = default;

    // Brings the tunnel up with `config`; true when it is up. A tunnel that runs
    // without the site's DNS servers is still up: `dnsWarning` then says why;
    // it is emptied otherwise.
    [[nodiscard]] virtual bool connectWireGuard(const WireGuardConfig& config, std::string* dnsWarning = nullptr) = 0;
    // Takes the tunnel down; true when it is gone, false when it may still run.
    [[nodiscard]] virtual bool disconnectWireGuard() = 0;
};

class WireGuardTunnel : public TunnelSwitch {
public:
    explicit WireGuardTunnel(WireGuardControl& control) : control_(control) {}
    WireGuardTunnel(const WireGuardTunnel&) = delete;
    WireGuardTunnel& operator=(const WireGuardTunnel&) = delete;

    // Builds the helper's configuration from the record and writes its file,
    // then installs the tunnel. True when the record was taken, the file
    // written and the install command succeeded; `dnsWarning` is logged at
    // warning level.
    [[nodiscard]] bool connectWireGuard(const WireGuardConfig& config, std::string* dnsWarning = nullptr) override;

    // Uninstalls the tunnel (from this process when the tunnel program is
    // refused or fails), then waits for its interface to go and for the
    // tunnel service to be deleted. True when all three succeeded, or when the
    // interface is gone all the same; false while it is still there.
    [[nodiscard]] bool disconnectWireGuard() override;

private:
    WireGuardControl& control_;
    std::mutex mutex_;
};

// The record as compact JSON with the private key masked, for log lines.
std::string wireGuardConfigLogText(const WireGuardConfig& config);
