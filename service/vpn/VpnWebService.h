#pragma once
// The connection manager behind the local connect, disconnect, delete and
// outbound-mode routes. It connects one stored VPN at a time (asking the peer
// agent for a punched path and the cloud's configuration, then starting the
// tunnel) and records every connect in the connection table.
//
// Connects, disconnects (deletes too), outbound-mode changes and the monitor's
// reconnections change the one tunnel. They run one at a time, in the order
// asked for, on the manager's own queue (TunnelChangeQueue): the ...Async forms
// return at once and hand the outcome to their callback on the queue's thread,
// so a route's thread never waits for another change. disconnectVpn waits for
// the outcome on the caller's thread.
//
// Lock order: the tunnel change lock (held by the queue's thread for each
// change), then the speed monitor's lock, then the table's lock, then the
// tunnel's. The table's lock is never held while calling into the monitor or
// while stopping or starting the tunnel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/LocalApi.h"
#include "service/core/util/OperationResponse.h"
#include "service/vpn/ConnectPipeline.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/TunnelChangeQueue.h"
#include "service/vpn/VpnConnectionState.h"
#include "service/vpn/VpnModels.h"
#include "service/vpn/VpnNotices.h"

class ConnectionTable;
class Database;
class LanguageConfig;
class StunHostSource;
class TunnelSwitch;
class VpnSpeedMonitorService;
class WebsocketContext;

// VpnConnectInfo and VpnConnectTiming (a connect writes its p2pInfos and
// WireGuard times) are in VpnModels.h.

struct VpnOptions {
    // The pause between the tunnel stop and the new connect of a reconnection.
    std::chrono::milliseconds reconnectPause{1000};
    // Tunnel changes that may wait at once; more are answered RESOURCE_BUSY.
    std::size_t queueLimit = 64;
};

class VpnWebService {
public:
    // Installs the monitor's disconnection callback; the destructor clears it.
    VpnWebService(Database& db, ConnectionTable& table, PeerAgentRequests& peers, TunnelSwitch& tunnel,
                  VpnSpeedMonitorService& monitor, StunHostSource& stun, WebsocketContext& hub,
                  const LanguageConfig& texts, IconPreload preloadIcons, VpnOptions options = {});
    ~VpnWebService();
    VpnWebService(const VpnWebService&) = delete;
    VpnWebService& operator=(const VpnWebService&) = delete;

    // At the first VPN route or "close": queues the first STUN host fetch and
    // starts the monitor's ticks. Later calls do nothing.
    void ensureStarted();

    using Done = std::function<void(OperationResponse<void>)>;
    using ConnectDone = std::function<void(OperationResponse<VpnConnectInfo>, const VpnConnectTiming&)>;
    // Whether the caller of a change has gone (its connection closed); a
    // connect whose caller has gone before it starts is dropped: nobody is
    // there to see its tunnel come up. Other changes run in any case.
    using CallerGone = std::function<bool()>;

    // Connects the VPN after the changes queued before it. `done` gets the
    // result and the timing (p2pInfos and the WireGuard times filled in); it is
    // not called when the connect is dropped for a caller that has gone.
    void connectVpnAsync(const std::string& vpnId, const std::string& deviceType, VpnConnectTiming timing,
                         ConnectDone done, CallerGone callerGone = {});
    // Resets the entry and asks the agent to end its session at once; then,
    // queued, stops watching the VPN and stops the tunnel, unless another VPN
    // is the one connected. Its place in the queue is taken first: one the
    // queue refuses (RESOURCE_BUSY) has changed nothing.
    void disconnectVpnAsync(const std::string& vpnId, Done done);
    // Disconnects, then removes the entries and the stored connection; refused
    // as the disconnect is, before anything changes. A tunnel that does not
    // stop keeps the VPN: VPN_DELETE_FAILED.
    void deleteVpnAsync(const std::string& vpnId, Done done);
    // Stores "global" or "pac" and restarts the first connected VPN's tunnel
    // with it. With no tunnel up and no change running or waiting, the mode
    // is stored at once and `done` called on the caller's thread, or on the
    // thread of a change being stored then, which stores this one with the
    // others that came meanwhile (one write for them all). On a server's I/O
    // thread (web::mayBlock() false) it throws web::WouldBlock, having done
    // nothing, unless such a change is being stored.
    void setOutboundModeAsync(const std::string& mode, Done done);

