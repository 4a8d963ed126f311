#pragma once
// Control of the service's WireGuard tunnel through the two helper programs in
// <program folder>/wireGuard: `wireguard` installs and removes the tunnel, `wg`
// reads interfaces and counters. A tunnel "service" exists while its interface does.
// Free functions without state; the paths are set once at start-up.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/vpn/WireGuardConfig.h"

// The one tunnel name the service uses.
inline constexpr const char* kWireGuardTunnelName = "Corvalin";
// The tunnel name in use: kWireGuardTunnelName, unless QuonService.properties'
// "wireguard.tunnelName" names another valid interface name (lab tests run
// their tunnels under a prefixed name).
std::string wireGuardTunnelName();

// <program folder>/wireGuard/wireguard, <program folder>/wireGuard/wg and
// <program folder>/Config/wireguard; empty until initWireGuardPaths.
extern std::filesystem::path wireGuardExePath;
extern std::filesystem::path wgExePath;
extern std::filesystem::path wireGuardConfigDir;
void initWireGuardPaths();

// What a command run reports: whether it started, its exit status and its
// standard output followed by its standard error.
struct CommandOutput {
    bool started = false;
    int exitCode = -1;
    std::string output;
};
using CommandRunner = std::function<CommandOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// Seams for tests: the command runner, the clock and sleep of the waits, the
// adapter folder and the time limits. Empty members take the defaults.
struct WireGuardControlHooks {
    CommandRunner runner;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
    std::filesystem::path netClassDir = "/sys/class/net";
    std::chrono::milliseconds commandTimeout{60000};
    std::chrono::nanoseconds waitLimit{5001000000};
    std::chrono::milliseconds pollInterval{100};
};
void setWireGuardControlHooks(WireGuardControlHooks hooks);
WireGuardControlHooks wireGuardControlHooks();

// Runs argv (no shell) with the hooks' time-out; the output, "" when it cannot start.
std::string runHiddenCommand(const std::vector<std::string>& argv);

// The configuration text, one "\n" per line; values as they stand.
std::string buildWireGuardConfigText(const WireGuardConfig& config);

// Checks every field that goes into the configuration text; the reason
// (naming the field, never its value) when one does not fit, else nullopt.
std::optional<std::string> validateWireGuardConfig(const WireGuardConfig& config);

// Writes <config dir>/<tunnelName>.conf (CR LF line ends, mode 0600, folder 0700)
// after validating the record; false when it is refused or cannot be written.
bool writeWireGuardConfigFile(const std::string& tunnelName, const WireGuardConfig& config);

// Run `wireguard` /installtunnelservice and /uninstalltunnelservice; true when
// the program reports success. An install that could not apply the tunnel's DNS
// servers says why in `dnsWarning` (the helper's line, "DNS not applied: ...");
// it is emptied otherwise.
bool installTunnelService(const std::string& tunnelName, std::string* dnsWarning = nullptr);
bool uninstallTunnelService(const std::string& tunnelName);

// `wg show` and `wg show <interface> transfer`.
std::string wgShow();
std::string wgShowTransfer(const std::string& interfaceName);

// Reads the first peer's received and sent byte counts from `wg show <if> transfer`.
bool parseTransferOutput(const std::string& output, uint64_t& rx, uint64_t& tx);

// Interfaces whose name contains the tunnel name in use, in name order.
std::vector<std::string> listTunnelAdapters();
// Uninstalls the tunnel of every listed adapter; always true.
bool removeResidualAdapters();

// Poll until `wg` no longer lists the interface (true) or the limit passes (false).
bool waitForInterfaceDown(const std::string& interfaceName);
// Poll until the tunnel's interface no longer exists (true) or the limit passes (false).
bool waitForServiceDeleted(const std::string& tunnelName);
