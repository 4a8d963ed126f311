/*
 * These tests drive WireGuardTunnel over a WireGuardControl whose commands go to a
 * FakeCommandRunner, which records each command line and answers through a scripted function.
 * Connecting writes the tunnel file into the config folder, then runs the helper's install on it.
 * Disconnecting runs the uninstall and then polls `wg show interfaces` and `ip link show` until
 * the interface is gone or a bound is reached; when the helper fails, the service deletes the link
 * and rules itself. LogCapture collects the log lines and levels that the tests check, including
 * that the private key never appears. The tunnel name defaults to Corvalin unless a valid one is
 * injected through the options.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "service/core/log/Logging.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/WireGuardControl.h"
#include "service/vpn/WireGuardTunnel.h"
#include "test_support/FakeCommandRunner.h"
#include "test_support/FakeLatencyProber.h"
#include "test_support/LogCapture.h"
#include "test_support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// These fixed keys let the tests search the log for the private key.
const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
const std::string kWireguard = fakeWireguardProgram();
const std::string kWg = fakeWgProgram();

WireGuardConfig validConfig() {
    WireGuardConfig c;
    c.privateKey = kPriv;
    c.address = "10.8.0.2/32";
    c.publicKey = kPub;
    c.endPointAddress = "192.0.2.2";
    c.endPointPort = 51820;
    c.dnsServer1 = "10.66.0.53";
    return c;
}

// The file the helper gets for a record.
std::string fileOf(const WireGuardConfig& config) {
    // Gives the exact file text the service writes for a record, for comparing with what is on
    // disk.
    return platform::wireguard::writeTunnelConfig(*tunnelConfigOf(config).config);
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The file is read in binary mode, so the text is compared byte for byte as written.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Index of the first line holding `text`, -1 when none.
int lineIndex(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override { qlog::logger::setLogLevel(qlog::LogLevel::Info); }

    // The helper and `wg` report: uninstall `uninstallCode`; our interface
    // listed for `interfacePolls` polls; the link gone after `linkPolls` polls.
    void tunnelAnswers(int uninstallCode, int interfacePolls, int linkPolls, const std::string& name = "Corvalin") {
        // The answer lambda captures by value, so the counts live behind shared pointers that
        // every copy shares. For example, with interfacePolls 3, the first three `wg show
        // interfaces` calls list the name and the fourth does not.
        auto wgPolls = std::make_shared<int>(0);
        auto ipPolls = std::make_shared<int>(0);
        fake.answer = [=](const std::vector<std::string>& a) {
            std::string cmd = FakeCommandRunner::join(a);
            if (cmd.rfind(kWireguard + " /uninstalltunnelservice", 0) == 0) return FakeCommandRunner::out(uninstallCode, "");
            if (cmd == kWg + " show interfaces")
                return FakeCommandRunner::out(0, (*wgPolls)++ < interfacePolls ? "other0 " + name + "\n" : "other0\n");
            if (cmd == systemProgram("ip") + " link show dev " + name)
                return (*ipPolls)++ < linkPolls ? FakeCommandRunner::out(0, "5: " + name + ": <POINTOPOINT,UP>")
                                                : FakeCommandRunner::out(1, "Device \"" + name + "\" does not exist.\n");
            // Any other command succeeds with empty output.
            return FakeCommandRunner::out(0, "");
        };
    }

    int countCommands(const std::string& prefix) {
        return static_cast<int>(std::count_if(fake.commands.begin(), fake.commands.end(),
                                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    TempDir dir;
    testsupport::LogCapture log{testsupport::LogCapture::Install::Yes};
    FakeCommandRunner fake{dir.path() / "net"};
    const std::filesystem::path wireGuardConfigDir = dir.path() / "Config" / "wireguard";
    // fake is declared before control, and control before tunnel, so each is built after the
    // member it uses.
    WireGuardControl control{{kWireguard, kWg, wireGuardConfigDir}, fake.options()};
    WireGuardTunnel tunnel{control};
};

}  // namespace

TEST_F(TunnelTest, ConnectWritesTheFileThenInstallsIt) {
    const auto file = wireGuardConfigDir / "Corvalin.conf";
    std::string atInstall = "<no install>";
    fake.answer = [&](const std::vector<std::string>&) {
        // Because this runs when the install command runs, it captures the file as it exists at
        // that moment, which proves the file is written before the install.
        atInstall = readFile(file);  // what the helper finds when it starts
        return FakeCommandRunner::out(0, "");
    };
    ASSERT_TRUE(tunnel.connectWireGuard(validConfig()));
    // A successful connect runs exactly one command: the install with the file's full path.
    EXPECT_EQ(fake.commands, (std::vector<std::string>{kWireguard + " /installtunnelservice " + file.string()}));
    EXPECT_EQ(atInstall, fileOf(validConfig()));
    // The helper reads back the record the service built.
    auto read = platform::wireguard::parseTunnelConfig(atInstall);
    ASSERT_TRUE(read.config) << read.error;
    EXPECT_TRUE(*read.config == *tunnelConfigOf(validConfig()).config);

    const auto lines = log.lines();
    int connecting = lineIndex(lines, "[VPN] Connecting WireGuard VPN: Corvalin, config: {");
    int connected = lineIndex(lines, "[VPN] WireGuard VPN connected successfully: Corvalin");
    ASSERT_GE(connecting, 0);
    EXPECT_GT(connected, connecting);
    // The record is logged whole, but never its private key.
    const std::string line = lines[static_cast<size_t>(connecting)];
    EXPECT_EQ(line.find(kPriv), std::string::npos) << line;
    for (const char* key : {"\"privateKey\":\"***\"", "\"address\":\"10.8.0.2/32\"", "\"listenPort\":0", "\"publicKey\":\"" ,
                            "\"keepAlive\":0", "\"endPointAddress\":\"192.0.2.2\"", "\"endPointPort\":51820",
                            "\"allowedIPs\":\"0.0.0.0/0\"", "\"outboundMode\":\"global\"", "\"dnsServer1\":\"10.66.0.53\"",
                            "\"dnsServer2\":\"\""})
        EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
}

TEST_F(TunnelTest, ConnectFailuresGiveFalseWithTheirLine) {
    // The folder cannot be made: a file stands in its place. Nothing is installed.
    WireGuardControl blockedControl({kWireguard, kWg, dir.path() / "blocked" / "wireguard"}, fake.options());
    WireGuardTunnel blocked(blockedControl);
    std::ofstream(dir.path() / "blocked") << "x";
    fake.answer = [](const auto&) { return FakeCommandRunner::out(0, ""); };
    EXPECT_FALSE(blocked.connectWireGuard(validConfig()));
    EXPECT_TRUE(log.contains("[VPN] Failed to create WireGuard config file: Corvalin"));
    EXPECT_TRUE(fake.commands.empty());

    // The helper fails: the file stays for the next attempt.
    fake.answer = [](const auto&) { return FakeCommandRunner::out(1, "Unable to create tunnel"); };
    EXPECT_FALSE(tunnel.connectWireGuard(validConfig()));
    EXPECT_TRUE(log.contains("[VPN] Failed to install WireGuard tunnel service: Corvalin"));
    EXPECT_FALSE(log.contains("connected successfully"));
    const auto file = wireGuardConfigDir / "Corvalin.conf";
    ASSERT_TRUE(std::filesystem::exists(file));

    // A refused record leaves the earlier file as it was, installs nothing and
    // logs no key.
    const std::string before = readFile(file);
    fake.commands.clear();
    WireGuardConfig bad = validConfig();
    // The newline in address is caught before anything is written, so the earlier file stays byte
    // for byte the same.
    bad.address = "10.8.0.2/32\nPostUp = id";
    EXPECT_FALSE(tunnel.connectWireGuard(bad));
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(fake.commands.empty());
    EXPECT_TRUE(log.has("[VPN] Refused WireGuard configuration: address holds a control character",
                        qlog::LogLevel::Error)) << log.all();
    // Not even the first eight characters of the private key reach the log.
    EXPECT_FALSE(log.contains(kPriv.substr(0, 8)));
}

// A tunnel whose DNS servers the helper could not apply is up all the same;
// the caller learns why, and the log says it at warning level.
TEST_F(TunnelTest, ATunnelWithoutItsDnsServersIsUpAndTheReasonIsGivenAndLoggedAsAWarning) {
    const std::string reason = "neither resolvectl (systemd-resolved) nor resolvconf is installed";
    struct Case {
        int exitCode;
        std::string output;
        bool connected;
        std::string warning;
    };
    // The helper's exit status tells the outcome; its last line the reason.
    const std::vector<Case> cases = {
        {3, "interface Corvalin created (wireguard-go)\r\ntunnel Corvalin is up\r\nDNS not applied: " + reason + "\r\n",
         true, "DNS not applied: " + reason},
        {3, "tunnel Corvalin is up\nDNS not applied: " + reason, true, "DNS not applied: " + reason},
        {3, "", true, "DNS not applied: the tunnel program gave no reason"},
        {0, "DNS set with resolvconf\ntunnel Corvalin is up\n", true, ""},
        {0, "tunnel Corvalin is up\n", true, ""},
        // A line that only looks like the outcome is no outcome.
        {0, "DNS not applied: " + reason + "\ntunnel Corvalin is up\n", true, ""},
        {1, "DNS not applied: " + reason + "\ncommand failed: ip link set up dev Corvalin\n", false, ""},
        {2, "usage: wireguard\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        log.clear();
        fake.answer = [&](const auto&) { return FakeCommandRunner::out(c.exitCode, c.output); };
        // Starting from "left over" shows that the out parameter is overwritten in every case,
        // with "" when there is no warning.
        std::string warning = "left over";
        EXPECT_EQ(tunnel.connectWireGuard(validConfig(), &warning), c.connected);
        EXPECT_EQ(warning, c.warning);
        // When there is no warning, the line is built with the reason only so its absence can be
        // checked.
        const std::string line = "[VPN] The site's DNS servers were not applied to Corvalin: " +
                                 (c.warning.empty() ? reason : c.warning.substr(std::string("DNS not applied: ").size()));
        if (c.warning.empty()) {
            EXPECT_FALSE(log.contains(line));
        } else {
            EXPECT_TRUE(log.has(line, qlog::LogLevel::Warning)) << log.all();
            EXPECT_EQ(log.count(line), 1u);
        }
    }
}

TEST_F(TunnelTest, TwoConnectsOverwriteTheFileAndInstallTwice) {
    fake.answer = [](const auto&) { return FakeCommandRunner::out(0, ""); };
    WireGuardConfig second = validConfig();
    second.endPointPort = 40000;
    second.keepAlive = 25;
    ASSERT_TRUE(tunnel.connectWireGuard(validConfig()));
    ASSERT_TRUE(tunnel.connectWireGuard(second));
    // Each connect installs once, and the second file completely replaces the first.
    EXPECT_EQ(countCommands(kWireguard + " /installtunnelservice"), 2);
    EXPECT_EQ(fake.commands.size(), 2u);
    EXPECT_EQ(readFile(wireGuardConfigDir / "Corvalin.conf"), fileOf(second));
}

TEST_F(TunnelTest, DisconnectStepsAndTheirOutcomes) {
    struct Case {
        const char* what;
        int uninstallCode, interfacePolls, linkPolls;
        bool result;
        const char* line;
        int wgPolls, ipPolls;  // -1: at least 50 (ran to the bound)
    } cases[] = {
        {"nothing installed", 0, 0, 0, true,
         "[VPN] WireGuard VPN disconnected and service deleted successfully: Corvalin", 1, 1},
        {"goes down after a while", 0, 3, 2, true,
         "[VPN] WireGuard VPN disconnected and service deleted successfully: Corvalin", 4, 3},
        // What counts in the end is whether the interface is still there.
        {"uninstall fails, interface gone", 1, 0, 0, true, "[VPN] WireGuard interface is gone all the same: Corvalin",
         0, 1},
        {"uninstall fails, interface stays", 1, 0, 1000, false,
         "[VPN] Failed to uninstall WireGuard tunnel service: Corvalin", 0, 1},
        {"wg lists it past the bound, interface gone", 0, 1000, 0, true,
         "[VPN] Wait for interface down failed: Corvalin", -1, 1},
        {"service stays past the bound", 0, 0, 1000, false,
         "[VPN] WireGuard service was not fully deleted in time: Corvalin", 1, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fake.commands.clear();
        log.clear();
        // Each case installs a fresh answer with its own counters starting at zero.
        tunnelAnswers(k.uninstallCode, k.interfacePolls, k.linkPolls);
        EXPECT_EQ(tunnel.disconnectWireGuard(), k.result);
        EXPECT_TRUE(log.contains("[VPN] Disconnecting WireGuard VPN: Corvalin"));
        EXPECT_TRUE(log.contains(k.line));
        EXPECT_EQ(countCommands(kWireguard + " /uninstalltunnelservice Corvalin"), 1);
        int wg = countCommands(kWg + " show interfaces"), ip = countCommands(systemProgram("ip") + " link show dev Corvalin");
        // For example, "goes down after a while" gives 4 wg polls (three that list the name and
        // one that does not) and 3 ip polls (two up, then gone).
        if (k.wgPolls < 0) EXPECT_GE(wg, 50); else EXPECT_EQ(wg, k.wgPolls);
        if (k.ipPolls < 0) EXPECT_GE(ip, 50); else EXPECT_EQ(ip, k.ipPolls);
    }
}

// The tunnel program fails: the service removes the tunnel as the program
// would (its interface, then the full-tunnel rules), from its own process.
TEST_F(TunnelTest, AFailingProgramLeavesTheRemovalToTheService) {
    const std::string ip = systemProgram("ip");
    auto deleted = std::make_shared<bool>(false);
    // Here the uninstall fails, the link shows as a wireguard device until it is deleted, rule
    // deletions answer "No such file", and any command not scripted fails.
    fake.answer = [=](const std::vector<std::string>& a) {
        const std::string cmd = FakeCommandRunner::join(a);
        if (cmd.rfind(kWireguard + " /uninstalltunnelservice", 0) == 0) return FakeCommandRunner::out(1, "refused\n");
        if (cmd == ip + " -d link show dev Corvalin")
            return *deleted ? FakeCommandRunner::out(1, "Device \"Corvalin\" does not exist.\n")
                            : FakeCommandRunner::out(0, "5: Corvalin: <POINTOPOINT,UP>\n    wireguard \n");
        if (cmd == ip + " link del dev Corvalin") {
            *deleted = true;
            return FakeCommandRunner::out(0, "");
        }
        if (cmd == ip + " link show dev Corvalin")
            return *deleted ? FakeCommandRunner::out(1, "Device \"Corvalin\" does not exist.\n")
                            : FakeCommandRunner::out(0, "5: Corvalin: <POINTOPOINT,UP>\n");
        // The rules are already absent, yet the disconnect still succeeds, so this error does not
        // count as a failure.
        if (cmd.rfind(ip + " -4 rule del", 0) == 0 || cmd.rfind(ip + " -6 rule del", 0) == 0)
            return FakeCommandRunner::out(2, "RTNETLINK answers: No such file or directory\n");
        if (cmd == kWg + " show interfaces") return FakeCommandRunner::out(0, "other0\n");
        return FakeCommandRunner::out(1, "");
    };
    EXPECT_TRUE(tunnel.disconnectWireGuard()) << log.all();
    EXPECT_TRUE(log.contains("[VPN] Removing WireGuard tunnel Corvalin without the tunnel program"));
    EXPECT_EQ(countCommands(ip + " link del dev Corvalin"), 1);
    EXPECT_GE(countCommands(ip + " -4 rule del not fwmark 51820 table 51820"), 1);
    EXPECT_TRUE(log.contains("[VPN] WireGuard VPN disconnected and service deleted successfully: Corvalin"));
}

TEST_F(TunnelTest, InjectedTunnelNameReachesEveryCommand) {
    WireGuardControlOptions options = fake.options();
    options.tunnelName = "q7-wgc";
    WireGuardControl control({kWireguard, kWg, wireGuardConfigDir}, options);
    WireGuardTunnel tunnel(control);
    EXPECT_EQ(control.wireGuardTunnelName(), "q7-wgc");

    fake.answer = [](const auto&) { return FakeCommandRunner::out(0, ""); };
    ASSERT_TRUE(tunnel.connectWireGuard(validConfig()));
    EXPECT_TRUE(std::filesystem::exists(wireGuardConfigDir / "q7-wgc.conf"));
    EXPECT_FALSE(std::filesystem::exists(wireGuardConfigDir / "Corvalin.conf"));

    // The name is listed once and the link shown once, which gives the two wg polls and two ip
    // polls in the command list below.
    tunnelAnswers(0, 1, 1, "q7-wgc");
    ASSERT_TRUE(tunnel.disconnectWireGuard());

    // Folders under the runner's net directory are what listTunnelAdapters finds. Only the
    // configured name is reported, and removeResidualAdapters uninstalls it.
    for (const char* n : {"lo", "Corvalin", "q7-wgc"}) std::filesystem::create_directories(dir.path() / "net" / n);
    EXPECT_EQ(control.listTunnelAdapters(), std::vector<std::string>{"q7-wgc"});
    control.removeResidualAdapters();

    // The monitor reads the counters of the same tunnel.
    auto prober = std::make_shared<FakeLatencyProber>();
    WebsocketContext hub;
    VpnSpeedMonitorService monitor(control, hub, {[this] { return fake.now(); }, 45s, prober, false});
    monitor.startMonitoring("vpn1", "10.66.0.53");
    monitor.monitorTick();

    // The last two commands are the monitor's counter reads for the injected name.
    EXPECT_EQ(fake.commands, (std::vector<std::string>{
                                 kWireguard + " /installtunnelservice " + (wireGuardConfigDir / "q7-wgc.conf").string(),
                                 kWireguard + " /uninstalltunnelservice q7-wgc",
                                 kWg + " show interfaces",
                                 kWg + " show interfaces",
                                 systemProgram("ip") + " link show dev q7-wgc",
                                 systemProgram("ip") + " link show dev q7-wgc",
                                 kWireguard + " /uninstalltunnelservice q7-wgc",
                                 kWg + " show q7-wgc transfer",
                                 kWg + " show q7-wgc transfer",
                             }));
    EXPECT_TRUE(log.contains("[VPN] WireGuard VPN disconnected and service deleted successfully: q7-wgc"));

    // A name that is no interface name is not used, and said so once.
    for (const char* bad : {"../etc/x", "a-name-longer-than-15", "two words"}) {
        log.clear();
        options.tunnelName = bad;
        WireGuardControl refused({kWireguard, kWg, wireGuardConfigDir}, options);
        EXPECT_EQ(refused.wireGuardTunnelName(), "Corvalin") << bad;
        EXPECT_EQ(refused.wireGuardTunnelName(), "Corvalin") << bad;
        EXPECT_EQ(log.count("wireguard.tunnelName is no interface name"), 1u) << bad;
    }
}
