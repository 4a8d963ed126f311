#include "service/vpn/VpnWebService.h"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "common/SafeFormat.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/WireGuardConfig.h"
#include "service/vpn/WireGuardTunnel.h"

VpnWebService::VpnWebService(Database& db, ConnectionTable& table, PeerAgentRequests& peers, TunnelSwitch& tunnel,
                             VpnSpeedMonitorService& monitor, StunHostSource& stun, WebsocketContext& hub,
                             const LanguageConfig& texts, IconPreload preloadIcons, VpnOptions options)
    : db_(db),
      table_(table),
      peers_(peers),
      tunnel_(tunnel),
      monitor_(monitor),
      stun_(stun),
      notices_(hub, texts),
      options_(options),
      connect_({db, table, peers, tunnel, monitor, stun, notices_, std::move(preloadIcons)}),
      queue_(options.queueLimit) {
    monitor_.setDisconnectionCallback([this](const std::string& vpnId) { handleAutoReconnect(vpnId); });
}

VpnWebService::~VpnWebService() {
    // Under the monitor's lock: a tick under way ends before this goes.
    monitor_.setDisconnectionCallback({});
    // Waiting changes are answered as dropped; the running one ends.
    queue_.stop();
}

void VpnWebService::stop(const std::function<void()>& removeTunnels) {
    queue_.stop();
    // The entries first, as a disconnect does: no answer says connected once
    // the tunnel is gone.
    for (const auto& vpnId : monitor_.getActiveVpnIds()) monitor_.stopMonitoring(vpnId);
    bool connected = false;
    for (const auto& entry : table_.entries())
        if (entry.status != VpnStatus::Disconnected) {
            QLOG_INFO << safeFormat("[VPN] The service stops: VPN reset: {}", entry.vpnId);
            connected = connected || entry.status == VpnStatus::Connected;
            table_.reset(entry.vpnId);
        }
    try {
        if (connected && !tunnel_.disconnectWireGuard()) QLOG_CRITICAL << "[VPN] WireGuard stop failed at the stop";
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception stopping WireGuard at the stop: {}", e.what());
    }
    if (removeTunnels) removeTunnels();
}

void VpnWebService::ensureStarted() {
    std::call_once(started_, [this] {
        stun_.getStunUrl();
        monitor_.start();
    });
}

void VpnWebService::fetchStunUrl() { stun_.fetchStunUrl(); }


// ---- queueing ----

namespace {

using ConnectResult = OperationResponse<VpnConnectInfo>;

// Waits on the caller's thread for what a ...Async form hands to its callback.
template <typename Result>
struct Waiter {
    std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
    void set(Result r) const {
        try {
            promise->set_value(std::move(r));
        } catch (const std::future_error&) {
            // Answered already.
        }
    }
    Result get() const { return promise->get_future().get(); }
};

const OperationResponse<void> kBusy{ErrorCode::RESOURCE_BUSY.code, ErrorCode::RESOURCE_BUSY.message};
const OperationResponse<void> kStopping{ErrorCode::SYSTEM_INTERNAL_ERROR.code, "The service is stopping"};

}  // namespace

namespace {
void logRefused(const std::string& name) {
    QLOG_WARNING << safeFormat("[VPN] Tunnel change refused, too many wait or the service is stopping: {}", name);
}
}  // namespace

TunnelChangeQueue::Place VpnWebService::reservePlace(const std::string& name) {
    TunnelChangeQueue::Place place = queue_.reserve();
    if (!place) logRefused(name);
    return place;
}