    // The disconnect, waiting for the outcome on the caller's thread (the
    // hub's "close"); from a change itself it runs at once.
    OperationResponse<void> disconnectVpn(const std::string& vpnId);

    // The monitor's disconnection callback, run on its thread with its lock
    // held: queues the reconnection (stop the tunnel, pause, connect again)
    // and returns. A VPN the monitor no longer watches when its turn comes
    // (disconnected meanwhile) is left alone.
    void handleAutoReconnect(const std::string& vpnId);
    // Lets the monitor find the VPN lost again.
    void resetReconnectStatus(const std::string& vpnId);
    // The stored mode, "global" when none is stored.
    OperationResponse<std::string> getOutboundMode();
    // Publishes {"errorCode":"<code>","status":"0","vpnId":"<id>"} on kStatusChangeTopic.
    void pushConnectionStatusChange(const std::string& vpnId, int32_t code);
    // The STUN host source's fetch, run on the caller's thread.
    void fetchStunUrl();

    // The service stops: no tunnel change starts from now on (those waiting
    // are answered as dropped) and the running one ends; then no VPN is
    // watched or listed as connected any more, the tunnel is stopped, and
    // `removeTunnels` runs (what else is left). Later changes are refused.
    // Not from a change.
    void stop(const std::function<void()>& removeTunnels);

private:
    // The changes themselves, on the queue's thread with the tunnel change lock
    // held (a connect is the pipeline's run).
    // A disconnect between its two parts: the agent's answer to wait for,
    // and the entry as it was before the reset (put back when the tunnel
    // does not stop).
    struct PendingStop {
        PeerAgentRequests::PendingDisconnect agent;
        std::optional<VpnConnectionState> before;
    };
    OperationResponse<void> disconnectHeld(const std::string& vpnId, PendingStop& stop);
    // Keeps the VPN (entry and stored connection) when its tunnel does not stop.
    OperationResponse<void> deleteHeld(const std::string& vpnId, PendingStop& stop);
    OperationResponse<void> setOutboundModeHeld(const std::string& mode);
    // The connected VPN's tunnel stopped and started again in `mode`. A
    // tunnel that does not stop runs on as it was; one that does not start
    // again leaves no watch and the entry failed.
    OperationResponse<void> restartTunnel(const VpnConnectionState& connected, const std::string& mode);
    struct ModeChange {
        std::string mode;
        Done done;
    };
    // Stores a batch of outbound-mode changes, in their order, and answers them.
    void storeOutboundModes(std::vector<ModeChange>& batch);
    void reconnectHeld(const std::string& vpnId);
    // The part of a disconnect that does not wait: the stored connection is
    // looked up, the entry reset and the agent asked. A result when it ends
    // the disconnect (no stored connection).
    std::optional<OperationResponse<void>> beginDisconnect(const std::string& vpnId, PendingStop& stop);
    // Queues `run` under the tunnel change lock, in `place` when one was
    // reserved; `refused` answers when the queue is full or stopped, `dropped`
    // when the queue drops the change.
    bool queueChange(std::string name, std::function<void()> run, std::function<void()> refused,
                     std::function<void(TunnelChangeQueue::DropReason)> dropped, CallerGone callerGone = {},
                     TunnelChangeQueue::Place place = {});
    // A place for the change named `name`, or an empty one, logged as refused.
    TunnelChangeQueue::Place reservePlace(const std::string& name);

    Database& db_;
    ConnectionTable& table_;
    PeerAgentRequests& peers_;
    TunnelSwitch& tunnel_;
    VpnSpeedMonitorService& monitor_;
    StunHostSource& stun_;
    VpnNotices notices_;
    VpnOptions options_;
    ConnectPipeline connect_;
    std::once_flag started_;
    // Held by the queue's thread for each change: one tunnel change at a
    // time. Comes before the monitor's lock and the table's lock.
    std::mutex tunnelChangeMutex_;
    // Outbound-mode changes waiting for the one thread that stores them
    // (storingModes_), which takes them in batches; taken alone.
    std::mutex modeBatchMutex_;
    std::vector<ModeChange> modeBatch_;
    bool storingModes_ = false;
    TunnelChangeQueue queue_;  // last: stopped and joined first
};
