// The tunnel end to end: our `wireguard` helper installs the tunnel in the
// client namespace against a wireguard-go peer in the remote namespace, behind
// a port-restricted NAT (client) and a full-cone NAT (remote).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "service/vpn/WireGuardControl.h"
#include "test_support/Lab.h"
#include "test_support/TempDir.h"

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class WireGuardLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
        ASSERT_TRUE(net.up()) << net.lastError();
        ASSERT_TRUE(net.nat("natc", "c-wan", "198.18.1.20", "prc")) << net.lastError();
        ASSERT_TRUE(net.nat("natr", "r-wan", "198.19.1.20", "fc")) << net.lastError();

        clientIf = net.prefix() + "wgc";
        remoteIf = net.prefix() + "wgr";
        clientKey = genKey();
        remoteKey = genKey();
        ASSERT_EQ(clientKey.size(), 44u);

        // The remote peer, set up by hand as the far side would be.
        std::ofstream(dir.path() / "r.key") << remoteKey << "\n";
        ASSERT_TRUE(runOk(net.exec("remote", {"wireguard-go", remoteIf})));
        remoteUp = true;
        ASSERT_TRUE(runOk(net.exec("remote", {"wg", "set", remoteIf, "private-key", (dir.path() / "r.key").string(),
                                              "listen-port", "5000", "peer", pubKey(clientKey), "allowed-ips",
                                              "198.18.200.1/32"})));
        ASSERT_TRUE(runOk(net.exec("remote", {"ip", "addr", "add", "198.18.200.2/24", "dev", remoteIf})));
        ASSERT_TRUE(runOk(net.exec("remote", {"ip", "link", "set", "up", "dev", remoteIf})));

        // Every command of the tunnel control runs inside the client namespace.
        WireGuardControlOptions h;
        h.runner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
            auto r = platform::runProcess(net.wrap("client", argv), timeout);
            return CommandOutput{r.started, r.timedOut ? -1 : r.exitCode, r.out + r.err};
        };
        control = std::make_unique<WireGuardControl>(paths(), h);
    }

    void TearDown() override {
        if (remoteUp) net.exec("remote", {"ip", "link", "del", "dev", remoteIf});
        if (!clientIf.empty()) net.exec("client", {"ip", "link", "del", "dev", clientIf});
        net.down();
    }

    static bool runOk(const platform::RunResult& r) { return r.started && !r.timedOut && r.exitCode == 0; }

    std::string genKey() { return trimmed(platform::runProcess({"wg", "genkey"}, std::chrono::seconds(5)).out); }

    std::string pubKey(const std::string& priv) {
        std::ofstream(dir.path() / "k") << priv << "\n";
        auto r = platform::runProcess({"/bin/sh", "-c", "wg pubkey < \"$0\"", (dir.path() / "k").string()},
                                      std::chrono::seconds(5));
        std::filesystem::remove(dir.path() / "k");
        return trimmed(r.out);
    }

    WireGuardConfig clientConfig(const std::string& mode) {
        WireGuardConfig c;
        c.privateKey = clientKey;
        c.address = "198.18.200.1/24";
        c.listenPort = 5000;
        c.publicKey = pubKey(remoteKey);
        c.keepAlive = 1;
        c.endPointAddress = "192.0.2.2";
        c.endPointPort = 5000;
        c.outboundMode = mode;
        c.allowedIPs = "198.18.200.2/32";
        return c;
    }

    // The helpers of the build, the configuration files in the test's folder.
    WireGuardPaths paths() const {
        return {std::filesystem::path(QUON_RUN_DIR) / "wireGuard" / "wireguard",
                std::filesystem::path(QUON_RUN_DIR) / "wireGuard" / "wg", dir.path() / "Config" / "wireguard"};
    }

    TempDir dir;
    std::unique_ptr<WireGuardControl> control;
    lab::Lab net;
    std::string clientIf, remoteIf, clientKey, remoteKey;
    bool remoteUp = false;
};

}  // namespace

