// PeerAgent end to end through real nftables NATs. Per case a fresh lab (its
// own prefix): natc and natr in the case's modes, the stand-in STUN server and
// control service in inet, the remote device behind natr, and the peer-link
// driver with a copy of PeerAgent in the client namespace sending one connect.
// A success is checked once more after the agent closed its socket: a datagram
// from listenPort to the endpoint must come back from the remote's echo.
//
// A failing case leaves the agent's and the stand-ins' logs and both NATs'
// UDP conntrack tables in build/test-artefacts/<case>/.
//
// Interop: the detection of the client's NAT against two STUN servers made by
// others, started in inet like the stand-in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peeragent/engine/Stun.h"
#include "peeragent/stun/Netns.h"
#include "peeragent/lab/LabHarness.h"
#include "test_support/AgentTestBuild.h"
#include "test_support/Lab.h"
#include "test_support/LabKillGuard.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"
#include "test_support/TestCa.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nat_lab::LabTest;
using nat_lab::Piped;

constexpr const char* kCloudIp = "203.0.113.10";
constexpr const char* kClientWan = "198.51.100.2";
constexpr const char* kRemoteWan = "192.0.2.2";
constexpr const char* kRemoteLan = "198.19.1.20";

// Extra nftables recipes on top of nat.sh.
enum class Extra { None, TwoClientAddresses, NearSequentialRemote };

struct Cell {
    std::string name;
    const char* natc;
    const char* natr;
    int remoteNat;  // natType the remote device registers
    int errorCode;
    int appNatType;  // the client's own verdict, hairpin flag dropped
    int punchType;
    int ipNum;
    Extra extra = Extra::None;
    bool randomPorts = false;  // a failure random ports can turn into a success: reported, not counted
    int sessionLimitMs = 20000;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

int verdictOf(const std::string& mode) {
    if (mode == "fc") return 2;
    if (mode == "arc") return 4;
    if (mode == "prc") return 6;
    return 8;
}

// The 16 pairs of cone and symmetric NATs, outcomes as measured with plain
// sockets: a symmetric side meets only a side that lets it be learnt.
std::vector<Cell> matrix() {
    static const char* kModes[] = {"fc", "arc", "prc", "sym"};
    std::vector<Cell> cells;
    for (const char* c : kModes)
        for (const char* r : kModes) {
            std::string sc = c, sr = r;
            bool fails = (sc == "sym" && (sr == "prc" || sr == "sym")) || (sc == "prc" && sr == "sym");
            Cell cell{sc + "_" + sr, c, r, verdictOf(sr), fails ? -2028 : 0, verdictOf(sc), sc == "sym" ? 3 : 1, 1};
            cell.randomPorts = fails;
            cells.push_back(cell);
        }
    return cells;
}

class NatMatrix : public LabTest<Cell> {
protected:
    void TearDown() override {
        if (HasFailure() && net_) saveArtefacts();
        driver_.stop();
        device_.stop();
        cloud_.stop();
        stun_.stop();
        dropLab();
    }

    void saveArtefacts() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        fs::path to = fs::path(QUON_BINARY_DIR) / "test-artefacts" / ("NatMatrix_" + name);
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::create_directories(to, ec);
        for (const char* nat : {"natc", "natr"}) {
            auto r = net_->exec(nat, {"conntrack", "-L", "-p", "udp"}, 10s);
            testca::writeFile(to / (std::string(nat) + "-conntrack.txt"), r.out + r.err);
        }
        auto saveStandIn = [&](const StandIn& s, const std::string& stem) {
            testca::writeFile(to / (stem + ".out"), [&] {
                std::string all;
                for (const auto& l : s.lines()) all += l + "\n";
                return all;
            }());
            testca::writeFile(to / (stem + ".err"), s.errors());
        };
        saveStandIn(stun_, "stun");
        saveStandIn(cloud_, "cloud");
        saveStandIn(device_, "device");
        fs::copy_file(dir_.path() / "stun.log", to / "stun.log", ec);
        fs::copy_file(driver_.outPath(), to / "driver.out", ec);
        fs::copy_file(driver_.errPath(), to / "driver.err", ec);
        if (fs::exists(dir_.path() / "agent" / "logs"))
            for (auto& e : fs::directory_iterator(dir_.path() / "agent" / "logs"))
                fs::copy_file(e.path(), to / e.path().filename(), ec);
    }

