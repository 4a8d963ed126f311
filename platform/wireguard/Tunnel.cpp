#include "platform/wireguard/Tunnel.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/FileIo.h"
#include "platform/SafeFiles.h"
#include "platform/wireguard/TunnelConfig.h"

namespace platform::wireguard {
namespace {

namespace fs = std::filesystem;

const std::string kMark = std::to_string(kFullTunnelMark);

std::string firstLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.front() == '\n' || t.front() == '\r' || t.front() == ' ')) t.erase(0, 1);
    auto nl = t.find('\n');
    return nl == std::string::npos ? t : t.substr(0, nl);
}

// wireguard-go prints a banner first; its reason stands on the last line.
std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string joinArgs(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Runs a command that must succeed; reports the failure with what it printed.
bool must(TunnelSystem& sys, const std::vector<std::string>& argv) {
    RunResult r = sys.run(argv, {});
    if (r.started && !r.timedOut && r.exitCode == 0) return true;
    std::string why = !r.started ? "could not be started" : r.timedOut ? "timed out" : firstLine(r.err + r.out);
    sys.error("command failed: " + joinArgs(argv) + ": " + why);
    return false;
}

enum class LinkState { WireGuard, Other, Absent, Unknown };

std::string socketPath(const TunnelSystem& sys, const std::string& name) { return sys.runtimeDir + "/" + name + ".sock"; }

// Whether `name` exists and is a WireGuard interface: a kernel one (its kind in
// the detailed listing) or one served by a running wireguard-go.
LinkState linkState(TunnelSystem& sys, const std::string& name) {
    // The usual case of an install: nothing to replace.
    if (sys.linkExists && !sys.linkExists(name)) return LinkState::Absent;
    RunResult r = sys.run({"ip", "-d", "link", "show", "dev", name}, {});
    if (!r.started || r.timedOut) {
        sys.error("cannot run ip");
        return LinkState::Unknown;
    }
    if (r.exitCode == 0) {
        bool kernel = r.out.find("\n    wireguard ") != std::string::npos;
        return kernel || sys.socketAlive(socketPath(sys, name)) ? LinkState::WireGuard : LinkState::Other;
    }
    if ((r.err + r.out).find("does not exist") != std::string::npos) return LinkState::Absent;
    sys.error("cannot read interface " + name + ": " + firstLine(r.err + r.out));
    return LinkState::Unknown;
}

bool waitFor(TunnelSystem& sys, const std::function<bool()>& done) {
    auto rounds = sys.socketWait / std::max(sys.pollInterval, std::chrono::milliseconds(1));
    for (long i = 0;; ++i) {
        if (done()) return true;
        if (i >= rounds) return false;
        sys.sleep(sys.pollInterval);
    }
}

std::string family(int f) { return f == 4 ? "-4" : "-6"; }

// Removes the full-tunnel rules of one family: every "not fwmark" rule of our
// table, and as many "suppress_prefixlength 0" rules as those (one per tunnel).
void removeRules(TunnelSystem& sys, int fam) {
    // The usual case, no full tunnel left behind, is read without running `ip`.
    if (sys.rulesToTable && sys.rulesToTable(fam, kFullTunnelMark) == 0) return;
    int removed = 0;
    for (int i = 0; i < 32; ++i) {
        RunResult r = sys.run({"ip", family(fam), "rule", "del", "not", "fwmark", kMark, "table", kMark}, {});
        if (!r.started || r.exitCode != 0) break;
        ++removed;
    }
    for (int i = 0; i < removed; ++i) {
        RunResult r = sys.run({"ip", family(fam), "rule", "del", "table", "main", "suppress_prefixlength", "0"}, {});
        if (!r.started || r.exitCode != 0) break;
    }
}

// A configuration file of at most 64 KiB.
bool readConfigFile(const std::string& path, std::string& out) {
    auto text = readFile(path);
    if (!text) return false;
    out = std::move(*text);
    return out.size() <= 1 << 16;
}

bool succeeded(const RunResult& r) { return r.started && !r.timedOut && r.exitCode == 0; }

std::string whyFailed(const RunResult& r) {
    if (!r.started) return "could not be started";
    if (r.timedOut) return "timed out";
    std::string line = firstLine(r.err + r.out);
    return line.empty() ? "exit status " + std::to_string(r.exitCode) : line;
}

std::string joinWith(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

bool hasProgram(TunnelSystem& sys, const std::string& name) { return !sys.findProgram(name).empty(); }

// The resolvconf at hand and the name of the tunnel's record in it. openresolv
// takes a metric and exclusivity; Debian's resolvconf orders records by the
// patterns of its order file, so the record takes the prefix the first plain
// "<word>*" pattern gives ("tun." in the shipped file) to come before the LAN's.
struct Resolvconf {
    bool openresolv = false;
    std::string record;
};

Resolvconf resolvconfFor(const std::string& name, TunnelSystem& sys) {
    Resolvconf rc{false, name};
    RunResult version = sys.run({"resolvconf", "--version"}, {});
    rc.openresolv = version.started && (version.out + version.err).find("openresolv") != std::string::npos;
    if (rc.openresolv || !sys.readText) return rc;
    auto order = sys.readText(sys.resolvconfOrderFile);
    if (!order) return rc;
    std::istringstream lines(*order);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.size() < 2 || line.back() != '*') continue;
        std::string word = line.substr(0, line.size() - 1);
        bool plain = std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
        if (plain) {
            rc.record = word + "." + name;
            break;
        }
    }
    return rc;
}

