#pragma once
// The connection states of this run, in the order they were added, behind
// their own lock. Every operation takes the lock for its whole run and hands
// back copies: no reference or iterator into the table leaves it. Reads share
// the lock, so that the pages' polls from several threads never turn each
// other away.
//
// Lock order: the connection manager's tunnel change lock and the speed
// monitor's lock come before this one (the monitor's reconnection reads the
// table). Nothing here calls out while holding it, except the function given
// to withFirstConnected.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/WriterFirstMutex.h"
#include "service/vpn/VpnConnectionState.h"

// What a successful connect records of the tunnel it started.
struct ConnectedTunnel {
    std::optional<AccessResource> accessResource;
    std::string version;
    std::string deviceName;
    std::string serverIp;
    WireGuardConfig config;
    std::string allowedIpText;
    std::string deviceType;
    std::string dnsWarning;
    int64_t connectedAt = 0;
};

class ConnectionTable {
public:
    // The ids of the connected entries other than `vpnId`, in table order.
    std::vector<std::string> connectedOthers(const std::string& vpnId) const;
    // Resets every connected entry and hands back each as it was, in table
    // order, under one lock: the tunnel's owner before a switch. The entry of
    // `connecting` keeps its device type (a failed connect keeps it too).
    std::vector<VpnConnectionState> takeConnected(const std::string& connecting);
    // Puts `entry` back as it stands (appended when its id has none): for a
    // tunnel that could not be stopped, which its VPN keeps.
    void restore(const VpnConnectionState& entry);
    // Resets `vpnId`'s entry and hands it back as it was; nothing when there is none.
    std::optional<VpnConnectionState> take(const std::string& vpnId);
    // The warning of a connected entry's tunnel start; nothing when there is no entry.
    void setDnsWarning(const std::string& vpnId, const std::string& warning);
    // `vpnId`'s entry becomes Connecting; a new one is appended when none exists.
    void beginConnect(const std::string& vpnId);
    // `vpnId`'s entry becomes Connected with `tunnel`; every other entry is
    // Disconnected (its other fields kept).
    void markConnected(const std::string& vpnId, const ConnectedTunnel& tunnel);
    // Resets `vpnId`'s entry, its device type kept, and records `code` as its last error.
    void markFailed(const std::string& vpnId, int32_t code);
    // resetEntry on `vpnId`'s entry; nothing when there is none.
    void reset(const std::string& vpnId);
    // Resets `vpnId`'s entry; true when another entry is connected or
    // connecting, and so owns the one tunnel.
    bool resetAndCheckOtherOwner(const std::string& vpnId);
    void erase(const std::string& vpnId);
    // "" when there is no entry.
    std::string deviceTypeOf(const std::string& vpnId) const;
    // The first entry whose id equals `vpnId` byte for byte ("" finds "").
    std::optional<VpnConnectionState> find(const std::string& vpnId) const;
    // Every entry, in table order.
    std::vector<VpnConnectionState> entries() const;
    // The public view of every entry; nullopt when the lock is taken now.
    std::optional<std::vector<VpnStatusInfo>> trySnapshot() const;
    std::vector<VpnStatusInfo> snapshot() const;
    // The access resources of the entries that have one.
    std::vector<AccessResource> accessResources() const;
    // The same; nullopt when the lock is taken now.
    std::optional<std::vector<AccessResource>> tryAccessResources() const;
    // Runs `fn` on the first connected entry, if any, with the lock held: for
    // the outbound-mode change, which restarts that entry's tunnel so that no
    // connect or disconnect interleaves. `fn` must not keep the reference.
    void withFirstConnected(const std::function<void(VpnConnectionState&)>& fn);

    // The one reset of a record: Disconnected, the tunnel's data cleared; id,
    // name and last error kept.
    static void resetEntry(VpnConnectionState& entry);

private:
    std::vector<VpnConnectionState>::iterator findLocked(const std::string& vpnId);
    std::vector<VpnConnectionState>::const_iterator findLocked(const std::string& vpnId) const;
    std::vector<VpnStatusInfo> snapshotLocked() const;

    mutable WriterFirstMutex mutex_;
    std::vector<VpnConnectionState> entries_;
};
