// One side on an open network (public address, no NAT), the other behind a
// full-cone, port-restricted or symmetric NAT, in both roles; and two open
// sides. The remote end is either our own PeerAgent (a second peer-link driver
// in the remote namespace, met through the stand-in cloud's pairing) or the
// stand-in remote device, which takes an open client's address at once and
// sends it nothing. Every case ends with a ping through WireGuard:
// wireguard-go on each agent's listenPort towards its endpoint (the stand-in
// starts its own). An open client facing the stand-in behind a symmetric NAT
// never hears the port that NAT gave it: its punch fails at the time-out.
//
// A failing case leaves the logs and both NATs' UDP conntrack tables in
// build/test-artefacts/OpenSide_<case>/.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peeragent/lab/LabHarness.h"
#include "test_support/AgentTestBuild.h"
#include "test_support/Lab.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nat_lab::LabTest;
using nat_lab::Piped;
using nlohmann::json;

constexpr const char* kCloudIp = "203.0.113.10";
constexpr const char* kClientLan = "198.18.1.20";
constexpr const char* kClientWan = "198.51.100.2";
constexpr const char* kRemoteWan = "192.0.2.2";
constexpr const char* kRemoteLan = "198.19.1.20";
constexpr const char* kClientTunnel = "198.18.200.1";
constexpr const char* kRemoteTunnel = "198.18.200.2";

struct OpenCase {
    std::string name;
    const char* natc;  // "open", "fc", "prc" or "sym"
    const char* natr;
    bool agentRemote;  // our agent on the remote side, else the stand-in device
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

int verdictOf(const std::string& mode) {
    if (mode == "open") return 0;
    if (mode == "fc") return 2;
    if (mode == "prc") return 6;
    return 8;
}

struct Answer {
    int errorCode = 1;
    int listenPort = -1;
    std::string endpoint;
    std::string text;

    std::string summary() const {
        return "errorCode " + std::to_string(errorCode) + ", listenPort " + std::to_string(listenPort) +
               ", endpoint " + endpoint;
    }
};

class OpenSide : public LabTest<OpenCase> {
protected:
    void TearDown() override {
        if (HasFailure() && net_) saveArtefacts();
        wgc_.stop();
        wgr_.stop();
        driver_.stop();
        remoteDriver_.stop();
        device_.stop();
        cloud_.stop();
        stun_.stop();
        dropLab();
    }

    void saveArtefacts() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        fs::path to = fs::path(QUON_BINARY_DIR) / "test-artefacts" / ("OpenSide_" + name);
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::create_directories(to, ec);
        for (const char* nat : {"natc", "natr"}) {
            auto r = net_->exec(nat, {"conntrack", "-L", "-p", "udp"}, 10s);
            testca::writeFile(to / (std::string(nat) + "-conntrack.txt"), r.out + r.err);
        }
        auto lines = [](const StandIn& s) {
            std::string all;
            for (const auto& l : s.lines()) all += l + "\n";
            return all + s.errors();
        };
        testca::writeFile(to / "cloud.out", lines(cloud_));
        testca::writeFile(to / "device.out", lines(device_));
        for (const char* side : {"client", "remote"}) {
            fs::path from = dir_.path() / side;
            if (!fs::exists(from)) continue;
            for (auto& e : fs::recursive_directory_iterator(from, ec))
                if (e.is_regular_file() && e.path().extension() == ".log")
                    fs::copy_file(e.path(), to / (std::string(side) + "-" + e.path().filename().string()), ec);
        }
        for (const char* stem : {"driver", "remote-driver"})
            for (const char* ext : {".out", ".err"})
                fs::copy_file(dir_.path() / (std::string(stem) + ext), to / (std::string(stem) + ext), ec);
    }

    // A key pair in the test's folder: the private key's file, and the public key.
    std::optional<std::pair<fs::path, std::string>> keys(const std::string& stem) {
        fs::path file = dir_.path() / (stem + ".key");
        auto r = net_->exec("client", {"/bin/sh", "-c", "umask 077; wg genkey > \"$1\" && wg pubkey < \"$1\"", "sh",
                                       file.string()},
                            10s);
        if (r.exitCode != 0) return std::nullopt;
        std::string pub = r.out;
        while (!pub.empty() && std::isspace(static_cast<unsigned char>(pub.back()))) pub.pop_back();
        return std::make_pair(file, pub);
    }