// The servers and domains on the tunnel's link; "" on success, else why not.
std::string dnsWithResolvectl(const std::string& name, const TunnelConfig& cfg, bool fullTunnel, TunnelSystem& sys) {
    if (!cfg.dnsServers.empty()) {
        std::vector<std::string> argv = {"resolvectl", "dns", name};
        argv.insert(argv.end(), cfg.dnsServers.begin(), cfg.dnsServers.end());
        RunResult r = sys.run(argv, {});
        if (!succeeded(r)) return whyFailed(r);
    }
    // A full tunnel also takes every name that no other link claims.
    std::vector<std::string> domains = cfg.dnsDomains;
    if (fullTunnel) domains.push_back("~.");
    if (!domains.empty()) {
        std::vector<std::string> argv = {"resolvectl", "domain", name};
        argv.insert(argv.end(), domains.begin(), domains.end());
        RunResult r = sys.run(argv, {});
        if (!succeeded(r)) return whyFailed(r);
    }
    return "";
}

// One resolv.conf record for the tunnel. openresolv lists records that carry
// a metric after those that do not, so the tunnel's servers are made the only
// ones (as wg-quick does): listed after the LAN's they would never be asked, the
// LAN's server answering "no such name" for the site's names. Debian's
// resolvconf puts the record first by its name.
std::string dnsWithResolvconf(const std::string& name, const std::string& configPath, const TunnelConfig& cfg,
                              TunnelSystem& sys) {
    std::string record;
    for (const auto& server : cfg.dnsServers) record += "nameserver " + server + "\n";
    if (!cfg.dnsDomains.empty()) record += "search " + joinWith(cfg.dnsDomains, " ") + "\n";
    Resolvconf rc = resolvconfFor(name, sys);
    std::vector<std::string> argv = {"resolvconf", "-a", rc.record};
    if (rc.openresolv) argv.insert(argv.end(), {"-m", "0", "-x"});
    std::string input = (fs::path(configPath).parent_path() / ("." + name + ".dns")).string();
    if (!sys.writePrivateFile(input, record)) return "cannot write " + input;
    RunResult r = sys.runWithStdin(argv, input);
    sys.removeFile(input);
    return succeeded(r) ? "" : whyFailed(r);
}

// nmcli's exit status for a profile that does not exist.
constexpr int kNmcliNotFound = 10;

// NetworkManager's profile that carries the tunnel's DNS.
std::string networkManagerProfile(const std::string& name) { return "quon-dns-" + name; }

bool networkManagerRuns(TunnelSystem& sys) {
    if (sys.networkManagerRunning) return *sys.networkManagerRunning;
    if (!sys.systemBusSocket.empty() && !sys.exists(sys.systemBusSocket)) {
        sys.networkManagerRunning = false;
        return false;
    }
    RunResult r = sys.run({"nmcli", "-t", "-f", "RUNNING", "general"}, {});
    sys.networkManagerRunning = succeeded(r) && firstLine(r.out) == "running";
    return *sys.networkManagerRunning;
}

