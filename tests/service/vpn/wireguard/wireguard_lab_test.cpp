// The tunnel end to end: our `wireguard` helper installs the tunnel in the
// client namespace against a wireguard-go peer in the remote namespace, behind
// a port-restricted NAT (client) and a full-cone NAT (remote).
#include <gtest/gtest.h>

#include <fstream>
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

        wireGuardExePath = std::filesystem::path(QUON_RUN_DIR) / "wireGuard" / "wireguard";
        wgExePath = std::filesystem::path(QUON_RUN_DIR) / "wireGuard" / "wg";
        wireGuardConfigDir = dir.path() / "Config" / "wireguard";
        // Every command of the tunnel control runs inside the client namespace.
        WireGuardControlHooks h;
        h.runner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
            auto r = platform::runProcess(net.wrap("client", argv), timeout);
            return CommandOutput{r.started, r.timedOut ? -1 : r.exitCode, r.out + r.err};
        };
        setWireGuardControlHooks(h);
    }

    void TearDown() override {
        setWireGuardControlHooks({});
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

    TempDir dir;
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
        ASSERT_TRUE(writeWireGuardConfigFile(clientIf, clientConfig(mode)));
        ASSERT_TRUE(installTunnelService(clientIf));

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
        std::string transfer = wgShowTransfer(clientIf);
        ASSERT_TRUE(parseTransferOutput(transfer, rx, tx)) << transfer;
        EXPECT_GT(rx, 0u);
        EXPECT_GT(tx, 0u);

        ASSERT_TRUE(uninstallTunnelService(clientIf));
        EXPECT_TRUE(waitForInterfaceDown(clientIf));
        EXPECT_TRUE(waitForServiceDeleted(clientIf));
        EXPECT_FALSE(parseTransferOutput(wgShowTransfer(clientIf), rx, tx));
        auto rules = net.exec("client", {"ip", "rule", "show"});
        EXPECT_EQ(rules.out.find("51820"), std::string::npos) << rules.out;
        // The remote's own interface is untouched by our wait.
        EXPECT_TRUE(runOk(net.exec("remote", {"wg", "show", remoteIf})));
    }
}
