#pragma once
// Control of the service's WireGuard tunnel through the two helper programs in
// <program folder>/wireGuard: `wireguard` installs and removes the tunnel, `wg`
// reads interfaces and counters. A tunnel "service" exists while its interface does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wireguard/TunnelConfig.h"
#include "service/core/util/SystemUtils.h"
#include "service/vpn/WireGuardConfig.h"

// The one tunnel name the service uses.
inline constexpr const char* kWireGuardTunnelName = "Corvalin";
// Settings key naming another tunnel name (WireGuardControlOptions::tunnelName).
inline constexpr const char* kWireGuardTunnelNameKey = "wireguard.tunnelName";

// What a command run reports: whether it started, its exit status and its
// standard output followed by its standard error.
struct CommandOutput {
    bool started = false;
    int exitCode = -1;
    std::string output;
};
using CommandRunner = std::function<CommandOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// Where the two helper programs and the configuration files are.
struct WireGuardPaths {
    std::filesystem::path wireGuardExe;  // <program folder>/wireGuard/wireguard
    std::filesystem::path wgExe;         // <program folder>/wireGuard/wg
    std::filesystem::path configDir;     // <program folder>/Config/wireguard

    // The three under `programFolder`.
    static WireGuardPaths under(const std::filesystem::path& programFolder);
};

// The command runner, the clock and sleep of the waits, the adapter folder,
// the time limits and the tunnel name. Empty members take the real ones. The
// runner gets only programs that passed the trust check, at their resolved
// path, whatever runner it is.
struct WireGuardControlOptions {
    CommandRunner runner;
    // The tunnel's name; empty: kWireGuardTunnelName. One that is no valid
    // interface name is logged once and kWireGuardTunnelName used instead.
    std::string tunnelName;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
    std::filesystem::path netClassDir = "/sys/class/net";
    std::chrono::milliseconds commandTimeout{60000};
    std::chrono::nanoseconds waitLimit{5001000000};
    std::chrono::milliseconds pollInterval{100};
};

// Reads the first peer's received and sent byte counts from `wg show <if> transfer`.
[[nodiscard]] bool parseTransferOutput(const std::string& output, uint64_t& rx, uint64_t& tx);

class WireGuardControl {
public:
    explicit WireGuardControl(WireGuardPaths paths, WireGuardControlOptions options = {});

    const WireGuardPaths& paths() const { return paths_; }

    // The tunnel name in use: kWireGuardTunnelName, unless the options name
    // another valid interface name (lab tests run their tunnels under a
    // prefixed name).
    std::string wireGuardTunnelName();

    // Runs argv (no shell) with the options' time-out; the output, "" when it cannot start.
    std::string runHiddenCommand(const std::vector<std::string>& argv);

    // Writes <config dir>/<tunnelName>.conf (mode 0600, folder 0700) as
    // platform::wireguard::writeTunnelConfig gives it; false when the name is
    // refused or the file cannot be written.
    [[nodiscard]] bool writeWireGuardConfigFile(const std::string& tunnelName, const platform::wireguard::TunnelConfig& config);

    // Run `wireguard` /installtunnelservice and /uninstalltunnelservice; true when
    // the program reports success. An install that is up without the tunnel's DNS
    // servers (the helper's exit status kExitDnsNotApplied) says why in
    // `dnsWarning` (the helper's last line, "DNS not applied: ..."); it is
    // emptied otherwise.
    [[nodiscard]] bool installTunnelService(const std::string& tunnelName, std::string* dnsWarning = nullptr);
    [[nodiscard]] bool uninstallTunnelService(const std::string& tunnelName);

    // `wg show` and `wg show <interface> transfer`.
    std::string wgShow();
    std::string wgShowTransfer(const std::string& interfaceName);

    // Interfaces whose name contains the tunnel name in use, in name order.
    std::vector<std::string> listTunnelAdapters();
    // Uninstalls the tunnel of every listed adapter, without the tunnel
    // program where that one fails.
    void removeResidualAdapters();

    // Removes the tunnel `tunnelName` (its DNS record, interface and
    // full-tunnel rules) as the tunnel program does, from this process: for
    // when that program is refused or fails. True when it is gone.
    [[nodiscard]] bool removeTunnelDirectly(const std::string& tunnelName);
    // False only when `ip` says the interface does not exist.
    [[nodiscard]] bool interfaceExists(const std::string& interfaceName);

    // Poll until `wg` no longer lists the interface (true) or the limit passes (false).
    [[nodiscard]] bool waitForInterfaceDown(const std::string& interfaceName);
    // Poll until the tunnel's interface no longer exists (true) or the limit passes (false).
    [[nodiscard]] bool waitForServiceDeleted(const std::string& tunnelName);

private:
    CommandOutput run(const std::vector<std::string>& argv);
    // The path to start for `program` (a path: the program folder's; a name:
    // the system's), once it passed the trust check; a refusal is logged once.
    std::optional<std::string> checkedProgram(const std::string& program);
    template <typename Poll>
    std::optional<std::chrono::milliseconds> pollUntil(Poll gone);

    WireGuardPaths paths_;
    WireGuardControlOptions options_;
    ProgramRefusals refusals_;     // a refused wg is told once, not on every tick
    std::atomic<bool> warnedName_{false};
};