    // A peer-link driver with a copy of PeerAgent in `role`; true once it is ready.
    bool startDriver(Piped& driver, const std::string& role, const std::string& stem, const fs::path& caFile) {
        fs::create_directories(dir_.path() / role);
        std::vector<std::string> argv = net_->wrap(
            role, {"timeout", "-s", "TERM", "90", "env", "QUON_DRIVER_EXTRA_CA=" + caFile.string(),
                   std::string(QUON_BINARY_DIR) + "/tests/peerlink_driver", agent_test_build::program().string(),
                   (dir_.path() / role).string(), "pollIntervalMs=100", "sessionLimitMs=45000"});
        if (!driver.start(argv, dir_.path(), stem, 10s)) return false;
        auto ready = driver.line(0, 30s);
        return ready && ready->find("\"ready\"") != std::string::npos;
    }

    static bool connect(Piped& driver, const std::string& clientId) {
        json request = {{"clientId", clientId}, {"deviceType", "pc"}, {"encryptInfo", "encrypt-info-open-side"},
                        {"stunUrl", "203.0.113.100:3478"}, {"iceCloudUrl", std::string(kCloudIp) + ":443"}};
        return driver.send("/topic/p2p/vpn/connect " + request.dump());
    }

    static Answer answerOf(const Piped& driver) {
        Answer a;
        auto line = driver.line(1, 60s);
        if (!line) return a;
        a.text = *line;
        json j = json::parse(*line, nullptr, false);
        if (!j.is_object()) return a;
        a.errorCode = j.value("errorCode", 1);
        json punch = j.value("punchResult", json());
        if (punch.is_object()) {
            a.listenPort = punch.value("listenPort", -1);
            a.endpoint = punch.value("endPointAddress", std::string()) + ":" + std::to_string(punch.value("endPointPort", 0));
        }
        return a;
    }

    // wireguard-go in `role` on the agent's listenPort towards its endpoint.
    ::testing::AssertionResult tunnel(Piped& wg, const std::string& role, const std::string& name, const fs::path& key,
                                      const std::string& peerKey, const Answer& a, const std::string& address,
                                      const std::string& allowed) {
        if (!wg.start(net_->wrap(role, {"timeout", "-s", "TERM", "120", "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go",
                                        "-f", name}),
                      dir_.path(), name))
            return ::testing::AssertionFailure() << "wireguard-go did not start";
        if (!waitUntil([&] { return fs::exists("/var/run/wireguard/" + name + ".sock"); }, 10s))
            return ::testing::AssertionFailure() << "no control socket for " << name;
        const std::vector<std::vector<std::string>> steps = {
            {"wg", "set", name, "private-key", key.string(), "listen-port", std::to_string(a.listenPort), "peer",
             peerKey, "endpoint", a.endpoint, "allowed-ips", allowed, "persistent-keepalive", "1"},
            {"ip", "addr", "add", address, "dev", name},
            {"ip", "link", "set", name, "up"}};
        for (const auto& step : steps) {
            auto r = net_->exec(role, step, 10s);
            if (r.exitCode != 0) return ::testing::AssertionFailure() << step[0] << " " << step[1] << ": " << r.err;
        }
        return ::testing::AssertionSuccess();
    }

    bool pings() {
        return waitUntil(
            [&] { return net_->exec("client", {"ping", "-c", "1", "-W", "1", kRemoteTunnel}, 5s).exitCode == 0; },
            30s);
    }

