/*
 * Runs installTunnel and uninstallTunnel against FakeMachine, an in-memory machine whose
 * TunnelSystem hooks log every command and simulate links, wireguard-go sockets, ip rules, written
 * files and the resolver managers. Each test writes a wg-quick style config into a TempDir and
 * runs install or uninstall through the fake hooks. It then checks the command log (presence and
 * relative order), what `wg setconf` and stdin-fed commands read, and the state left behind.
 * Because every hook captures the FakeMachine by `this`, a machine must outlive the TunnelSystem
 * it hands out. One test instead counts real kernel rules inside its own network namespace as
 * root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "platform/wireguard/Tunnel.h"
#include "test_support/NetnsThread.h"
#include "test_support/TempDir.h"

using namespace platform::wireguard;

namespace {
// Key strings written into every generated config; the tests only need them to be accepted and
// never inspect their content.
const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";

// Joins with single spaces between elements and none at the ends, so an empty vector gives an
// empty string. It builds both the logged command lines and the failure messages, which is why
// expected commands are written as plain space-separated text.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// A machine in memory: interfaces, wireguard-go sockets and ip rules, and a log
// of every command.
struct FakeMachine {
    // Every argv passed to run, joined, in call order. Failed commands are included, because run
    // logs before it checks failOn.
    std::vector<std::string> commands;
    // Interfaces that currently exist. `ip -d link show` answers from this set, and `ip link add`
    // and wireguard-go insert into it.
    std::set<std::string> links;
    // Interface names whose control socket socketAlive reports as live. wireguard-go adds one, and
    // `ip link del` removes it unless goLeavesSocket is set.
    std::set<std::string> sockets;
    // A multiset, so a rule added twice is counted twice and a leftover duplicate shows in
    // rules.size(). Keys are the family flag plus the arguments after add or del, e.g. "-4 not
    // fwmark 51820 table 51820".
    std::multiset<std::string> rules;
    // Contents written through writePrivateFile and writeValue, keyed by path, and erased by
    // removeFile. readText never consults this map.
    std::map<std::string, std::string> files;
    // The content of the file named to `wg setconf` at the moment it ran, or "<missing>". This
    // captures the temporary file even though install may remove it afterwards.
    std::string setconfSeen;
    // When true, `ip link add` succeeds and show reports a wireguard link. When false, link add
    // fails, so install must use wireguard-go.
    bool kernelWireGuard = false;
    // The answer exists() gives for /proc/sys/net/ipv6.
    bool ipv6 = true;
    bool resolvectl = false;
    bool resolvectlFails = false;  // installed, but systemd-resolved does not run
    std::string resolvconf;        // "", "openresolv" or "debian"
    std::optional<std::string> orderFile;  // Debian's interface-order
    std::string networkManager;            // "", "running" or "stopped" (nmcli installed)
    std::set<std::string> nmProfiles;      // NetworkManager's profiles by name
    std::set<std::string> paths;           // other paths that exist
    // Keyed by the joined command line; a repeated command keeps only the last content read.
    std::map<std::string, std::string> stdinSeen;  // command -> what it read
    bool goLeavesSocket = false;  // wireguard-go does not end with its interface
    // Matched as a prefix of the joined line before any other handling, so a failing command
    // changes no fake state.
    std::string failOn;           // a command starting with this fails
    // Lines passed to the say and error hooks, in order.
    std::vector<std::string> said, errors;

    // A started process with exit code 0 and the given standard output.
    platform::RunResult ok(std::string out = "") {
        platform::RunResult r;
        r.started = true;
        r.exitCode = 0;
        r.out = std::move(out);
        return r;
    }
    // Exit code 1, with the message in err. Install quotes this text in its reasons, e.g.
    // "resolvconf failed (RTNETLINK answers: failure)".
    platform::RunResult fail(std::string err) {
        platform::RunResult r;
        r.started = true;
        r.exitCode = 1;
        r.err = std::move(err);
        return r;
    }

    // Dispatches on argv by fixed positions. Any command it does not model (addresses, routes,
    // link up, resolvectl when it works) succeeds with no output, so those steps are checked only
    // through the command log.
    platform::RunResult run(const std::vector<std::string>& a, const std::vector<std::string>& env) {
        std::string line = join(a);
        commands.push_back(line);
        // The line was already logged above, so tests can still find a failed command with ran and
        // index.
        if (!failOn.empty() && line.rfind(failOn, 0) == 0) return fail("RTNETLINK answers: failure");
        // Matches "ip -d link show dev NAME", with the name at a[5]. eth0 is always described as
        // tun, even with kernelWireGuard set, so tests on eth0 exercise the refusal of an existing
        // link that is not a tunnel.
        if (a[0] == "ip" && a[1] == "-d" && a[3] == "show") {
            const std::string& n = a[5];
            if (!links.count(n)) return fail("Device \"" + n + "\" does not exist.");
            return ok("5: " + n + ": <POINTOPOINT,NOARP,UP>\n    link/none \n" +
                      (kernelWireGuard && n != "eth0" ? "    wireguard addrgenmode none\n" : "    tun type tun pi off\n"));
        }
        // "ip link add dev NAME type ..." with the name at a[4]. Without kernel support it fails
        // as ip does for an unknown device type.
        if (a[0] == "ip" && a[1] == "link" && a[2] == "add") {
            if (!kernelWireGuard) return fail("Error: Unknown device type.");
            links.insert(a[4]);
            return ok();
        }
        // Removing the interface also drops its socket, modelling wireguard-go exiting with it,
        // unless goLeavesSocket keeps the socket.
        if (a[0] == "ip" && a[1] == "link" && a[2] == "del") {
            links.erase(a[4]);
            if (!goLeavesSocket) sockets.erase(a[4]);
            return ok();
        }
        // Requires the exact environment entry "LOG_LEVEL=" to be passed. The interface and its
        // socket appear at once, as if the daemon had started.
        if (a[0] == "wireguard-go") {
            EXPECT_NE(std::find(env.begin(), env.end(), "LOG_LEVEL="), env.end());
            links.insert(a[1]);
            sockets.insert(a[1]);
            return ok();
        }
        // "wg setconf NAME PATH" with the path at a[3]; the file's content is snapshotted at call
        // time.
        if (a[0] == "wg" && a[1] == "setconf") {
            setconfSeen = files.count(a[3]) ? files[a[3]] : "<missing>";
            return ok();
        }
        // Every resolvectl call fails except revert, so both the rollback of a half-set link and
        // the uninstall can still succeed.
        if (a[0] == "resolvectl" && resolvectlFails && a[1] != "revert")
            return fail("Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not found.");
        // The version text tells the flavours apart. Any resolvconf value other than "openresolv"
        // answers as Debian's.
        if (a[0] == "resolvconf" && a[1] == "--version") {
            if (resolvconf == "openresolv") return ok("openresolv 3.12.0\nCopyright (c) 2007-2020 Roy Marples\n");
            return ok("Debian resolvconf 1.91+nmu1\n");
        }
        // Unless networkManager is "running", every nmcli call fails with exit code 8, the probe
        // included, so "stopped" behaves like NetworkManager being absent.
        if (a[0] == "nmcli") {
            auto failWith = [&](int code, std::string err) {
                platform::RunResult r = fail(std::move(err));
                r.exitCode = code;
                return r;
            };
            if (networkManager != "running") return failWith(8, "Error: NetworkManager is not running.");
            // The running probe, "nmcli -t -f RUNNING general".
            if (a[1] == "-t") return ok("running\n");
            // In "nmcli connection add save no type tun ifname NAME con-name PROFILE ...",
            // counting from nmcli at 0, con-name is at 9 and the profile name at 10.
            if (a[1] == "connection" && a[2] == "add") {
                nmProfiles.insert(a[10]);
                return ok("Connection '" + a[10] + "' successfully added.\n");
            }
            // "nmcli connection delete id PROFILE" puts the profile at a[4]. An unknown profile
            // fails with exit code 10, which the quiet crash-recovery test relies on.
            if (a[1] == "connection" && a[2] == "delete") {
                if (!nmProfiles.erase(a[4])) return failWith(10, "Error: unknown connection '" + a[4] + "'.");
                return ok();
            }
            return ok();
        }
        // "ip -4 rule add not fwmark 51820 table 51820" gives family a[1], verb a[3] and the key
        // "-4 not fwmark 51820 table 51820". A del with the same arguments removes one copy;
        // deleting an absent rule fails as the kernel reports it.
        if (a[0] == "ip" && a[2] == "rule") {
            std::string rule = a[1] + " " + join({a.begin() + 4, a.end()});
            if (a[3] == "add") {
                rules.insert(rule);
                return ok();
            }
            auto it = rules.find(rule);
            if (it == rules.end()) return fail("RTNETLINK answers: No such file or directory");
            rules.erase(it);
            return ok();
        }
        return ok();
    }

    // Hooks not assigned here, such as rulesToTable, linkExists and systemBusSocket, are left as
    // TunnelSystem constructs them; some tests set them afterwards.
    TunnelSystem system() {
        TunnelSystem s;
        s.run = [this](const auto& a, const auto& env) { return run(a, env); };
        // Records the content of the named file at call time, then runs the command with an empty
        // environment. Tests can therefore compare the exact record install wrote before it
        // removed the file.
        s.runWithStdin = [this](const std::vector<std::string>& a, const std::string& path) {
            stdinSeen[join(a)] = files.count(path) ? files[path] : "<missing>";
            return run(a, {});
        };
        // Only the Debian order file is known; every other path reads as absent.
        s.readText = [this](const std::string& p) -> std::optional<std::string> {
            if (p == "/etc/resolvconf/interface-order") return orderFile;
            return std::nullopt;
        };
        // IPv6 support is answered by the ipv6 flag; any other path exists only if a test put it
        // into paths, such as a bus socket.
        s.exists = [this](const std::string& p) { return p == "/proc/sys/net/ipv6" ? ipv6 : paths.count(p) > 0; };
        s.writePrivateFile = [this](const std::string& p, const std::string& c) {
            files[p] = c;
            return true;
        };
        s.removeFile = [this](const std::string& p) { files.erase(p); };
        s.writeValue = [this](const std::string& p, const std::string& v) {
            files[p] = v;
            return true;
        };
        // True only for "/var/run/wireguard/NAME.sock" where NAME is in sockets.
        s.socketAlive = [this](const std::string& p) {
            for (const auto& n : sockets)
                if (p == "/var/run/wireguard/" + n + ".sock") return true;
            return false;
        };
        // An empty string means not installed. nmcli counts as installed whenever networkManager
        // is non-empty, "stopped" included.
        s.findProgram = [this](const std::string& n) -> std::string {
            if (n == "resolvectl" && resolvectl) return "/usr/bin/resolvectl";
            if (n == "resolvconf" && !resolvconf.empty()) return "/usr/sbin/resolvconf";
            if (n == "nmcli" && !networkManager.empty()) return "/usr/bin/nmcli";
            return "";
        };
        // A no-op, so any waiting or retrying in install costs no time.
        s.sleep = [](std::chrono::milliseconds) {};
        s.say = [this](const std::string& l) { said.push_back(l); };
        s.error = [this](const std::string& l) { errors.push_back(l); };
        return s;
    }

    bool ran(const std::string& line) const { return std::find(commands.begin(), commands.end(), line) != commands.end(); }
    // Returns commands.size() when the line is absent.
    size_t index(const std::string& line) const { return std::find(commands.begin(), commands.end(), line) - commands.begin(); }
};

// Gives each test a fresh temporary directory and FakeMachine; m is declared after dir and so is
// destroyed first.
class TunnelTest : public ::testing::Test {
protected:
    // Writes NAME.conf with CRLF line ends, an IPv4 and an IPv6 address, the given DNS, and extra
    // lines appended to the [Interface] section. It writes one peer with the given AllowedIPs and
    // returns the path; the tests expect the interface to take the file's stem as its name.
    std::string writeConfig(const std::string& name, const std::string& allowed, const std::string& extra = "",
                            const std::string& dns = "8.8.8.8") {
        std::string path = (dir.path() / (name + ".conf")).string();
        std::ofstream(path) << "[Interface]\r\nPrivateKey = " << kPriv
                            << "\r\nListenPort = 5000\r\nAddress = 198.18.200.1/24, fd00::1/64\r\nDNS = " << dns << "\r\n"
                            << extra << "\r\n[Peer]\r\nPublicKey = " << kPub
                            << "\r\nEndpoint = 192.0.2.2:5000\r\nAllowedIPs = " << allowed
                            << "\r\nPersistentKeepalive = 25\r\n";
        return path;
    }
    TempDir dir;
    FakeMachine m;
};
}  // namespace

// Covers the case without kernel WireGuard, so wireguard-go runs. The AllowedIPs halves of each
// family make a full tunnel, and resolvectl is installed.
TEST_F(TunnelTest, FullTunnelKeepsTheEndpointOutsideAndUninstallRemovesAll) {
    m.resolvectl = true;
    // The PostUp line must never be executed; the loop further down checks that no logged command
    // contains "touch".
    std::string path = writeConfig("q1-wgc", "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1", "PostUp = touch /tmp/owned\r\n");
    auto sys = m.system();
    ASSERT_TRUE(installTunnel(path, sys)) << join(m.errors);

    EXPECT_TRUE(m.ran("wireguard-go q1-wgc"));
    EXPECT_NE(m.setconfSeen.find("FwMark = 51820\n"), std::string::npos);
    EXPECT_NE(m.setconfSeen.find("Endpoint = 192.0.2.2:5000\n"), std::string::npos);
    // Address and DNS are wg-quick keys that `wg setconf` does not take, so they must be stripped
    // from what it reads.
    EXPECT_EQ(m.setconfSeen.find("Address"), std::string::npos);
    EXPECT_EQ(m.setconfSeen.find("DNS"), std::string::npos);
    EXPECT_TRUE(m.files.empty() || m.files.count("/proc/sys/net/ipv4/conf/all/src_valid_mark")) << "key file left";
    for (const char* cmd : {"ip -4 address add 198.18.200.1/24 dev q1-wgc", "ip -6 address add fd00::1/64 dev q1-wgc",
                            "ip link set up dev q1-wgc", "ip -4 route replace default dev q1-wgc table 51820",
                            "ip -4 rule add not fwmark 51820 table 51820",
                            "ip -4 rule add table main suppress_prefixlength 0",
                            "ip -6 route replace default dev q1-wgc table 51820",
                            "resolvectl dns q1-wgc 8.8.8.8", "resolvectl domain q1-wgc ~."})
        EXPECT_TRUE(m.ran(cmd)) << cmd << "\n" << join(m.commands);
    // The setconf file is a hidden ".NAME.setconf" beside the config, and the peer is configured
    // before the link comes up.
    EXPECT_LT(m.index("wg setconf q1-wgc " + (dir.path() / ".q1-wgc.setconf").string()),
              m.index("ip link set up dev q1-wgc"));
    EXPECT_LT(m.index("ip link set up dev q1-wgc"), m.index("ip -6 route replace default dev q1-wgc table 51820"));
    // writeValue wrote "1" to src_valid_mark, as the full tunnel's fwmark routing requires.
    EXPECT_EQ(m.files["/proc/sys/net/ipv4/conf/all/src_valid_mark"], "1");
    // The halves live only in the tunnel's table; the main table keeps its default.
    EXPECT_FALSE(m.ran("ip -4 route replace 0.0.0.0/1 dev q1-wgc"));
    for (const auto& c : m.commands) EXPECT_EQ(c.find("touch"), std::string::npos) << c;
    // Two families times two rules (the not-fwmark rule and the suppress_prefixlength rule) gives
    // 4; only the IPv4 pair is listed above.
    EXPECT_EQ(m.rules.size(), 4u);

    // Clearing the log makes ran and index see only the uninstall's commands.
    m.commands.clear();
    ASSERT_TRUE(uninstallTunnel("q1-wgc", sys));
    EXPECT_TRUE(m.ran("ip link del dev q1-wgc"));
    // The DNS setting is reverted while the link still exists.
    EXPECT_LT(m.index("resolvectl revert q1-wgc"), m.index("ip link del dev q1-wgc"));
    EXPECT_TRUE(m.links.empty());
    EXPECT_TRUE(m.sockets.empty());
    EXPECT_TRUE(m.rules.empty());
}

TEST_F(TunnelTest, SplitTunnelRoutesAllowedNetworksOnly) {
    m.kernelWireGuard = true;
    m.ipv6 = false;
    std::string path = writeConfig("q1-wgc", "10.1.2.3/16, 10.1.0.0/16, 172.16.0.0/12, fd00:1::/64");
    auto sys = m.system();
    const InstallResult up = installTunnel(path, sys);
    ASSERT_TRUE(up) << join(m.errors);
    EXPECT_FALSE(m.ran("wireguard-go q1-wgc"));
    EXPECT_EQ(m.setconfSeen.find("FwMark"), std::string::npos);
    EXPECT_TRUE(m.ran("ip -4 route replace 10.1.0.0/16 dev q1-wgc"));
    EXPECT_TRUE(m.ran("ip -4 route replace 172.16.0.0/12 dev q1-wgc"));
    size_t routes = 0, v6 = 0;
    for (const auto& c : m.commands) {
        routes += c.find("route replace") != std::string::npos;
        v6 += c.rfind("ip -6", 0) == 0;
    }
    EXPECT_EQ(routes, 2u);  // the duplicate network once
    EXPECT_EQ(v6, 0u);      // IPv6 is off
    // A split tunnel adds no policy rules and no fwmark.
    EXPECT_TRUE(m.rules.empty());
    // No resolver manager: the tunnel is up all the same, and the result says why.
    EXPECT_EQ(up.dnsNotApplied, std::optional<std::string>("neither resolvectl (systemd-resolved) nor resolvconf is installed"))
        << join(m.said);
    EXPECT_TRUE(uninstallTunnel("q1-wgc", sys));  // a kernel interface is ours too
    EXPECT_TRUE(m.links.empty());
}

// Each case fails a single step, and the test then expects everything earlier to be rolled back.
// The error text names the failing command by its leading words, e.g. "command failed: ip -4
// address add".
TEST_F(TunnelTest, FailuresRollBackAndReport) {
    struct Case {
        std::string failOn;
        std::string error;
    } cases[] = {
        {"wireguard-go", "wireguard-go failed"},
        {"wg setconf", "command failed: wg setconf"},
        {"ip -4 address add", "command failed: ip -4 address add"},
        {"ip -4 rule add not fwmark", "command failed: ip -4 rule add"},
    };
    // Each case uses a fresh machine but rewrites the same config path in the fixture's directory.
    for (const auto& c : cases) {
        FakeMachine fm;
        fm.failOn = c.failOn;
        std::string path = writeConfig("q1-wgc", "0.0.0.0/0");
        auto sys = fm.system();
        EXPECT_FALSE(installTunnel(path, sys)) << c.failOn;
        EXPECT_NE(join(fm.errors).find(c.error), std::string::npos) << join(fm.errors);
        EXPECT_TRUE(fm.links.empty()) << c.failOn;
        EXPECT_TRUE(fm.sockets.empty()) << c.failOn;
        EXPECT_TRUE(fm.rules.empty()) << c.failOn;
        // The hidden setconf file is removed on failure as well.
        EXPECT_EQ(fm.files.count((dir.path() / ".q1-wgc.setconf").string()), 0u) << c.failOn;
    }
}

// Covers a key line with no '=', a missing file, an 18-character name (Linux interface names hold
// at most 15), a non-.conf extension, and an uninstall name with path characters.
TEST_F(TunnelTest, RefusesBadFilesAndNamesBeforeRunningAnything) {
    auto sys = m.system();
    std::string bad = (dir.path() / "q1-wgc.conf").string();
    std::ofstream(bad) << "[Interface]\nPrivateKey = " << kPriv << "\nAddress = 10.0.0.1/24\nPostUp\n";
    EXPECT_FALSE(installTunnel(bad, sys));
    EXPECT_FALSE(installTunnel((dir.path() / "missing.conf").string(), sys));
    EXPECT_FALSE(installTunnel(writeConfig("much-too-long-name", "0.0.0.0/0"), sys));
    std::string noExt = (dir.path() / "q1-wgc.txt").string();
    std::ofstream(noExt) << "";
    EXPECT_FALSE(installTunnel(noExt, sys));
    EXPECT_FALSE(uninstallTunnel("../etc", sys));
    // An empty log proves all validation happens before the first run call.
    EXPECT_TRUE(m.commands.empty()) << join(m.commands);
}

TEST_F(TunnelTest, ReplacesAnExistingTunnelAndUninstallsAbsentOnesQuietly) {
    auto sys = m.system();
    // Uninstalling a name that is not there succeeds without running `ip link del`.
    EXPECT_TRUE(uninstallTunnel("q1-wgc", sys));  // nothing there: still success
    EXPECT_FALSE(m.ran("ip link del dev q1-wgc"));

    std::string path = writeConfig("q1-wgc", "0.0.0.0/0");
    ASSERT_TRUE(installTunnel(path, sys));
    // The second install must remove the first interface and its rules before adding again. The
    // config's AllowedIPs is IPv4 only, so one rule pair is expected.
    ASSERT_TRUE(installTunnel(path, sys));
    EXPECT_TRUE(m.ran("ip link del dev q1-wgc"));
    EXPECT_EQ(m.rules.size(), 2u);  // one pair of IPv4 rules, not two

    // Never removes an interface that is not a tunnel of this kind.
    m.links.insert("eth0");
    m.commands.clear();
    EXPECT_FALSE(uninstallTunnel("eth0", sys));
    EXPECT_FALSE(installTunnel(writeConfig("eth0", "0.0.0.0/0"), sys));
    EXPECT_TRUE(m.links.count("eth0"));
    EXPECT_FALSE(m.ran("ip link del dev eth0"));
    EXPECT_NE(join(m.errors).find("eth0 is not a WireGuard interface"), std::string::npos);

    // wireguard-go that outlives its interface makes the removal fail.
    m.goLeavesSocket = true;
    EXPECT_FALSE(uninstallTunnel("q1-wgc", sys));
    EXPECT_NE(join(m.errors).find("still running"), std::string::npos);
}

// The DNS lines said and the outcome the result gives ("DNS not applied: ..."
// as the helper prints it last).
namespace {
// Collects the said lines starting with "DNS " in order, then adds the not-applied reason with its
// prefix. The tests compare the result to one line, so each install must report exactly one DNS
// outcome.
std::vector<std::string> dnsOutcome(const std::vector<std::string>& said, const InstallResult& result) {
    std::vector<std::string> lines;
    for (const auto& line : said)
        if (line.rfind("DNS ", 0) == 0) lines.push_back(line);
    if (result.dnsNotApplied) lines.push_back(kDnsNotApplied + *result.dnsNotApplied);
    return lines;
}
}  // namespace

// Without systemd-resolved the record goes to resolvconf; whatever fails, the
// tunnel comes up and the result gives the reason.
TEST(TunnelDns, GoesThroughTheResolverManagerAtHandAndIsUndoneAsThatOneExpects) {
    struct Case {
        std::string name;
        std::function<void(FakeMachine&)> arrange;
        std::string allowed;
        std::string dns;
        std::string applied;    // the command that applies it ("" when none does)
        std::string record;     // what it read on standard input
        std::string said;       // the DNS line of the output
        std::vector<std::string> undone;  // what the uninstall runs to take it back, in order
    };
    // A default route makes a full tunnel; a single network makes a split one.
    const std::string full = "0.0.0.0/0";
    const std::string split = "10.1.0.0/16";
    const std::string notApplied = kDnsNotApplied;
    const std::vector<Case> cases = {
        {"openresolv, full tunnel: the tunnel's servers only", [](FakeMachine& f) { f.resolvconf = "openresolv"; }, full,
         "10.66.0.53, 10.66.0.54, corp.example", "resolvconf -a q1-wgc -m 0 -x",
         "nameserver 10.66.0.53\nnameserver 10.66.0.54\nsearch corp.example\n", "DNS set with resolvconf",
         {"resolvconf -d q1-wgc -f"}},
        {"openresolv, split tunnel: the same", [](FakeMachine& f) { f.resolvconf = "openresolv"; }, split,
         "10.66.0.53", "resolvconf -a q1-wgc -m 0 -x", "nameserver 10.66.0.53\n", "DNS set with resolvconf",
         {"resolvconf -d q1-wgc -f"}},
        {"Debian's resolvconf takes the tunnels' prefix of its order file",
         [](FakeMachine& f) {
             f.resolvconf = "debian";
             // The order file lists "tun*", so the record is added under "tun.q1-wgc" to take that
             // place; without the file the plain name is used.
             f.orderFile = "# interface-order(5)\nlo.inet6\nlo.@(dnsmasq|pdnsd)\nlo\ntun*\ntap*\n*\n";
         },
         full, "10.66.0.53", "resolvconf -a tun.q1-wgc", "nameserver 10.66.0.53\n", "DNS set with resolvconf",
         {"resolvconf -d tun.q1-wgc"}},
        {"Debian's resolvconf without an order file", [](FakeMachine& f) { f.resolvconf = "debian"; }, full,
         "10.66.0.53", "resolvconf -a q1-wgc", "nameserver 10.66.0.53\n", "DNS set with resolvconf",
         {"resolvconf -d q1-wgc"}},
        {"resolvectl without systemd-resolved falls back to resolvconf",
         [](FakeMachine& f) {
             f.resolvectl = f.resolvectlFails = true;
             f.resolvconf = "openresolv";
         },
         full, "10.66.0.53", "resolvconf -a q1-wgc -m 0 -x", "nameserver 10.66.0.53\n", "DNS set with resolvconf",
         {"resolvectl revert q1-wgc", "resolvconf -d q1-wgc -f"}},
        {"resolvectl fails and nothing else is there",
         [](FakeMachine& f) { f.resolvectl = f.resolvectlFails = true; }, full, "10.66.0.53", "", "",
         notApplied + "resolvectl failed (Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service "
                      "not found.)",
         {"resolvectl revert q1-wgc"}},
        {"resolvconf fails",
         [](FakeMachine& f) {
             f.resolvconf = "openresolv";
             f.failOn = "resolvconf -a";
         },
         full, "10.66.0.53", "resolvconf -a q1-wgc -m 0 -x", "nameserver 10.66.0.53\n",
         notApplied + "resolvconf failed (RTNETLINK answers: failure)", {"resolvconf -d q1-wgc -f"}},
        {"no resolver manager", [](FakeMachine&) {}, full, "10.66.0.53", "", "",
         notApplied + "neither resolvectl (systemd-resolved) nor resolvconf is installed", {}},
    };
    // Each case gets its own directory and machine; its config has LF line ends and an IPv4
    // address only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeMachine m;
        c.arrange(m);
        const std::string path = (dir.path() / "q1-wgc.conf").string();
        std::ofstream(path) << "[Interface]\nPrivateKey = " << kPriv << "\nAddress = 198.18.200.1/24\nDNS = " << c.dns
                            << "\n\n[Peer]\nPublicKey = " << kPub << "\nEndpoint = 192.0.2.2:5000\nAllowedIPs = "
                            << c.allowed << "\n";
        auto sys = m.system();
        const InstallResult up = installTunnel(path, sys);
        ASSERT_TRUE(up) << join(m.errors);
        // When a command is expected to apply the record, its standard input must hold exactly the
        // record; otherwise no command may have read standard input at all.
        if (!c.applied.empty()) {
            ASSERT_TRUE(m.stdinSeen.count(c.applied)) << join(m.commands);
            EXPECT_EQ(m.stdinSeen[c.applied], c.record);
        } else {
            EXPECT_TRUE(m.stdinSeen.empty());
        }
        // The temporary record file ".q1-wgc.dns" is removed after use.
        EXPECT_EQ(m.files.count((dir.path() / ".q1-wgc.dns").string()), 0u) << "record file left";
        EXPECT_EQ(dnsOutcome(m.said, up), std::vector<std::string>{c.said}) << join(m.said);
        if (m.resolvectlFails) {
            EXPECT_TRUE(m.ran("resolvectl revert q1-wgc")) << "a half-set link is reverted";
        }

        m.commands.clear();
        ASSERT_TRUE(uninstallTunnel("q1-wgc", sys)) << join(m.errors);
        std::vector<std::string> undone;
        // The "resolv" prefix catches both resolvectl and resolvconf. The version probe is
        // dropped, so only the undo commands are compared, in order.
        for (const auto& command : m.commands)
            if (command.rfind("resolv", 0) == 0 && command.find("--version") == std::string::npos)
                undone.push_back(command);
        EXPECT_EQ(undone, c.undone);
        if (!c.undone.empty()) {
            // The last undo runs while the interface still exists.
            EXPECT_LT(m.index(c.undone.back()), m.index("ip link del dev q1-wgc"));
        }
    }
}

namespace {

// Where NetworkManager runs and neither resolvectl nor resolvconf is there, the
// tunnel's DNS goes into an in-memory profile for its device, applied before
// the routes (taking the device over may bounce the link) and removed before
// the interface, also when the interface is already gone (after a crash).
TEST(TunnelDns, NetworkManagerCarriesItWhereNothingElseIs) {
    // The install brings this profile up with a 15-second wait; the uninstall deletes it by id.
    const std::string kProfile = "quon-dns-q1-wgc";
    const std::string kUp = "nmcli --wait 15 connection up id " + kProfile;
    struct Case {
        std::string name;
        std::function<void(FakeMachine&)> arrange;
        std::string allowed;
        std::string added;  // the profile's settings after "type tun ifname q1-wgc con-name <profile>" ("": none)
        std::string said;
    };
    // Every profile is added unsaved ("save no"), as a tun device with packet info and no
    // autoconnect; the case supplies the settings that follow.
    const std::string common = "nmcli connection add save no type tun ifname q1-wgc con-name " + kProfile +
                               " tun.mode tun tun.pi yes connection.autoconnect no ";
    const std::string notApplied = kDnsNotApplied;
    const std::vector<Case> cases = {
        {"split tunnel: the site's servers first, the machine's stay", [](FakeMachine& f) { f.networkManager = "running"; },
         "10.1.0.0/16",
         "ipv4.method manual ipv4.addresses 198.18.200.1/24 ipv4.never-default yes ipv4.dns-priority 50 "
         "ipv4.dns 10.66.0.53 ipv4.dns-search corp.example ipv6.method ignore",
         "DNS set with NetworkManager"},
        {"full tunnel: the site's servers only while it is up", [](FakeMachine& f) { f.networkManager = "running"; },
         "0.0.0.0/0",
         "ipv4.method manual ipv4.addresses 198.18.200.1/24 ipv4.never-default yes ipv4.dns-priority -50 "
         "ipv4.dns 10.66.0.53 ipv4.dns-search corp.example ipv6.method ignore",
         "DNS set with NetworkManager"},
        {"resolvconf comes first", [](FakeMachine& f) {
             f.networkManager = "running";
             f.resolvconf = "openresolv";
         }, "10.1.0.0/16", "", "DNS set with resolvconf"},
        {"installed, but NetworkManager does not run", [](FakeMachine& f) { f.networkManager = "stopped"; },
         "10.1.0.0/16", "",
         notApplied + "neither resolvectl (systemd-resolved) nor resolvconf is installed"},
        {"the profile does not come up", [](FakeMachine& f) {
             f.networkManager = "running";
             f.failOn = "nmcli --wait 15 connection up";
         }, "10.1.0.0/16",
         "ipv4.method manual ipv4.addresses 198.18.200.1/24 ipv4.never-default yes ipv4.dns-priority 50 "
         "ipv4.dns 10.66.0.53 ipv4.dns-search corp.example ipv6.method ignore",
         notApplied + "NetworkManager failed (RTNETLINK answers: failure)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeMachine m;
        m.ipv6 = false;
        c.arrange(m);
        const std::string path = (dir.path() / "q1-wgc.conf").string();
        std::ofstream(path) << "[Interface]\nPrivateKey = " << kPriv
                            << "\nAddress = 198.18.200.1/24\nDNS = 10.66.0.53, corp.example\n\n[Peer]\nPublicKey = "
                            << kPub << "\nEndpoint = 192.0.2.2:5000\nAllowedIPs = " << c.allowed << "\n";
        auto sys = m.system();
        const InstallResult installed = installTunnel(path, sys);
        ASSERT_TRUE(installed) << join(m.errors);
        EXPECT_EQ(dnsOutcome(m.said, installed), std::vector<std::string>{c.said});
        // Where no profile is expected, no add command may run and no profile may exist.
        if (c.added.empty()) {
            for (const auto& command : m.commands) EXPECT_EQ(command.rfind("nmcli connection add", 0), std::string::npos);
            EXPECT_TRUE(m.nmProfiles.empty());
            continue;
        }
        ASSERT_TRUE(m.ran(common + c.added)) << join(m.commands);
        // A profile that was added but failed to come up must already be deleted again.
        const bool up = c.said == "DNS set with NetworkManager";
        EXPECT_EQ(m.nmProfiles.count(kProfile), up ? 1u : 0u) << "a profile that failed is deleted";
        if (!up) continue;
        // The profile comes up before the first route: the table default route for a full tunnel,
        // the network route for a split one.
        EXPECT_LT(m.index(kUp), m.index("ip -4 route replace " + std::string(c.allowed == "0.0.0.0/0"
                                                                                 ? "default dev q1-wgc table 51820"
                                                                                 : "10.1.0.0/16 dev q1-wgc")));

        m.commands.clear();
        ASSERT_TRUE(uninstallTunnel("q1-wgc", sys)) << join(m.errors);
        EXPECT_LT(m.index("nmcli connection delete id " + kProfile), m.index("ip link del dev q1-wgc"));
        EXPECT_TRUE(m.nmProfiles.empty());

        // A crash left the profile and took the interface: the next start removes it, quietly when none is left.
        m.nmProfiles.insert(kProfile);
        m.said.clear();
        ASSERT_TRUE(uninstallTunnel("q1-wgc", sys)) << join(m.errors);
        EXPECT_TRUE(m.nmProfiles.empty());
        // The profile is now gone, so nmcli's delete fails with code 10; the uninstall must still
        // succeed and say nothing.
        ASSERT_TRUE(uninstallTunnel("q1-wgc", sys)) << join(m.errors);
        EXPECT_TRUE(m.said.empty()) << join(m.said);
    }
}

// A full tunnel's rules left behind by a lost run are cleared by the next
// install; where there are none (read without `ip`), no `ip rule del` runs.
TEST_F(TunnelTest, StaleFullTunnelRulesAreReadWithoutIpAndCleared) {
    auto sys = m.system();
    // Counts fake rules of the family whose key ends in " table N". For family 4 and table 51820,
    // "-4 not fwmark 51820 table 51820" counts and "-4 table main suppress_prefixlength 0" does
    // not, giving 1.
    sys.rulesToTable = [this](int fam, uint32_t table) -> std::optional<int> {
        const std::string prefix = fam == 4 ? "-4 " : "-6 ", tail = " table " + std::to_string(table);
        int n = 0;
        for (const auto& r : m.rules)
            if (r.rfind(prefix, 0) == 0 && r.size() >= tail.size() &&
                r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        return n;
    };
    const std::string path = writeConfig("q1-wgc", "10.1.0.0/16");
    ASSERT_TRUE(installTunnel(path, sys)) << join(m.errors);
    // With no stale rules, the count is 0 and no deletion is attempted.
    for (const auto& command : m.commands) EXPECT_EQ(command.find(" rule del "), std::string::npos) << command;

    // A crash took the interface and left a full tunnel's IPv4 rules.
    m.rules = {"-4 not fwmark 51820 table 51820", "-4 table main suppress_prefixlength 0"};
    m.links.clear();
    m.sockets.clear();
    m.commands.clear();
    ASSERT_TRUE(installTunnel(path, sys)) << join(m.errors);
    EXPECT_TRUE(m.rules.empty());
    EXPECT_TRUE(m.ran("ip -4 rule del not fwmark 51820 table 51820")) << join(m.commands);
    // The IPv6 count is 0, so no IPv6 deletion runs.
    EXPECT_FALSE(m.ran("ip -6 rule del not fwmark 51820 table 51820")) << join(m.commands);
}

// The real reading of the rules, in a network namespace of the test's own.
TEST(TunnelRules, TheKernelsRulesToATableAreCounted) {
    // Creating a network namespace requires root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    std::optional<int> before, after, v6;
    bool added = false;
    // runInOwnNetwork returns false when no namespace could be made. The new namespace starts with
    // no rules to the table, so the expected counts are 0, then 1 for IPv4, and 0 for IPv6.
    ASSERT_TRUE(runInOwnNetwork([&] {
        const TunnelSystem sys = TunnelSystem::real();
        before = sys.rulesToTable(4, kFullTunnelMark);
        const std::string mark = std::to_string(kFullTunnelMark);
        // The rule is added with the real ip binary and a 10-second limit; the same value serves
        // as both fwmark and table.
        added = platform::runProcess({findProgram("ip"), "-4", "rule", "add", "not", "fwmark", mark, "table", mark},
                                     std::chrono::seconds(10))
                    .exitCode == 0;
        after = sys.rulesToTable(4, kFullTunnelMark);
        v6 = sys.rulesToTable(6, kFullTunnelMark);
    })) << "no network namespace";
    ASSERT_TRUE(added);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(v6, 0);
}

// An install replaces a tunnel of its name; where none is there (the usual
// case) that is known without running `ip`, which is asked only to tell a
// WireGuard interface from another.
TEST(TunnelInstall, AnInterfaceThatIsNotThereIsKnownWithoutIp) {
    TempDir dir;
    FakeMachine m;
    const std::string path = (dir.path() / "q1-wgc.conf").string();
    std::ofstream(path) << "[Interface]\nPrivateKey = " << kPriv << "\nAddress = 198.18.200.1/24\n\n"
                        << "[Peer]\nPublicKey = " << kPub << "\nEndpoint = 192.0.2.2:5000\nAllowedIPs = 10.1.0.0/16\n";
    auto sys = m.system();
    // Existence is answered from the fake link set, so `ip -d link show` is needed only for a link
    // that is there.
    sys.linkExists = [&m](const std::string& name) { return m.links.count(name) > 0; };
    ASSERT_TRUE(installTunnel(path, sys)) << join(m.errors);
    EXPECT_FALSE(m.ran("ip -d link show dev q1-wgc")) << join(m.commands);
    EXPECT_TRUE(m.links.count("q1-wgc"));

    m.commands.clear();
    ASSERT_TRUE(installTunnel(path, sys)) << join(m.errors);
    // The second install finds the link, checks its type, deletes it, and only then starts
    // wireguard-go.
    EXPECT_LT(m.index("ip -d link show dev q1-wgc"), m.index("ip link del dev q1-wgc")) << join(m.commands);
    EXPECT_LT(m.index("ip link del dev q1-wgc"), m.index("wireguard-go q1-wgc")) << "the old one goes first";

    // eth9 has no socket and shows as tun, so the uninstall must refuse it.
    m.links.insert("eth9");  // not ours: left alone
    EXPECT_FALSE(uninstallTunnel("eth9", sys));
    EXPECT_TRUE(m.links.count("eth9"));
}

// Whether NetworkManager runs is one nmcli run, asked by the install's
// clean-up and by its DNS step: asked once per run, and not at all where the
// system bus it answers on is missing.
TEST(TunnelDns, NetworkManagerIsAskedOncePerRunAndOnlyOverTheBus) {
    // The cases distinguish no bus path configured, a configured path that exists, and one that
    // does not.
    const std::string kProbe = "nmcli -t -f RUNNING general";
    struct Case {
        std::string name;
        std::string busSocket;  // TunnelSystem::systemBusSocket
        bool busThere;
        std::string networkManager;
        // A long, matching the type std::count returns.
        long asked;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"no bus named", "", false, "running", 1, "DNS set with NetworkManager"},
        {"the bus is there", "/run/test/bus", true, "running", 1, "DNS set with NetworkManager"},
        {"the bus is there, NetworkManager is not", "/run/test/bus", true, "stopped", 1,
         std::string(kDnsNotApplied) + "neither resolvectl (systemd-resolved) nor resolvconf is installed"},
        {"no bus", "/run/test/bus", false, "running", 0,
         std::string(kDnsNotApplied) + "neither resolvectl (systemd-resolved) nor resolvconf is installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeMachine m;
        m.ipv6 = false;
        m.networkManager = c.networkManager;
        // The configured bus socket exists only when the case puts its path into the fake file
        // system.
        if (c.busThere) m.paths.insert(c.busSocket);
        const std::string path = (dir.path() / "q1-wgc.conf").string();
        std::ofstream(path) << "[Interface]\nPrivateKey = " << kPriv << "\nAddress = 198.18.200.1/24\nDNS = 10.66.0.53\n\n"
                            << "[Peer]\nPublicKey = " << kPub << "\nEndpoint = 192.0.2.2:5000\nAllowedIPs = 10.1.0.0/16\n";
        auto sys = m.system();
        sys.systemBusSocket = c.busSocket;
        const InstallResult installed = installTunnel(path, sys);
        ASSERT_TRUE(installed) << join(m.errors);
        EXPECT_EQ(dnsOutcome(m.said, installed), std::vector<std::string>{c.said});
        // The probe runs once per install even though both the clean-up and the DNS step need its
        // answer, and never when the named bus socket is absent.
        EXPECT_EQ(std::count(m.commands.begin(), m.commands.end(), kProbe), c.asked) << join(m.commands);
    }
}

}  // namespace
