#pragma once
// One connect of a stored VPN, in named steps run one after another on the
// connection manager's queue (the tunnel change lock held): prepare (the
// running tunnel stopped, whichever VPN it is, this one included, with its
// watch; the entry connecting, the credentials, the stored connection and the
// STUN host read), ask the agent, renew the key and ask again (only when the
// cloud asks for it), build the configuration, start the tunnel, record (the
// entry connected, the monitor watching, icons, toast). Each step answers a
// ConnectStatus; the first that fails ends the connect: what it brought up
// (watch, tunnel) goes and its code marks the entry failed. A running tunnel
// that cannot be stopped stays listed and watched under its VPN, and the
// connect fails. The connect route and the monitor's reconnection both run this.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/util/OperationResponse.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/VpnModels.h"
#include "service/vpn/WireGuardConfig.h"

class ConnectionTable;
class Database;
class StunHostSource;
class TunnelSwitch;
class VpnNotices;
class VpnSpeedMonitorService;
struct ClientCredentials;
struct VpnConnection;

// The outcome of one step: code 0 ("success.") or the failure the connect answers.
using ConnectStatus = OperationResponse<void>;

// Model and model version of the devices whose icons a connect preloads.
using IconPreload = std::function<void(const std::vector<std::pair<std::string, std::string>>& models)>;

// True for the cloud codes whose code and message a connect passes on unchanged.
bool isPassThroughCloudError(int32_t code);

class ConnectPipeline {
public:
    // The parts a connect uses; they outlive the pipeline.
    struct Parts {
        Database& db;
        ConnectionTable& table;
        PeerAgentRequests& agent;
        TunnelSwitch& tunnel;
        VpnSpeedMonitorService& monitor;
        StunHostSource& stun;
        VpnNotices& notices;
        IconPreload preloadIcons;
    };
    explicit ConnectPipeline(Parts parts) : parts_(std::move(parts)) {}

    // Connects `vpnId`; `timing` gets the agent's statistics and the
    // WireGuard times. A running tunnel, once stopped, is given
    // `pauseAfterStop` before the connect goes on. On the queue's thread only.
    OperationResponse<VpnConnectInfo> run(const std::string& vpnId, const std::string& deviceType,
                                          VpnConnectTiming& timing,
                                          std::chrono::milliseconds pauseAfterStop = std::chrono::milliseconds(0));

private:
    // What one connect has found so far, handed from step to step.
    struct Run;

    ConnectStatus prepare(Run& run, std::chrono::milliseconds pauseAfterStop);
    ConnectStatus askAgent(Run& run);
    ConnectStatus renewKeyAndAskAgain(Run& run);
    ConnectStatus buildConfiguration(Run& run);
    ConnectStatus startTunnel(Run& run);
    ConnectStatus record(Run& run);
    void preloadIcons(const VpnInfo& info);
    // After a failed step: the watch and the tunnel this connect started go,
    // and the entry is marked failed with `code` (unless its tunnel was kept).
    void settleFailure(Run& run, int32_t code);

    Parts parts_;
};