    // Sends one datagram from listenPort in client to the endpoint and waits for its echo.
    bool echoes(int listenPort, const std::string& host, int port) {
        static const std::string kProbe = std::string(nat_lab::kBindListenPort) + R"(
s.settimeout(0.3)
peer = (sys.argv[2], int(sys.argv[3]))
for _ in range(10):
    s.sendto(b"quon-echo-probe", peer)
    try:
        data, src = s.recvfrom(2048)
    except socket.timeout:
        continue
    if data == b"quon-echo-probe" and src == peer:
        print("echo")
        sys.exit(0)
sys.exit(1)
)";
        auto r = net_->exec("client", {"timeout", "10", "/usr/bin/python3", "-c", kProbe, std::to_string(listenPort), host,
                                       std::to_string(port)},
                            15s);
        return r.exitCode == 0 && r.out.find("echo") != std::string::npos;
    }

    StandIn stun_, cloud_, device_;
    Piped driver_;
};

TEST_P(NatMatrix, Connect) {
    const Cell& c = GetParam();
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    ASSERT_TRUE(makeLab()) << (guard_->armed() ? net_->lastError() : "cannot start the clean-up guard (setsid)");
    ASSERT_TRUE(net_->nat("natc", "c-wan", "198.18.1.20", c.natc)) << net_->lastError();
    ASSERT_TRUE(net_->nat("natr", "r-wan", kRemoteLan, c.natr)) << net_->lastError();
    auto run = [&](const std::string& role, const std::vector<std::string>& argv) {
        auto r = net_->exec(role, argv, 10s);
        EXPECT_EQ(r.exitCode, 0) << role << ": " << r.err;
        return r.exitCode == 0;
    };
    // Without a NAT inet needs a route back to the LAN.
    const std::string natc = c.natc, natr = c.natr;
    if (natc == "open" || natc == "fw") {
        ASSERT_TRUE(run("inet", {"ip", "route", "add", "198.18.1.0/24", "via", kClientWan}));
    }
    if (natr == "open" || natr == "fw") {
        ASSERT_TRUE(run("inet", {"ip", "route", "add", "198.19.1.0/24", "via", kRemoteWan}));
    }
    // The remote registers the address its own STUN answer would show: natr
    // keeps port 5000 (a symmetric natr picks a new port per peer anyway).
    std::string remotePublic = std::string(kRemoteWan) + ":5000";
    if (natr == "open") remotePublic = std::string(kRemoteLan) + ":5000";
    if (c.extra == Extra::TwoClientAddresses) {
        ASSERT_TRUE(run("natc", {"ip", "addr", "add", "198.51.100.3/24", "dev", "c-wan"}));
        ASSERT_TRUE(run("natc", {"nft", "insert rule ip lab_nat c_post oifname \"c-wan\" ip daddr 203.0.113.102 snat to "
                                        "198.51.100.3"}));
    }
    if (c.extra == Extra::NearSequentialRemote) {
        ASSERT_TRUE(run("natr", {"nft", "insert rule ip lab_nat c_post ip daddr 203.0.113.100 udp sport 5000 snat to "
                                        "192.0.2.2:40001"}));
        ASSERT_TRUE(run("natr", {"nft", "insert rule ip lab_nat c_post ip daddr 198.51.100.2 udp sport 5000 snat to "
                                        "192.0.2.2:40002"}));
        remotePublic = std::string(kRemoteWan) + ":40001";  // what its STUN answer would say
    }

    TestCa ca;
    auto [crt, key] = ca.issue({}, {kCloudIp}).writeFiles(dir_.path(), "cloud");
    fs::path caFile = ca.writeCert(dir_.path() / "ca.crt");

    std::vector<std::string> stunArgs = {"--addr", "203.0.113.100", "--addr", "203.0.113.101"};
    if (c.extra == Extra::TwoClientAddresses) stunArgs.insert(stunArgs.end(), {"--addr", "203.0.113.102"});
    stunArgs.insert(stunArgs.end(), {"--port", "3478", "--alt-port", "3479", "--feedback-port", "8089", "--ready",
                                     (dir_.path() / "stun.ready").string(), "--log",
                                     (dir_.path() / "stun.log").string(), "--lifetime", "90"});
    stun_.start("stun_server.py", stunArgs, 100, net_->wrap("inet", {}));
    cloud_.start("cloud_control.py",
                 {"--listen", std::string(kCloudIp) + ":443", "--side", std::string(kCloudIp) + ":0", "--cert",
                  crt.string(), "--key", key.string(), "--lifetime", "90"},
                 100, net_->wrap("inet", {}));
    int side = cloud_.port("side ");
    ASSERT_GT(side, 0) << cloud_.errors();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_.path() / "stun.ready"); }, 10s)) << stun_.errors();
    device_.start("remote_device.py",
                  {"--register", std::string(kCloudIp) + ":" + std::to_string(side), "--bind",
                   std::string(kRemoteLan) + ":5000", "--public", remotePublic, "--nat-type",
                   std::to_string(c.remoteNat), "--interval", "0.2", "--lifetime", "60"},
                  70, net_->wrap("remote", {}));
    ASSERT_GT(device_.port("listen "), 0) << device_.errors();
    ASSERT_TRUE(cloud_.waitFor("device ")) << "the remote device never registered: " << device_.errors();

    fs::create_directories(dir_.path() / "agent");
    std::vector<std::string> driverArgv = net_->wrap(
        "client", {"timeout", "-s", "TERM", "90", "env", "QUON_DRIVER_EXTRA_CA=" + caFile.string(),
                   std::string(QUON_BINARY_DIR) + "/tests/peerlink_driver", agent_test_build::program().string(),
                   (dir_.path() / "agent").string(), "pollIntervalMs=100", "punchTimeoutMs=3000",
                   "sessionLimitMs=" + std::to_string(c.sessionLimitMs)});
    // Without input the driver stops its agent and ends.
    ASSERT_TRUE(driver_.start(driverArgv, dir_.path(), "driver", 10s));
    auto ready = driver_.line(0, 30s);
    ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos)
        << ready.value_or("(nothing)") << readWholeFile(driver_.errPath());

    json request = {{"clientId", "client-id-7f3a9c2e11"}, {"deviceType", "pc"},
                    {"encryptInfo", "encrypt-info-" + std::string(c.name)}, {"stunUrl", "203.0.113.100:3478"},
                    {"iceCloudUrl", std::string(kCloudIp) + ":443"}};
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver_.send("/topic/p2p/vpn/connect " + request.dump()));
    auto line = driver_.line(1, std::chrono::milliseconds(c.sessionLimitMs) + 20s);
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_TRUE(line) << "no answer";
    json answer = json::parse(*line, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("errorCode")) << *line;
    const json tracking = answer.value("eventTracking", json::object());
    const json punch = answer.value("punchResult", json());
    std::ostringstream outcome;
    outcome << "errorCode " << answer["errorCode"] << ", appNATType " << tracking.value("appNATType", -1)
            << ", punchType " << tracking.value("punchType", -1) << ", ipNum " << tracking.value("ipNum", -1)
            << ", stage " << tracking.value("stage", -1) << ", devNATType " << tracking.value("devNATType", json());
    if (punch.is_object())
        outcome << ", listenPort " << punch.value("listenPort", -1) << ", endpoint "
                << punch.value("endPointAddress", std::string()) << ":" << punch.value("endPointPort", -1);
    std::cout << "[ OUTCOME  ] " << c.name << ": " << outcome.str() << " (" << tookMs.count() << " ms)" << std::endl;
    // A symmetric NAT may by chance pick a port the other side opened.
    if (c.randomPorts && answer["errorCode"] == 0 && c.errorCode != 0)
        GTEST_SKIP() << "random ports met, not counted: " << outcome.str();

    EXPECT_EQ(answer["errorCode"], c.errorCode) << outcome.str();
    ASSERT_TRUE(tracking.is_object()) << *line;
    EXPECT_EQ(tracking.value("appNATType", -1), c.appNatType) << outcome.str();
    EXPECT_EQ(tracking.value("punchType", -1), c.punchType) << outcome.str();
    EXPECT_EQ(tracking.value("ipNum", -1), c.ipNum) << outcome.str();
    // Where it ended: discovery (1), punching (3) or punched (4).
    EXPECT_EQ(tracking.value("stage", -1), c.errorCode == 0 ? 4 : c.errorCode == -2028 ? 3 : 1) << outcome.str();
    if (c.errorCode == 0 || c.errorCode == -2028) {
        // The remote's registration reached the client through the cloud.
        EXPECT_EQ(tracking.value("devNATType", json()), json::array({c.remoteNat})) << outcome.str();
    }
    if (c.errorCode != 0) {
        EXPECT_FALSE(punch.is_object()) << outcome.str();
        return;
    }
    ASSERT_TRUE(punch.is_object()) << outcome.str();
    const std::string host = punch.value("endPointAddress", std::string());
    const int port = punch.value("endPointPort", 0);
    const int listenPort = punch.value("listenPort", -1);
    ASSERT_GT(listenPort, 0) << outcome.str();  // a real socket for the tunnel, open paths included
    if (natc == "open") {
        // The stand-in takes an open client's address at once and sends it
        // nothing: the client ends at its open wait on the address the remote
        // registered (the remote's tunnel would come to it). No hole to echo through.
        EXPECT_EQ(host + ":" + std::to_string(port), remotePublic) << outcome.str();
        EXPECT_TRUE(device_.waitFor("open-peer ")) << device_.errors();
        EXPECT_EQ(device_.count("requests sent"), 0) << outcome.str();
        return;
    }
    EXPECT_EQ(host, natr == "open" ? kRemoteLan : kRemoteWan) << outcome.str();
    if (c.extra == Extra::NearSequentialRemote) {
        EXPECT_EQ(port, 40002) << outcome.str();
    }
    EXPECT_TRUE(echoes(listenPort, host, port)) << "no echo through the hole; " << outcome.str();
}