// Where NetworkManager writes resolv.conf it lists only the DNS of its active
// profiles: the tunnel's servers and domains go into an in-memory profile for
// the tunnel's device (gone with NetworkManager's restart, and removed with the
// tunnel). A split tunnel's servers come before the machine's, which stay; a
// full tunnel's are the only ones while it is up (no query leaves outside it).
// NetworkManager takes the device over with the same addresses; the profile
// has to match the device (wireguard-go's carries packet information, a
// kernel one is no tun device at all: there NetworkManager refuses).
std::string dnsWithNetworkManager(const std::string& name, const TunnelConfig& cfg, bool fullTunnel,
                                  TunnelSystem& sys) {
    const std::string profile = networkManagerProfile(name);
    const bool v6 = sys.exists(sys.ipv6Dir);
    std::vector<std::string> addresses[2], servers[2];
    for (const auto& a : cfg.addresses)
        if (a.family == 4 || v6) addresses[a.family == 4 ? 0 : 1].push_back(a.text());
    for (const auto& server : cfg.dnsServers) servers[server.find(':') == std::string::npos ? 0 : 1].push_back(server);
    std::vector<std::string> argv = {"nmcli", "connection", "add", "save", "no", "type", "tun", "ifname", name,
                                     "con-name", profile, "tun.mode", "tun", "tun.pi", "yes",
                                     "connection.autoconnect", "no"};
    bool domainsPlaced = false;
    for (int f = 0; f < 2; ++f) {
        const std::string ip = f == 0 ? "ipv4." : "ipv6.";
        if (addresses[f].empty()) {
            if (!servers[f].empty()) return "the tunnel has no " + std::string(f == 0 ? "IPv4" : "IPv6") +
                                            " address for its DNS servers " + joinWith(servers[f], ", ");
            argv.insert(argv.end(), {ip + "method", f == 0 ? "disabled" : "ignore"});
            continue;
        }
        argv.insert(argv.end(), {ip + "method", "manual", ip + "addresses", joinWith(addresses[f], ","),
                                 ip + "never-default", "yes", ip + "dns-priority", fullTunnel ? "-50" : "50"});
        if (!servers[f].empty()) argv.insert(argv.end(), {ip + "dns", joinWith(servers[f], ",")});
        if (!domainsPlaced && !cfg.dnsDomains.empty()) {
            argv.insert(argv.end(), {ip + "dns-search", joinWith(cfg.dnsDomains, ",")});
            domainsPlaced = true;
        }
    }
    if (!domainsPlaced && !cfg.dnsDomains.empty()) return "the tunnel has no address for its search domains";
    sys.run({"nmcli", "connection", "delete", "id", profile}, {});  // one a lost run left
    RunResult added = sys.run(argv, {});
    if (!succeeded(added)) return whyFailed(added);
    // A device NetworkManager found made by others may be marked unmanaged.
    sys.run({"nmcli", "device", "set", name, "managed", "yes"}, {});
    RunResult up = sys.run({"nmcli", "--wait", "15", "connection", "up", "id", profile}, {});
    if (succeeded(up)) return "";
    sys.run({"nmcli", "connection", "delete", "id", profile}, {});
    return whyFailed(up);
}

// The tunnel's DNS through the resolver manager the machine has. Without one,
// or when each fails, the tunnel stays up: the answer says why.
std::optional<std::string> applyDns(const std::string& name, const std::string& configPath, const TunnelConfig& cfg,
                                    bool fullTunnel, TunnelSystem& sys) {
    if (cfg.dnsServers.empty() && cfg.dnsDomains.empty()) return std::nullopt;
    std::vector<std::string> why;
    if (hasProgram(sys, "resolvectl")) {
        std::string failed = dnsWithResolvectl(name, cfg, fullTunnel, sys);
        if (failed.empty()) {
            sys.say("DNS set with resolvectl");
            return std::nullopt;
        }
        why.push_back("resolvectl failed (" + failed + ")");
        sys.run({"resolvectl", "revert", name}, {});
    }
    if (hasProgram(sys, "resolvconf")) {
        std::string failed = dnsWithResolvconf(name, configPath, cfg, sys);
        if (failed.empty()) {
            sys.say("DNS set with resolvconf");
            return std::nullopt;
        }
        why.push_back("resolvconf failed (" + failed + ")");
    }
    if (hasProgram(sys, "nmcli") && networkManagerRuns(sys)) {
        std::string failed = dnsWithNetworkManager(name, cfg, fullTunnel, sys);
        if (failed.empty()) {
            sys.say("DNS set with NetworkManager");
            return std::nullopt;
        }
        why.push_back("NetworkManager failed (" + failed + ")");
    }
    // An installed NetworkManager that does not run manages nothing: not worth a word.
    if (why.empty()) why.push_back("neither resolvectl (systemd-resolved) nor resolvconf is installed");
    return joinWith(why, "; ");
}