    // The lab with the case's NATs, the stand-in STUN server and cloud (with
    // `cloudExtra`), the stand-in device unless our agent is the remote side,
    // and the drivers of both agents; fatal failures stop the caller.
    void setUpSides(const OpenCase& c, const std::vector<std::string>& cloudExtra = {}) {
        ASSERT_TRUE(makeLab()) << (guard_->armed() ? net_->lastError() : "cannot start the clean-up guard (setsid)");
        ASSERT_TRUE(net_->nat("natc", "c-wan", kClientLan, c.natc)) << net_->lastError();
        ASSERT_TRUE(net_->nat("natr", "r-wan", kRemoteLan, c.natr)) << net_->lastError();
        const std::string natc = c.natc, natr = c.natr;
        // Without a NAT inet needs a route back to the LAN.
        if (natc == "open") {
            ASSERT_EQ(net_->exec("inet", {"ip", "route", "add", "198.18.1.0/24", "via", kClientWan}).exitCode, 0);
        }
        if (natr == "open") {
            ASSERT_EQ(net_->exec("inet", {"ip", "route", "add", "198.19.1.0/24", "via", kRemoteWan}).exitCode, 0);
        }

        clientKeys_ = keys("client");
        remoteKeys_ = keys("remote");
        ASSERT_TRUE(clientKeys_ && remoteKeys_) << "wg genkey failed";

        auto [crt, key] = ca_.issue({}, {kCloudIp}).writeFiles(dir_.path(), "cloud");
        fs::path caFile = ca_.writeCert(dir_.path() / "ca.crt");
        stun_.start("stun_server.py",
                    {"--addr", "203.0.113.100", "--addr", "203.0.113.101", "--port", "3478", "--alt-port", "3479",
                     "--feedback-port", "8089", "--ready", (dir_.path() / "stun.ready").string(), "--lifetime", "90"},
                    100, net_->wrap("inet", {}));
        std::vector<std::string> cloudArgs = {"--listen", std::string(kCloudIp) + ":443", "--side",
                                              std::string(kCloudIp) + ":0", "--cert", crt.string(), "--key",
                                              key.string(), "--lifetime", "90"};
        if (c.agentRemote) cloudArgs.push_back("--pair");
        cloudArgs.insert(cloudArgs.end(), cloudExtra.begin(), cloudExtra.end());
        cloud_.start("cloud_control.py", cloudArgs, 100, net_->wrap("inet", {}));
        int side = cloud_.port("side ");
        ASSERT_GT(side, 0) << cloud_.errors();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_.path() / "stun.ready"); }, 10s)) << stun_.errors();

        if (!c.agentRemote) {
            // Registered as its own STUN answer would show it (a symmetric natr
            // picks a new port per peer anyway).
            std::string remotePublic = std::string(natr == "open" ? kRemoteLan : kRemoteWan) + ":5000";
            device_.start("remote_device.py",
                          {"--register", std::string(kCloudIp) + ":" + std::to_string(side), "--bind",
                           std::string(kRemoteLan) + ":5000", "--public", remotePublic, "--nat-type",
                           std::to_string(verdictOf(natr)), "--interval", "0.2", "--lifetime", "60", "--wg-name",
                           net_->prefix() + "wgr", "--wg-key", remoteKeys_->first.string(), "--wg-peer-key",
                           clientKeys_->second, "--wg-address", std::string(kRemoteTunnel) + "/24", "--wg-allowed",
                           std::string(kClientTunnel) + "/32"},
                          70, net_->wrap("remote", {}));
            ASSERT_GT(device_.port("listen "), 0) << device_.errors();
            ASSERT_TRUE(cloud_.waitFor("device ")) << "the remote device never registered: " << device_.errors();
        }

        ASSERT_TRUE(startDriver(driver_, "client", "driver", caFile)) << readWholeFile(dir_.path() / "driver.err");
        if (c.agentRemote) {
            ASSERT_TRUE(startDriver(remoteDriver_, "remote", "remote-driver", caFile))
                << readWholeFile(dir_.path() / "remote-driver.err");
        }
    }

    // Datagrams both ways between the two agents' answers at once: from each
    // listenPort to its endpoint, one every 50 ms for 3 s; the number each
    // side received from its endpoint (-1 when the exchange could not run).
    std::pair<int, int> exchange(const Answer& client, const Answer& remote) {
        static const std::string kExchange = std::string(nat_lab::kBindListenPort) + R"(
host, port = sys.argv[2].rsplit(":", 1)
peer = (host, int(port))
got = 0
now = time.monotonic()
end, send_at = now + 3, now
while now < end:
    if now >= send_at:
        try:
            s.sendto(b"quon-exchange", peer)
        except OSError:
            pass
        send_at += 0.05
    s.settimeout(max(min(send_at, end) - now, 0.001))
    try:
        data, src = s.recvfrom(2048)
        if data == b"quon-exchange" and src == peer:
            got += 1
    except (socket.timeout, OSError):
        pass
    now = time.monotonic()
print(got)
)";
        auto run = [&](const char* role, const Answer& a) {
            return std::async(std::launch::async, [this, role, a] {
                auto r = net_->exec(role, {"timeout", "10", "/usr/bin/python3", "-c", kExchange,
                                           std::to_string(a.listenPort), a.endpoint},
                                    15s);
                return r.exitCode == 0 ? std::atoi(r.out.c_str()) : -1;
            });
        };
        auto atClient = run("client", client);
        auto atRemote = run("remote", remote);
        return {atClient.get(), atRemote.get()};
    }

    StandIn stun_, cloud_, device_;
    Piped driver_, remoteDriver_, wgc_, wgr_;
    TestCa ca_;
    std::optional<std::pair<fs::path, std::string>> clientKeys_, remoteKeys_;
};