std::vector<Cell> cells() {
    std::vector<Cell> all = matrix();
    // Client without a NAT, and behind a firewall, against a port-restricted remote.
    all.push_back(Cell{"open_prc", "open", "prc", 6, 0, 0, 1, 1});
    all.push_back(Cell{"fw_prc", "fw", "prc", 6, 0, 10, 1, 1});
    // No STUN answer: the session runs into its (short) limit while still in
    // discovery, before it records a NAT type or picks a punch.
    Cell blocked{"blocked_prc", "blocked", "prc", 6, -1000002, 0, 0, 0};
    blocked.sessionLimitMs = 4000;
    all.push_back(blocked);
    // Two public addresses of the client: punch type 2.
    all.push_back(Cell{"type2_prc2_prc", "prc", "prc", 6, 0, 6, 2, 2, Extra::TwoClientAddresses});
    // A symmetric remote whose mapping moves by one port per destination: the sweep finds it.
    all.push_back(Cell{"nat8peer_prc_nearseq", "prc", "prc", 8, 0, 6, 1, 1, Extra::NearSequentialRemote});
    // A remote without a NAT: still punched, so its answers come back through the hole.
    all.push_back(Cell{"openpeer_prc_open", "prc", "open", 0, 0, 6, 1, 1});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cells, NatMatrix, ::testing::ValuesIn(cells()),
                         [](const auto& info) { return info.param.name; });