// Takes back what applyDns may have set; a record that is not there is no failure.
void undoDns(const std::string& name, bool linkExists, TunnelSystem& sys) {
    // systemd-resolved forgets a link's settings with the link; revert says so at once.
    if (linkExists && hasProgram(sys, "resolvectl")) sys.run({"resolvectl", "revert", name}, {});
    if (hasProgram(sys, "resolvconf")) {
        Resolvconf rc = resolvconfFor(name, sys);
        std::vector<std::string> argv = {"resolvconf", "-d", rc.record};
        if (rc.openresolv) argv.push_back("-f");
        RunResult r = sys.run(argv, {});
        if (!succeeded(r)) sys.say("resolvconf could not remove the DNS record " + rc.record + ": " + whyFailed(r));
    }
    // Also after a crash: the profile outlives the tunnel until NetworkManager
    // restarts (one that does not run holds none).
    if (hasProgram(sys, "nmcli") && networkManagerRuns(sys)) {
        const std::string profile = networkManagerProfile(name);
        RunResult r = sys.run({"nmcli", "connection", "delete", "id", profile}, {});
        if (!succeeded(r) && r.exitCode != kNmcliNotFound)
            sys.say("NetworkManager could not remove the DNS profile " + profile + ": " + whyFailed(r));
    }
}

// Sets the tunnel up; `dnsNotApplied` gets why its DNS servers were not applied.
bool bringUp(const std::string& name, const std::string& configPath, const TunnelConfig& cfg, TunnelSystem& sys,
             std::optional<std::string>& dnsNotApplied) {
    const bool v6 = sys.exists(sys.ipv6Dir);
    std::vector<Cidr> allowed;
    for (const auto& p : cfg.peers) allowed.insert(allowed.end(), p.allowedIPs.begin(), p.allowedIPs.end());
    const bool full[2] = {coversWholeFamily(allowed, 4), v6 && coversWholeFamily(allowed, 6)};
    std::optional<uint32_t> mark;
    if (full[0] || full[1]) mark = kFullTunnelMark;

    // Keys, port and peers. The file holds the private key, so it lives beside
    // the configuration (same private folder) only while `wg` reads it.
    std::string setconf = (fs::path(configPath).parent_path() / ("." + name + ".setconf")).string();
    if (!sys.writePrivateFile(setconf, buildSetconfText(cfg, mark))) {
        sys.error("cannot write " + setconf);
        return false;
    }
    bool ok = must(sys, {"wg", "setconf", name, setconf});
    sys.removeFile(setconf);
    if (!ok) return false;

    for (const auto& a : cfg.addresses) {
        if (a.family == 6 && !v6) {
            sys.say("IPv6 is off: address " + a.text() + " left out");
            continue;
        }
        if (!must(sys, {"ip", family(a.family), "address", "add", a.text(), "dev", name})) return false;
    }
    std::vector<std::string> up = {"ip", "link", "set"};
    if (cfg.mtu > 0) up.insert(up.end(), {"mtu", std::to_string(cfg.mtu)});
    up.insert(up.end(), {"up", "dev", name});
    if (!must(sys, up)) return false;
    // Before the routes: a resolver manager that takes the device over may set
    // its link down and up, which drops the device's routes.
    dnsNotApplied = applyDns(name, configPath, cfg, mark.has_value(), sys);

    for (int fam : {4, 6}) {
        bool any = false;
        for (const auto& c : allowed) any = any || c.family == fam;
        if (fam == 6 && !v6) {
            if (any) sys.say("IPv6 is off: IPv6 routes left out");
            continue;
        }
        bool whole = full[fam == 4 ? 0 : 1];
        if (whole) {
            // Everything goes through the tunnel except the tunnel's own marked
            // packets, which keep the main table and so reach the endpoint.
            if (fam == 4 && !sys.writeValue("/proc/sys/net/ipv4/conf/all/src_valid_mark", "1"))
                sys.say("could not set src_valid_mark");
            if (!must(sys, {"ip", family(fam), "route", "replace", "default", "dev", name, "table", kMark})) return false;
            if (!must(sys, {"ip", family(fam), "rule", "add", "not", "fwmark", kMark, "table", kMark})) return false;
            if (!must(sys, {"ip", family(fam), "rule", "add", "table", "main", "suppress_prefixlength", "0"}))
                return false;
        }
        std::set<std::string> done;
        for (const auto& c : allowed) {
            if (c.family != fam || (whole && c.prefix <= 1)) continue;
            if (!done.insert(c.network()).second) continue;
            if (!must(sys, {"ip", family(fam), "route", "replace", c.network(), "dev", name})) return false;
        }
    }

    return true;
}

