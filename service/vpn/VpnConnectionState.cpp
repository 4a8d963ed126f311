/*
 * Holds the process-wide list of connection states and the mutex named for it, and finds an entry
 * by its VPN id.
 */
#include "service/vpn/VpnConnectionState.h"

#include <algorithm>

std::vector<VpnConnectionState> connectionStates;
std::mutex connectionStatesMutex;

// Linear search that takes no lock itself; gives end() when no entry has the id and the first
// match on duplicates.
std::vector<VpnConnectionState>::iterator findConnectionState(const std::string& vpnId) {
    return std::find_if(connectionStates.begin(), connectionStates.end(),
                        [&](const VpnConnectionState& s) { return s.vpnId == vpnId; });
}
