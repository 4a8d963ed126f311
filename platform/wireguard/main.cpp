// The tunnel helper of the service:
//   wireguard /installtunnelservice <folder>/<interface>.conf
//   wireguard /uninstalltunnelservice <interface>
// Exit status 0 on success, 1 on failure, 2 on a wrong command line, and
// kExitDnsNotApplied for a tunnel that is up without its DNS servers (the last
// line says why).
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/wireguard/Tunnel.h"

int main(int argc, char** argv) {
    // wireguard-go stays in the foreground when this is set; the tunnel must
    // outlive this program, so it has to detach.
    unsetenv("WG_PROCESS_FOREGROUND");
    if (argc == 3) {
        auto sys = platform::wireguard::TunnelSystem::real();
        if (std::strcmp(argv[1], "/installtunnelservice") == 0) {
            auto result = platform::wireguard::installTunnel(argv[2], sys);
            if (!result) return 1;
            if (!result.dnsNotApplied) return 0;
            std::cout << platform::wireguard::kDnsNotApplied << *result.dnsNotApplied << std::endl;
            return platform::wireguard::kExitDnsNotApplied;
        }
        if (std::strcmp(argv[1], "/uninstalltunnelservice") == 0)
            return platform::wireguard::uninstallTunnel(argv[2], sys) ? 0 : 1;
    }
    std::cerr << "usage: wireguard /installtunnelservice <file.conf> | /uninstalltunnelservice <name>" << std::endl;
    return 2;
}