// Undoes a failed install as far as it can. The install stays failed either
// way, and uninstallTunnel says itself what it could not undo.
void undoInstall(const std::string& name, TunnelSystem& sys) { (void)uninstallTunnel(name, sys); }

// The rules of `fam` whose table is `table`, read over rtnetlink; nullopt
// when the dump cannot be made or read.
std::optional<int> countRulesToTable(int fam, uint32_t table) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        fib_rule_hdr rule;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETRULE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.rule.family = static_cast<uint8_t>(fam == 4 ? AF_INET : AF_INET6);
    std::optional<int> count;
    if (send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buf[16384];
        int found = 0;
        for (bool done = false; !done;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    count = found;
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type != RTM_NEWRULE) continue;
                auto* rule = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
                uint32_t ruleTable = rule->table;
                int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *rule));
                for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(rule) + NLMSG_ALIGN(sizeof *rule));
                     RTA_OK(a, len); a = RTA_NEXT(a, len))
                    if (a->rta_type == FRA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                        std::memcpy(&ruleTable, RTA_DATA(a), sizeof ruleTable);
                if (ruleTable == table) ++found;
            }
        }
    }
    close(fd);
    return count;
}

}  // namespace

InstallResult installTunnel(const std::string& configPath, TunnelSystem& sys) {
    InstallResult result;
    fs::path path(configPath);
    std::string name = path.stem().string();
    if (path.extension() != ".conf" || !isInterfaceName(name)) {
        sys.error("the configuration file must be named <interface>.conf with an interface name of at most 15 "
                  "letters, digits or _=+.-");
        return result;
    }
    std::string text;
    if (!readConfigFile(configPath, text)) {
        sys.error("cannot read " + configPath);
        return result;
    }
    ParseResult parsed = parseTunnelConfig(text);
    if (!parsed.config) {
        sys.error(configPath + ": " + parsed.error);
        return result;
    }
    for (const auto& note : parsed.config->notes) sys.say(note);

    // Replace a tunnel of the same name, and clear rules a lost run left behind.
    if (!uninstallTunnel(name, sys)) return result;

    RunResult kernel = sys.run({"ip", "link", "add", "dev", name, "type", "wireguard"}, {});
    if (kernel.started && kernel.exitCode == 0) {
        sys.say("interface " + name + " created (kernel WireGuard)");
    } else {
        // wireguard-go detaches once the interface and its control socket exist
        // (main() makes sure WG_PROCESS_FOREGROUND is not set); empty LOG_LEVEL
        // keeps the detached process off our output pipes.
        RunResult r = sys.run({"wireguard-go", name}, {"LOG_LEVEL="});
        if (!r.started || r.timedOut || r.exitCode != 0) {
            sys.error("wireguard-go failed for " + name + ": " +
                      (!r.started ? "not found" : r.timedOut ? "timed out" : lastLine(r.err + r.out)));
            undoInstall(name, sys);
            return result;
        }
        std::string sock = socketPath(sys, name);
        if (!waitFor(sys, [&] { return sys.socketAlive(sock); })) {
            sys.error("wireguard-go did not open " + sock);
            undoInstall(name, sys);
            return result;
        }
        sys.say("interface " + name + " created (wireguard-go)");
    }

    if (!bringUp(name, configPath, *parsed.config, sys, result.dnsNotApplied)) {
        undoInstall(name, sys);
        result.dnsNotApplied.reset();
        return result;
    }
    sys.say("tunnel " + name + " is up");
    result.up = true;
    return result;
}