// Detection of the client's NAT against STUN servers made by others, in inet
// on 203.0.113.100 / .101 x 3478 / 3479 as the stand-in.
struct InteropCase {
    std::string name;
    std::string server;  // "coturn" or "stund"
    std::string natc;
    int natType;  // STUN_get_nat_type's answer
};

void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class NatMatrixInterop : public LabTest<InteropCase> {
protected:
    void TearDown() override {
        server_.stop();
        dropLab();
    }

    // True once every address x port of the server is bound in inet.
    bool serverListens() {
        return waitUntil(
            [&] {
                auto r = net_->exec("inet", {"ss", "-Hlun"}, 5s);
                for (const char* a : {"203.0.113.100:3478", "203.0.113.100:3479", "203.0.113.101:3478",
                                      "203.0.113.101:3479"})
                    if (r.out.find(a) == std::string::npos) return false;
                return true;
            },
            15s);
    }

    Piped server_;
};

TEST_P(NatMatrixInterop, DetectsTheNat) {
    const InteropCase& c = GetParam();
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    const std::string program = c.server == "coturn" ? "turnserver" : "stund";
    if (!lab::runs({"sh", "-c", "command -v " + program}))
        GTEST_SKIP() << "interop test: " << program << " is not installed (scripts/packages.d/stun-interop.txt)";
    ASSERT_TRUE(makeLab()) << (guard_->armed() ? net_->lastError() : "cannot start the clean-up guard (setsid)");
    ASSERT_TRUE(net_->nat("natc", "c-wan", "198.18.1.20", c.natc)) << net_->lastError();
    std::vector<std::string> argv = {"timeout", "-s", "TERM", "60"};
    if (c.server == "coturn") {
        // Two listening addresses switch on the tests that change address and port.
        argv.insert(argv.end(), {"turnserver", "-n", "-S", "-L", "203.0.113.100", "-L", "203.0.113.101", "-p", "3478",
                                 "--alt-listening-port", "3479", "--no-tls", "--no-dtls", "--no-cli", "--simple-log",
                                 "-l", (dir_.path() / "turn.log").string(), "--db", (dir_.path() / "turndb").string(), "--pidfile",
                                 (dir_.path() / "turn.pid").string()});
    } else {
        argv.insert(argv.end(), {"stund", "-h", "203.0.113.100", "-a", "203.0.113.101"});
    }
    ASSERT_TRUE(server_.start(net_->wrap("inet", argv), dir_.path(), program));
    ASSERT_TRUE(serverListens()) << readWholeFile(server_.errPath()) << readWholeFile(server_.outPath());

    int natType = -2;
    ASSERT_TRUE(runInNetns(net_->ns("client"), [&] { natType = STUN_get_nat_type("203.0.113.100", 0, nullptr); }));
    EXPECT_EQ(natType, c.natType) << program << " behind " << c.natc;
}

// coturn answers classic requests as the stand-in does; stund adds
// XOR-MAPPED-ADDRESS, which the classic parser refuses: no answer counts.
INSTANTIATE_TEST_SUITE_P(Servers, NatMatrixInterop,
                         ::testing::Values(InteropCase{"coturn_prc", "coturn", "prc", 6},
                                           InteropCase{"coturn_sym", "coturn", "sym", 8},
                                           InteropCase{"coturn_fc", "coturn", "fc", 2},
                                           InteropCase{"stund_prc", "stund", "prc", 12}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