bool VpnWebService::queueChange(std::string name, std::function<void()> run, std::function<void()> refused,
                                std::function<void(TunnelChangeQueue::DropReason)> dropped, CallerGone callerGone,
                                TunnelChangeQueue::Place place) {
    TunnelChangeQueue::Change change;
    change.name = name;
    change.run = [this, run = std::move(run)] {
        std::lock_guard<std::mutex> serial(tunnelChangeMutex_);
        run();
    };
    change.drop = std::move(dropped);
    change.callerGone = std::move(callerGone);
    std::size_t ahead = 0;
    const bool posted =
        place ? queue_.post(std::move(place), std::move(change), &ahead) : queue_.post(std::move(change), &ahead);
    if (!posted) {
        logRefused(name);
        refused();
        return false;
    }
    if (ahead > 0) QLOG_INFO << safeFormat("[VPN] Tunnel change queued behind {} others: {}", ahead, name);
    return true;
}

std::optional<OperationResponse<void>> VpnWebService::beginDisconnect(const std::string& vpnId, PendingStop& stop) {
    QLOG_INFO << safeFormat("[VPN] Disconnecting VPN: {}", vpnId);
    auto connection = db_.findVpnConnectionByVpnId(vpnId);
    if (!connection) {
        QLOG_CRITICAL << safeFormat("[VPN] VPN connection not found: {}", vpnId);
        return OperationResponse<void>(ErrorCode::VPN_CONNECTION_NOT_FOUND);
    }
    stop.before = table_.take(vpnId);
    // Sent at once: it also ends a connect of this VPN that is still waiting
    // for the agent. Its answer is awaited (and logged) by the queued part.
    stop.agent = peers_.sendVpnDisconnect(connection->encryptInfo);
    return std::nullopt;
}

