#pragma once
// Bringing a tunnel interface up from its configuration file and taking it down
// again, with `ip`, `wg`, wireguard-go (when the kernel has no WireGuard) and the
// resolver manager the machine has: `resolvectl` (systemd-resolved), else
// `resolvconf` (openresolv or Debian's resolvconf), else a running
// NetworkManager (`nmcli`, an in-memory profile for the tunnel's device). Without
// any the tunnel still comes up, and the install's result says why its DNS
// servers were not applied. Every command is an argument vector; nothing from
// the file is run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace platform::wireguard {

// Mark of the tunnel's own packets and the routing table of a full tunnel.
inline constexpr uint32_t kFullTunnelMark = 51820;

// Start of the text that tells why the tunnel's DNS servers were not applied.
inline constexpr const char* kDnsNotApplied = "DNS not applied: ";

// Exit status of `wireguard /installtunnelservice` for a tunnel that is up
// without its DNS servers; the last line of its output is then kDnsNotApplied
// and the reason. 0: up with them (or none asked for); 1: failed; 2: usage.
inline constexpr int kExitDnsNotApplied = 3;

// What the tunnel code needs from the system; real() gives the Linux one, tests a fake.
struct TunnelSystem {
    // Runs argv; extraEnv as in SpawnOptions.
    std::function<RunResult(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)> run;
    // Runs argv with its standard input read from the file at stdinPath.
    std::function<RunResult(const std::vector<std::string>& argv, const std::string& stdinPath)> runWithStdin;
    std::function<bool(const std::string& path)> exists;
    // Writes a file readable by its owner only (mode 0600), replacing it.
    std::function<bool(const std::string& path, const std::string& content)> writePrivateFile;
    std::function<void(const std::string& path)> removeFile;
    // A small text file's content; nullopt when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path)> readText;
    // Writes a value into an existing file (sysctl under /proc/sys).
    std::function<bool(const std::string& path, const std::string& value)> writeValue;
    // False when no interface of that name exists here (no `ip` run needed
    // to say so); empty: `ip` is always asked.
    std::function<bool(const std::string& name)> linkExists;
    // The number of routing rules of family 4 or 6 that send to `table`;
    // nullopt when they cannot be read. Empty: never asked (`ip` tries).
    std::function<std::optional<int>(int family, uint32_t table)> rulesToTable;
    // True when a process listens on the Unix socket at path.
    std::function<bool(const std::string& path)> socketAlive;
    // Full path of a program found in the system's folders, or "".
    std::function<std::string(const std::string& name)> findProgram;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string& line)> say;    // progress lines
    std::function<void(const std::string& line)> error;  // failure lines
    std::string runtimeDir = "/var/run/wireguard";         // wireguard-go's control sockets
    std::string ipv6Dir = "/proc/sys/net/ipv6";            // absent when IPv6 is off
    // Debian's resolvconf orders its records by the patterns of this file.
    std::string resolvconfOrderFile = "/etc/resolvconf/interface-order";
    std::chrono::milliseconds socketWait{5000};
    std::chrono::milliseconds pollInterval{5};
    // nmcli reaches NetworkManager over the system bus only: where this socket
    // is missing, it is not run. Empty: it is always asked.
    std::string systemBusSocket;
    // Whether NetworkManager runs, once nmcli has said it: one run asks once.
    std::optional<bool> networkManagerRunning;

    static TunnelSystem real();
};

// Full path of the program `name` in the system's own
// folders (platform::kSystemPath, sbin included, where `ip` lives), whatever
// PATH says; "" when there is none, or when the first one found fails the
// program trust check (platform::checkProgramTrust): `refused` then says why.
std::string findProgram(const std::string& name, std::string* refused = nullptr);

// What an install came to.
struct [[nodiscard]] InstallResult {
    bool up = false;
    // Set when the tunnel is up without its DNS servers: why, without kDnsNotApplied.
    std::optional<std::string> dnsNotApplied;
    explicit operator bool() const { return up; }
};

// Brings up the tunnel described by `configPath`; the interface is named after
// the file's stem. An interface of that name is replaced. On failure nothing of
// the new tunnel is left behind.
InstallResult installTunnel(const std::string& configPath, TunnelSystem& sys);

// Removes the tunnel interface `name`, the full-tunnel rules and the DNS record
// its install made; a tunnel that does not exist counts as removed. True on success.
[[nodiscard]] bool uninstallTunnel(const std::string& name, TunnelSystem& sys);

}  // namespace platform::wireguard
