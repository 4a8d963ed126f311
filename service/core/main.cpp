/*
 * Plugs WireGuard path setup and leftover-adapter removal into the start-up seams, then runs
 * serviceEntry.
 */
#include "service/core/ServiceMain.h"
#include "service/vpn/WireGuardControl.h"

int main(int argc, char** argv) {
    auto& seams = startupSeams();
    seams.initWireGuardPaths = [] { initWireGuardPaths(); };
    seams.removeResidualAdapters = [] { removeResidualAdapters(); };
    return serviceEntry(argc, argv);
}