TEST_P(OpenSide, ConnectsAndPingsThroughWireGuard) {
    const OpenCase& c = GetParam();
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    setUpSides(c);
    if (HasFatalFailure()) return;
    const std::string natc = c.natc, natr = c.natr;
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect(driver_, "client-id-open-side-c"));
    if (c.agentRemote) {
        ASSERT_TRUE(connect(remoteDriver_, "client-id-open-side-r"));
    }

    Answer client = answerOf(driver_);
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "[ OUTCOME  ] " << c.name << ": client " << client.summary() << " (" << tookMs.count() << " ms)"
              << std::endl;
    ASSERT_EQ(client.errorCode, 0) << client.text;
    // A real socket for the tunnel on every path, the open one included.
    ASSERT_GT(client.listenPort, 0) << client.text;
    EXPECT_EQ(client.endpoint.substr(0, client.endpoint.find(':')), natr == "open" ? kRemoteLan : kRemoteWan)
        << client.text;

    if (c.agentRemote) {
        Answer remote = answerOf(remoteDriver_);
        std::cout << "[ OUTCOME  ] " << c.name << ": remote " << remote.summary() << std::endl;
        ASSERT_EQ(remote.errorCode, 0) << remote.text;
        ASSERT_GT(remote.listenPort, 0) << remote.text;
        EXPECT_EQ(remote.endpoint.substr(0, remote.endpoint.find(':')), natc == "open" ? kClientLan : kClientWan)
            << remote.text;
        ASSERT_TRUE(tunnel(wgr_, "remote", net_->prefix() + "wgr", remoteKeys_->first, clientKeys_->second, remote,
                           std::string(kRemoteTunnel) + "/24", std::string(kClientTunnel) + "/32"));
    } else if (natc == "open") {
        // The stand-in takes an open client's address at once and sends it nothing.
        EXPECT_TRUE(device_.waitFor("open-peer ")) << device_.errors();
        EXPECT_EQ(device_.count("requests sent"), 0);
    }
    ASSERT_TRUE(tunnel(wgc_, "client", net_->prefix() + "wgc", clientKeys_->first, remoteKeys_->second, client,
                       std::string(kClientTunnel) + "/24", std::string(kRemoteTunnel) + "/32"));
    auto tunnelUp = std::chrono::steady_clock::now();
    EXPECT_TRUE(pings()) << "no ping through the tunnel";
    std::cout << "[ OUTCOME  ] " << c.name << ": first ping after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tunnelUp).count()
              << " ms" << std::endl;
}

// Both agents, one side open, the other behind a symmetric NAT and starting to
// punch 5 s after the open one (the cloud holds its answer): the open side
// waits for the late side's request and takes the port it came from, which the
// symmetric NAT picked for it (its STUN-mapped port is another). Datagrams then
// pass both ways between the two answers' sockets and endpoints.
class OpenSideLatePeer : public OpenSide {};