void VpnWebService::disconnectVpnAsync(const std::string& vpnId, Done done) {
    // The place first: the entry and the agent are left alone when there is none.
    const std::string name = "disconnect " + vpnId;
    TunnelChangeQueue::Place place = reservePlace(name);
    if (!place) return done(kBusy);
    auto agent = std::make_shared<PendingStop>();
    try {
        if (auto ended = beginDisconnect(vpnId, *agent)) return done(std::move(*ended));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in disconnectVpn: {}", e.what());
        return done({ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"});
    }
    queueChange(
        name, [this, vpnId, agent, done] { done(disconnectHeld(vpnId, *agent)); }, [done] { done(kStopping); },
        [done](TunnelChangeQueue::DropReason) { done(kStopping); }, {}, std::move(place));
}

OperationResponse<void> VpnWebService::disconnectHeld(const std::string& vpnId, PendingStop& stop) {
    try {
        // A refusal or no answer is logged; the tunnel goes down all the same.
        (void)peers_.awaitVpnDisconnect(stop.agent);
        // After the changes queued before, which may have brought this VPN up
        // (the entry is reset once more) or another one.
        if (auto now = table_.find(vpnId); now && now->status == VpnStatus::Connected) stop.before = now;
        const bool another = table_.resetAndCheckOtherOwner(vpnId);
        // The user ended this VPN: the monitor must not connect it again.
        monitor_.stopMonitoring(vpnId);
        if (another) {
            QLOG_INFO << safeFormat("[VPN] The tunnel belongs to another VPN and stays up: {}", vpnId);
            return OperationResponse<void>::success();
        }
        if (!tunnel_.disconnectWireGuard()) {
            QLOG_CRITICAL << safeFormat("[VPN] WireGuard stop failed: {}", vpnId);
            // The tunnel runs on: its VPN stays listed and watched.
            if (stop.before && stop.before->status == VpnStatus::Connected) {
                table_.restore(*stop.before);
                monitor_.startMonitoring(vpnId, stop.before->wireGuardConfig.dnsServer1);
            }
            return ErrorCode::VPN_DISCONNECT_FAILED;
        }
        QLOG_INFO << safeFormat("[VPN] VPN disconnected successfully: {}", vpnId);
        notices_.toast("vpn_disconnected", "vpn_terminated");
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in disconnectVpn: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}

void VpnWebService::deleteVpnAsync(const std::string& vpnId, Done done) {
    const std::string name = "delete " + vpnId;
    TunnelChangeQueue::Place place = reservePlace(name);
    if (!place) return done(kBusy);
    QLOG_INFO << safeFormat("[VPN] Deleting VPN: {}", vpnId);
    auto agent = std::make_shared<PendingStop>();
    try {
        if (!db_.findVpnConnectionByVpnId(vpnId)) {
            QLOG_CRITICAL << safeFormat("[VPN] VPN connection not found: {}", vpnId);
            return done(ErrorCode::VPN_CONNECTION_NOT_FOUND);
        }
        // A disconnect that ends here (the row went meanwhile) still lets the delete go on.
        static_cast<void>(beginDisconnect(vpnId, *agent));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in deleteVpn: {}", e.what());
        return done({ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"});
    }
    queueChange(
        name, [this, vpnId, agent, done] { done(deleteHeld(vpnId, *agent)); }, [done] { done(kStopping); },
        [done](TunnelChangeQueue::DropReason) { done(kStopping); }, {}, std::move(place));
}

OperationResponse<void> VpnWebService::deleteHeld(const std::string& vpnId, PendingStop& stop) {
    try {
        if (auto stopped = disconnectHeld(vpnId, stop); !stopped.ok()) {
            // A tunnel that may still run keeps its VPN: nothing is deleted.
            QLOG_CRITICAL << safeFormat("[VPN] VPN not deleted, its tunnel did not stop: {}", vpnId);
            return ErrorCode::VPN_DELETE_FAILED;
        }
        monitor_.stopMonitoring(vpnId);
        table_.erase(vpnId);
        if (!db_.deleteVpnConnection(vpnId)) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to delete VPN from database: {}", vpnId);
            return ErrorCode::VPN_DELETE_FAILED;
        }
        QLOG_INFO << safeFormat("[VPN] VPN deleted successfully: {}", vpnId);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in deleteVpn: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}

void VpnWebService::handleAutoReconnect(const std::string& vpnId) {
    QLOG_INFO << safeFormat("[VPN] Handling auto reconnect for VPN: {}", vpnId);
    // The monitor's lock is held here: the reconnection waits its turn on the
    // queue, and the monitor's ticks go on meanwhile.
    queueChange(
        "reconnect " + vpnId, [this, vpnId] { reconnectHeld(vpnId); }, [this, vpnId] { resetReconnectStatus(vpnId); },
        [](TunnelChangeQueue::DropReason) {});
}

void VpnWebService::reconnectHeld(const std::string& vpnId) {
    try {
        const auto watched = monitor_.getActiveVpnIds();
        if (std::find(watched.begin(), watched.end(), vpnId) == watched.end()) {
            QLOG_INFO << safeFormat("[VPN] Reconnect dropped, the VPN is no longer watched: {}", vpnId);
            resetReconnectStatus(vpnId);
            return;
        }
        const std::string deviceType = table_.deviceTypeOf(vpnId);
        // The agent is not told. The connect stops the tunnel and its watch,
        // pauses, and connects again; a failure leaves neither.
        VpnConnectTiming timing;  // not reported
        auto result = connect_.run(vpnId, deviceType, timing, options_.reconnectPause);
        if (result.code != 0) {
            QLOG_CRITICAL << safeFormat("[VPN] Auto reconnect failed for VPN: {}, error: {}", vpnId, result.message);
            pushConnectionStatusChange(vpnId, result.code);
        } else {
            QLOG_INFO << safeFormat("[VPN] Auto reconnect successful for VPN: {}", vpnId);
        }
        resetReconnectStatus(vpnId);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in handleAutoReconnect: {}", e.what());
        pushConnectionStatusChange(vpnId, ErrorCode::SYSTEM_INTERNAL_ERROR.code);
        resetReconnectStatus(vpnId);
    }
}

void VpnWebService::resetReconnectStatus(const std::string& vpnId) {
    monitor_.resetReconnectStatus(vpnId);
    QLOG_INFO << safeFormat("[VPN] Reset reconnect status for VPN: {}", vpnId);
}

namespace {
// How long the thread storing outbound-mode changes looks for more after a batch.
constexpr auto kModeStoreLinger = std::chrono::microseconds(300);
}  // namespace

void VpnWebService::setOutboundModeAsync(const std::string& mode, Done done) {
    if (mode != "global" && mode != "pac") {
        QLOG_INFO << safeFormat("[VPN] Setting outbound mode: {}", mode);
        return done(ErrorCode::INVALID_OUTBOUND_MODE);
    }
    // Changes asked while another is being stored wait for that store and
    // then go together: the thread storing takes them all in one batch. On
    // an I/O thread only such a change is taken (nothing else waits there).
    {
        std::lock_guard<std::mutex> lock(modeBatchMutex_);
        if (!storingModes_ && !web::mayBlock()) throw web::WouldBlock();
        QLOG_INFO << safeFormat("[VPN] Setting outbound mode: {}", mode);
        modeBatch_.push_back({mode, std::move(done)});
        if (storingModes_) return;
        storingModes_ = true;
    }
    // Once a batch is stored, the thread looks for the next one for a short
    // while before it leaves: changes coming one after another (a client
    // waiting for each answer) are then handed on by the server's I/O
    // thread and picked up here, without a trip to another thread.
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + kModeStoreLinger;
    for (;;) {
        std::vector<ModeChange> batch;
        {
            std::unique_lock<std::mutex> lock(modeBatchMutex_);
            if (modeBatch_.empty()) {
                if (clock::now() >= until) {
                    storingModes_ = false;
                    return;
                }
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            batch.swap(modeBatch_);
        }
        try {
            storeOutboundModes(batch);
        } catch (const std::exception& e) {
            // Those not answered yet are dropped (a route's caller then gets 500); later ones go on.
            QLOG_CRITICAL << safeFormat("[VPN] Exception in setOutboundMode: {}", e.what());
        }
        until = clock::now() + kModeStoreLinger;
    }
}

void VpnWebService::storeOutboundModes(std::vector<ModeChange>& batch) {
    // With no change running or waiting and no tunnel up, the changes only
    // store the mode: stored here, in their turn all the same (no change can
    // start meanwhile), without the trip through the queue's thread. Made in
    // their order in one transaction, they would leave the last one's mode:
    // that is written, once, and each is answered once it is in the file.
    std::optional<OperationResponse<void>> stored;
    {
        std::unique_lock<std::mutex> serial(tunnelChangeMutex_, std::try_to_lock);
        if (serial.owns_lock() && queue_.size() == 0) {
            const auto entries = table_.entries();
            const bool tunnelUp = std::any_of(entries.begin(), entries.end(), [](const VpnConnectionState& e) {
                return e.status == VpnStatus::Connected;
            });
            if (!tunnelUp) stored = setOutboundModeHeld(batch.back().mode);
        }
    }
    if (stored) {
        for (auto& change : batch) {
            if (stored->code == 0 && &change != &batch.back())
                QLOG_INFO << safeFormat("[VPN] Outbound mode set successfully: {}", change.mode);
            change.done(*stored);
        }
        return;
    }
    for (auto& change : batch) {
        Done done = std::move(change.done);
        const std::string mode = change.mode;
        queueChange(
            "outbound mode " + mode, [this, mode, done] { done(setOutboundModeHeld(mode)); }, [done] { done(kBusy); },
            [done](TunnelChangeQueue::DropReason) { done(kStopping); });
    }
}

OperationResponse<void> VpnWebService::setOutboundModeHeld(const std::string& mode) {
    try {
        if (!db_.setOutboundMode(mode)) return ErrorCode::SAVE_OUTBOUND_MODE_FAILED;
        // No other change runs meanwhile: the entry read here is the one whose
        // tunnel runs, until this change ends.
        std::optional<VpnConnectionState> connected;
        for (auto& entry : table_.entries())
            if (entry.status == VpnStatus::Connected) {
                connected = std::move(entry);
                break;
            }
        if (connected) {
            auto restarted = restartTunnel(*connected, mode);
            if (!restarted.ok()) return restarted;
        }
        QLOG_INFO << safeFormat("[VPN] Outbound mode set successfully: {}", mode);
        return OperationResponse<void>::success();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in setOutboundMode: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error"};
    }
}

OperationResponse<void> VpnWebService::restartTunnel(const VpnConnectionState& connected, const std::string& mode) {
    QLOG_INFO << safeFormat("[VPN] Reconnecting VPN for mode change: {}", connected.vpnId);
    if (!tunnel_.disconnectWireGuard()) {
        // The tunnel runs on in the mode it had, listed and watched; the new mode stays stored.
        QLOG_CRITICAL << safeFormat("[VPN] The tunnel could not be stopped for the mode change: {}", connected.vpnId);
        return ErrorCode::VPN_DISCONNECT_FAILED;
    }
    WireGuardConfig config = connected.wireGuardConfig;
    config.outboundMode = mode;
    config.allowedIPs = allowedIpsFor(mode, connected.allowedIpText);
    std::string dnsWarning;
    if (!tunnel_.connectWireGuard(config, &dnsWarning)) {
        QLOG_CRITICAL << safeFormat("[VPN] Failed to reconnect VPN: {}", connected.vpnId);
        // Nothing of the VPN stays: no watch, no half tunnel, the entry failed.
        monitor_.stopMonitoring(connected.vpnId);
        if (!tunnel_.disconnectWireGuard())
            QLOG_CRITICAL << safeFormat("[VPN] The failed tunnel could not be removed: {}", connected.vpnId);
        table_.markFailed(connected.vpnId, ErrorCode::WIREGUARD_START_FAILED.code);
        // The mode stays stored; the caller learns that the tunnel is down.
        return ErrorCode::WIREGUARD_START_FAILED;
    }
    table_.setDnsWarning(connected.vpnId, dnsWarning);
    return OperationResponse<void>::success();
}

// The disconnect waits for its change's turn; called from a change itself
// (its thread already holds the turn) it runs at once instead.

OperationResponse<void> VpnWebService::disconnectVpn(const std::string& vpnId) {
    if (queue_.onQueueThread()) {
        PendingStop stop;
        if (auto ended = beginDisconnect(vpnId, stop)) return *ended;
        return disconnectHeld(vpnId, stop);
    }
    Waiter<OperationResponse<void>> w;
    disconnectVpnAsync(vpnId, [w](OperationResponse<void> r) { w.set(std::move(r)); });
    return w.get();
}

OperationResponse<std::string> VpnWebService::getOutboundMode() {
    // From memory once the database has read it; the first read waits for the file.
    if (!web::mayBlock() && !db_.clientValuesLoaded()) throw web::WouldBlock();
    QLOG_DEBUG << "[VPN] Getting outbound mode";
    try {
        std::string mode = db_.getOutboundMode().value_or("global");
        QLOG_DEBUG << safeFormat("[VPN] Outbound mode retrieved: {}", mode);
        return OperationResponse<std::string>::success(mode);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in getOutboundMode: {}", e.what());
        return {ErrorCode::SYSTEM_INTERNAL_ERROR.code, "Internal system error", ""};
    }
}

void VpnWebService::pushConnectionStatusChange(const std::string& vpnId, int32_t code) {
    notices_.statusChange(vpnId, code);
}

void VpnWebService::connectVpnAsync(const std::string& vpnId, const std::string& deviceType, VpnConnectTiming timing,
                                    ConnectDone done, CallerGone callerGone) {
    auto state = std::make_shared<VpnConnectTiming>(std::move(timing));
    queueChange(
        "connect " + vpnId,
        [this, vpnId, deviceType, state, done] {
            auto result = connect_.run(vpnId, deviceType, *state);
            done(std::move(result), *state);
        },
        [state, done] { done(ConnectResult(kBusy.code, kBusy.message), *state); },
        [state, done](TunnelChangeQueue::DropReason why) {
            if (why == TunnelChangeQueue::DropReason::Stopping)
                done(ConnectResult(kStopping.code, kStopping.message), *state);
        },
        std::move(callerGone));
}