TEST_F(WireGuardLab, InstallPingCountUninstall) {
    // Full tunnel (the default) and split tunnel, each brought up and
    // torn down again through the tunnel control.
    for (const std::string mode : {"global", "pac"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(control->writeWireGuardConfigFile(clientIf, *tunnelConfigOf(clientConfig(mode)).config));
        ASSERT_TRUE(control->installTunnelService(clientIf));

        bool pinged = false;
        for (int i = 0; i < 5 && !pinged; ++i)
            pinged = runOk(net.exec("client", {"ping", "-c", "2", "-i", "0.2", "-W", "2", "198.18.200.2"}));
        EXPECT_TRUE(pinged);
        if (mode == "global") {
            // The endpoint stays outside the tunnel while everything else goes in.
            auto route = net.exec("client", {"ip", "route", "get", "203.0.113.10"});
            EXPECT_NE(route.out.find("dev " + clientIf), std::string::npos) << route.out;
            auto viaMark = net.exec("client", {"ip", "route", "get", "192.0.2.2", "mark", "51820"});
            EXPECT_NE(viaMark.out.find("dev c0"), std::string::npos) << viaMark.out;
            // The tunnel's own packets carry that mark (wireguard-go would get by
            // without it through its own route tracking; kernel WireGuard would not).
            auto mark = net.exec("client", {"wg", "show", clientIf, "fwmark"});
            EXPECT_EQ(mark.out, "0xca6c\n");
        }

        uint64_t rx = 0, tx = 0;
        std::string transfer = control->wgShowTransfer(clientIf);
        ASSERT_TRUE(parseTransferOutput(transfer, rx, tx)) << transfer;
        EXPECT_GT(rx, 0u);
        EXPECT_GT(tx, 0u);

        ASSERT_TRUE(control->uninstallTunnelService(clientIf));
        EXPECT_TRUE(control->waitForInterfaceDown(clientIf));
        EXPECT_TRUE(control->waitForServiceDeleted(clientIf));
        EXPECT_FALSE(parseTransferOutput(control->wgShowTransfer(clientIf), rx, tx));
        auto rules = net.exec("client", {"ip", "rule", "show"});
        EXPECT_EQ(rules.out.find("51820"), std::string::npos) << rules.out;
        // The remote's own interface is untouched by our wait.
        EXPECT_TRUE(runOk(net.exec("remote", {"wg", "show", remoteIf})));
    }
}

namespace {

// openresolv from its Debian package, unpacked into the test's folder and never
// installed: its three folders point into that folder, and every command of
// the tunnel control runs in a mount namespace of its own where the test's
// resolv.conf stands in for /etc/resolv.conf and any resolvectl or resolvconf
// of the machine is hidden.
class OpenresolvBench {
public:
    explicit OpenresolvBench(const std::filesystem::path& root) : root_(root) {}

    // Empty when ready, else why not.
    std::string prepare() {
        namespace fs = std::filesystem;
        fs::create_directories(root_ / "deb");
        auto got = platform::runProcess({"/bin/sh", "-c", "cd \"$0\" && apt-get download openresolv", (root_ / "deb").string()},
                                        std::chrono::seconds(120));
        fs::path deb;
        for (const auto& e : fs::directory_iterator(root_ / "deb"))
            if (e.path().extension() == ".deb") deb = e.path();
        if (deb.empty()) return "openresolv could not be fetched: " + got.err;
        auto unpacked = platform::runProcess({"dpkg-deb", "-x", deb.string(), (root_ / "pkg").string()},
                                             std::chrono::seconds(60));
        if (unpacked.exitCode != 0) return "dpkg-deb -x failed: " + unpacked.err;

        for (const char* d : {"bin", "etc", "libexec", "run"}) fs::create_directories(root_ / d);
        if (!relocated(root_ / "pkg" / "sbin" / "resolvconf", root_ / "bin" / "resolvconf")) return "no resolvconf script";
        if (!relocated(root_ / "pkg" / "lib" / "resolvconf" / "libc", root_ / "libexec" / "libc")) return "no libc subscriber";
        fs::permissions(root_ / "bin" / "resolvconf", fs::perms::owner_all);
        // resolv.conf and its backup stay in the test's folder (the namespace's
        // /etc/resolv.conf is the same file); nscd of the machine is never restarted.
        std::ofstream(root_ / "etc" / "resolvconf.conf")
            << "resolv_conf=" << resolvConf().string() << "\nlibc_restart=true\n";
        std::ofstream(resolvConf()) << "# Generated by resolvconf\n";
        return "";
    }

    std::filesystem::path resolvConf() const { return root_ / "resolv.conf"; }
    std::filesystem::path bin() const { return root_ / "bin"; }

    // argv inside the client namespace and a mount namespace of its own; with
    // `withResolvconf` the unpacked resolvconf stands in /usr/local/sbin (the
    // tunnel program looks for its tools in the system's folders only).
    std::vector<std::string> wrap(const lab::Lab& net, const std::vector<std::string>& argv, bool withResolvconf) const {
        static const char* script =
            "rc=\"$1\"; bin=\"$2\"; shift 2\n"
            "mount --bind \"$rc\" /etc/resolv.conf || exit 97\n"
            "for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do\n"
            "  for p in resolvectl resolvconf; do\n"
            "    if [ -f \"$d/$p\" ]; then mount --bind /dev/null \"$d/$p\" || exit 97; fi\n"
            "  done\n"
            "done\n"
            "if [ -n \"$bin\" ]; then mount --bind \"$bin\" /usr/local/sbin || exit 97; fi\n"
            "exec \"$@\"\n";
        std::vector<std::string> full = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                         resolvConf().string(), withResolvconf ? bin().string() : ""};
        full.insert(full.end(), argv.begin(), argv.end());
        return net.wrap("client", full);
    }

private:
    // Copies a script of the package with its three folders moved into the test's folder.
    bool relocated(const std::filesystem::path& from, const std::filesystem::path& to) const {
        std::ifstream in(from);
        if (!in) return false;
        std::ofstream out(to);
        bool moved = false;
        for (std::string line; std::getline(in, line);) {
            if (line == "SYSCONFDIR=/etc") {
                line = "SYSCONFDIR=" + (root_ / "etc").string();
                moved = true;
            } else if (line == "LIBEXECDIR=/lib/resolvconf") {
                line = "LIBEXECDIR=" + (root_ / "libexec").string();
            } else if (line == "VARDIR=/run/resolvconf") {
                line = "VARDIR=" + (root_ / "run").string();
            }
            out << line << "\n";
        }
        return moved;
    }

    std::filesystem::path root_;
};

std::vector<std::string> nameservers(const std::string& resolvConf) {
    std::vector<std::string> out;
    std::istringstream in(resolvConf);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("nameserver ", 0) == 0) out.push_back(line.substr(11));
    return out;
}

}  // namespace