bool uninstallTunnel(const std::string& name, TunnelSystem& sys) {
    if (!isInterfaceName(name)) {
        sys.error("not an interface name");
        return false;
    }
    LinkState state = linkState(sys, name);
    if (state == LinkState::Unknown) return false;
    if (state == LinkState::Other) {
        sys.error(name + " is not a WireGuard interface; left alone");
        return false;
    }
    undoDns(name, state == LinkState::WireGuard, sys);
    if (state == LinkState::WireGuard) {
        if (!must(sys, {"ip", "link", "del", "dev", name})) return false;
        sys.say("interface " + name + " removed");
    }
    // wireguard-go ends when its interface goes; its socket goes with it.
    std::string sock = socketPath(sys, name);
    if (!waitFor(sys, [&] { return !sys.socketAlive(sock); })) {
        sys.error("wireguard-go for " + name + " is still running");
        return false;
    }
    removeRules(sys, 4);
    if (sys.exists(sys.ipv6Dir)) removeRules(sys, 6);
    return true;
}

std::string findProgram(const std::string& name, std::string* refused) {
    if (refused) refused->clear();
    if (name.empty() || name.find('/') != std::string::npos) return "";
    std::stringstream folders(kSystemPath);
    for (std::string dir; std::getline(folders, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        std::error_code ec;
        if (access(candidate.c_str(), X_OK) != 0 || !fs::is_regular_file(candidate, ec)) continue;
        // The first one found is the one the system would run: one that is
        // not trusted is refused, not passed over for another. Started by the
        // name found (a link's target may act on the name it is called by).
        const ProgramTrust trust = checkProgramTrust(candidate);
        if (trust.trusted()) return candidate;
        if (refused) *refused = candidate + ": " + trust.problem;
        return "";
    }
    return "";
}

TunnelSystem TunnelSystem::real() {
    TunnelSystem s;
    s.findProgram = [](const std::string& name) {
        std::string refused;
        std::string found = platform::wireguard::findProgram(name, &refused);
        if (!refused.empty()) std::cerr << "program refused: " << refused << std::endl;
        return found;
    };
    auto find = s.findProgram;
    // Runs argv with its program looked up first, in a fixed environment;
    // not started when there is none.
    auto runFound = [find](std::vector<std::string> argv, SpawnOptions options) {
        if (!argv.empty() && argv[0].find('/') == std::string::npos) {
            std::string full = find(argv[0]);
            if (full.empty()) return RunResult{};
            argv[0] = full;
        }
        options.environment = ChildEnvironment::Fixed;
        return runProcess(argv, std::chrono::seconds(20), options);
    };
    s.run = [runFound](const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
        SpawnOptions options;
        options.extraEnv = extraEnv;
        return runFound(argv, options);
    };
    s.runWithStdin = [runFound](const std::vector<std::string>& argv, const std::string& stdinPath) {
        SpawnOptions options;
        options.stdinFile = stdinPath;
        return runFound(argv, options);
    };
    s.exists = [](const std::string& path) {
        std::error_code ec;
        return fs::exists(path, ec);
    };
    s.writePrivateFile = [](const std::string& path, const std::string& content) {
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        if (!platform::writeAll(fd, content)) {
            close(fd);
            unlink(path.c_str());
            return false;
        }
        return close(fd) == 0;
    };
    s.removeFile = [](const std::string& path) { unlink(path.c_str()); };
    s.readText = [](const std::string& path) -> std::optional<std::string> {
        std::string text;
        if (!readConfigFile(path, text)) return std::nullopt;
        return text;
    };
    s.writeValue = [](const std::string& path, const std::string& value) {
        std::ofstream out(path);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    };
    s.rulesToTable = countRulesToTable;
    // Any answer but "no such device" leaves the question to `ip`.
    s.linkExists = [](const std::string& name) { return if_nametoindex(name.c_str()) != 0 || errno != ENODEV; };
    s.socketAlive = [](const std::string& path) {
        sockaddr_un addr{};
        if (path.size() >= sizeof addr.sun_path) return false;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bool alive = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return alive;
    };
    // The bus's default address, unless the environment names another.
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) s.systemBusSocket = "/var/run/dbus/system_bus_socket";
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.say = [](const std::string& line) { std::cout << line << std::endl; };
    s.error = [](const std::string& line) { std::cerr << line << std::endl; };
    return s;
}

}  // namespace platform::wireguard