TEST_P(OpenSideLatePeer, ExchangesDatagramsBothWays) {
    const OpenCase& c = GetParam();
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    const bool clientOpen = std::string(c.natc) == "open";
    const std::string late = clientOpen ? "client-id-open-side-r" : "client-id-open-side-c";
    setUpSides(c, {"--hold", late + "=5"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(connect(driver_, "client-id-open-side-c"));
    ASSERT_TRUE(connect(remoteDriver_, "client-id-open-side-r"));
    Answer client = answerOf(driver_);
    Answer remote = answerOf(remoteDriver_);
    std::cout << "[ OUTCOME  ] " << c.name << ": client " << client.summary() << "; remote " << remote.summary()
              << std::endl;
    ASSERT_EQ(client.errorCode, 0) << client.text;
    ASSERT_EQ(remote.errorCode, 0) << remote.text;
    ASSERT_GT(client.listenPort, 0) << client.text;
    ASSERT_GT(remote.listenPort, 0) << remote.text;
    auto [atClient, atRemote] = exchange(client, remote);
    std::cout << "[ OUTCOME  ] " << c.name << ": datagrams received by the client " << atClient << ", by the remote "
              << atRemote << std::endl;
    // About 60 go each way; the first may find the other side not yet bound.
    EXPECT_GE(atClient, 20) << "from the " << (clientOpen ? "symmetric" : "open") << " side";
    EXPECT_GE(atRemote, 20) << "from the " << (clientOpen ? "open" : "symmetric") << " side";
}

// An open client against the stand-in device behind a symmetric NAT, which
// takes the client's address at once and never punches: the client waits the
// punch's time-out (30 s) for a request and fails; meanwhile every request it
// sends towards the device goes to the announced port, none to a guessed one
// (counted where they reach natr, before its NAT).
class OpenSideSilentSymmetricPeer : public OpenSide {
protected:
    // Named counters in natr of the client's UDP to the announced port and to any other.
    bool countArrivals() {
        const std::string from = std::string("iifname \"r-wan\" ip saddr ") + kClientLan + " udp dport ";
        const std::vector<std::string> rules = {
            "add table ip quon_count",
            "add counter ip quon_count announced",
            "add counter ip quon_count other",
            "add chain ip quon_count pre { type filter hook prerouting priority -300; policy accept; }",
            "add rule ip quon_count pre " + from + "5000 counter name \"announced\"",
            "add rule ip quon_count pre " + from + "!= 5000 counter name \"other\""};
        for (const auto& rule : rules)
            if (net_->exec("natr", {"nft", rule}, 10s).exitCode != 0) return false;
        return true;
    }

    // Packets a counter saw, -1 when it cannot be read.
    long packets(const std::string& counter) {
        auto r = net_->exec("natr", {"nft", "list", "counter", "ip", "quon_count", counter}, 10s);
        size_t at = r.out.find("packets ");
        return r.exitCode == 0 && at != std::string::npos ? std::atol(r.out.c_str() + at + 8) : -1;
    }
};

TEST_F(OpenSideSilentSymmetricPeer, FailsAtTheTimeOutWithoutGuessingPorts) {
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    setUpSides(OpenCase{"open_sym_silent", "open", "sym", false});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(countArrivals()) << "cannot add the counters in natr";
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect(driver_, "client-id-open-side-c"));
    Answer client = answerOf(driver_);
    auto took = std::chrono::steady_clock::now() - sent;
    const long announced = packets("announced"), other = packets("other");
    std::cout << "[ OUTCOME  ] " << client.summary() << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; requests at natr: "
              << announced << " to the announced port, " << other << " to others" << std::endl;
    EXPECT_TRUE(device_.waitFor("open-peer ")) << device_.errors();
    EXPECT_EQ(device_.count("requests sent"), 0);
    EXPECT_EQ(client.errorCode, -2028) << client.text;  // the punch's failure
    EXPECT_EQ(client.listenPort, -1) << client.text;
    EXPECT_GE(took, 30s);
    EXPECT_GT(announced, 0);
    EXPECT_EQ(other, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSideLatePeer,
                         ::testing::Values(OpenCase{"open_sym_late", "open", "sym", true},
                                           OpenCase{"sym_late_open", "sym", "open", true}),
                         [](const auto& info) { return info.param.name; });

std::vector<OpenCase> cases() {
    std::vector<OpenCase> all;
    for (bool agent : {true, false}) {
        const std::string peerKind = agent ? "agent" : "standin";
        for (const char* nat : {"fc", "prc", "sym"}) {
            // The stand-in behind a symmetric NAT never punches: no path (above).
            if (!agent && std::string(nat) == "sym") {
                all.push_back({std::string(nat) + "_open_" + peerKind, nat, "open", agent});
                continue;
            }
            all.push_back({std::string("open_") + nat + "_" + peerKind, "open", nat, agent});
            all.push_back({std::string(nat) + "_open_" + peerKind, nat, "open", agent});
        }
        all.push_back({"open_open_" + peerKind, "open", "open", agent});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSide, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