// The site's DNS server reaches resolv.conf through openresolv, in place of
// the LAN's with a full or a split tunnel; the disconnect gives the LAN's back.
// Without any resolver manager the tunnel still comes up and says why its DNS
// was not applied.
TEST_F(WireGuardLab, DnsGoesThroughResolvconfAndIsReportedWhenNoResolverManagerExists) {
    OpenresolvBench rc(dir.path() / "openresolv");
    if (auto why = rc.prepare(); !why.empty()) GTEST_SKIP() << why;
    bool withResolvconf = true;
    WireGuardControlOptions h;
    h.runner = [&](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
        auto r = platform::runProcess(rc.wrap(net, argv, withResolvconf), timeout);
        return CommandOutput{r.started, r.timedOut ? -1 : r.exitCode, r.out + r.err};
    };
    WireGuardControl dns(paths(), h);
    // The LAN's own record, as the machine's DHCP client would have left it.
    std::ofstream(dir.path() / "lan.dns") << "nameserver 198.18.1.1\n";
    auto lan = platform::runProcess(
        rc.wrap(net, {"/bin/sh", "-c", "resolvconf -a c0.dhcp < \"$0\"", (dir.path() / "lan.dns").string()}, true),
        std::chrono::seconds(30));
    ASSERT_EQ(lan.exitCode, 0) << lan.out << lan.err;
    ASSERT_EQ(nameservers(readWholeFile(rc.resolvConf())), std::vector<std::string>{"198.18.1.1"});

    for (const std::string mode : {"global", "pac"}) {
        SCOPED_TRACE(mode);
        WireGuardConfig config = clientConfig(mode);
        config.dnsServer1 = "198.18.200.2";
        ASSERT_TRUE(dns.writeWireGuardConfigFile(clientIf, *tunnelConfigOf(config).config));
        std::string warning = "left over";
        ASSERT_TRUE(dns.installTunnelService(clientIf, &warning));
        EXPECT_EQ(warning, "");
        EXPECT_EQ(nameservers(readWholeFile(rc.resolvConf())), std::vector<std::string>{"198.18.200.2"})
            << readWholeFile(rc.resolvConf());
        ASSERT_TRUE(dns.uninstallTunnelService(clientIf));
        EXPECT_EQ(nameservers(readWholeFile(rc.resolvConf())), std::vector<std::string>{"198.18.1.1"});
    }

    // No resolver manager at all: up, pingable, and the reason is given.
    withResolvconf = false;
    WireGuardConfig config = clientConfig("global");
    config.dnsServer1 = "198.18.200.2";
    ASSERT_TRUE(dns.writeWireGuardConfigFile(clientIf, *tunnelConfigOf(config).config));
    std::string warning;
    ASSERT_TRUE(dns.installTunnelService(clientIf, &warning));
    EXPECT_EQ(warning, "DNS not applied: neither resolvectl (systemd-resolved) nor resolvconf is installed");
    bool pinged = false;
    for (int i = 0; i < 5 && !pinged; ++i)
        pinged = runOk(net.exec("client", {"ping", "-c", "2", "-i", "0.2", "-W", "2", "198.18.200.2"}));
    EXPECT_TRUE(pinged);
    EXPECT_EQ(nameservers(readWholeFile(rc.resolvConf())), std::vector<std::string>{"198.18.1.1"});
    ASSERT_TRUE(dns.uninstallTunnelService(clientIf));
}
