// The tunnel's DNS on a machine whose resolver NetworkManager manages, as on a
// stock desktop: the real NetworkManager in a private mount and network
// namespace of the test (testbed/lab/nm.sh: its own system bus, /etc changes
// on tmpfs), with a LAN profile carrying the machine's own DNS. The program
// folder's wireGuard/wireguard brings tunnels up and down in there.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peeragent/lab/LabHarness.h"
#include "platform/Process.h"
#include "test_support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPeer = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Returns the first unmet need as the reason to skip, or nullopt: root for namespaces and mounts,
// each listed program found through the shell's command -v, and a readable and writable
// /dev/net/tun.
std::optional<std::string> skipReason() {
    if (geteuid() != 0) return "needs root (namespaces, mounts)";
    for (const char* program : {"NetworkManager", "nmcli", "dbus-daemon", "unshare", "nsenter", "wireguard-go"})
        if (!lab::runs({"sh", "-c", std::string("command -v ") + program}))
            return std::string(program) + " is not installed (scripts/packages.d/network-manager.txt)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
    return std::nullopt;
}

// Lines of a resolv.conf that name servers or search domains, in order.
std::vector<std::string> resolverLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Only lines starting exactly with "nameserver " or "search " count, so comments and options
    // lines are ignored and the written order is kept for comparison.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("nameserver ", 0) == 0 || line.rfind("search ", 0) == 0) lines.push_back(line);
    return lines;
}

// Each test starts nm.sh under unshare in fresh mount and network namespaces with private
// propagation, waits for it to report "ready", and keeps the pid of that holder so later commands
// can join its namespaces through nsenter.
class TunnelNetworkManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = skipReason()) GTEST_SKIP() << "lab test: " << *why;
        fs::create_directories(dir_.path() / "mnt");
        ASSERT_TRUE(holder_.start({"unshare", "-m", "-n", "--propagation", "private", "--",
                                   std::string(QUON_SOURCE_DIR) + "/testbed/lab/nm.sh", dir_.path().string()},
                                  dir_.path(), "nm", 15s));
        // Waits up to 60 s for a line from the script; anything but "ready" fails SetUp and shows
        // the script's error output and NetworkManager's log.
        auto ready = holder_.line(0, 60s);
        ASSERT_TRUE(ready && *ready == "ready") << readWholeFile(holder_.errPath()) << readWholeFile(dir_.path() / "nm.log");
        pid_ = holder_.pid();
        ASSERT_GT(pid_, 0);
    }

    void TearDown() override {
        // The log is printed before stop(), while the holder still runs, so a failure can be read
        // against what NetworkManager did.
        if (HasFailure()) std::cerr << "NetworkManager's log:\n" << readWholeFile(dir_.path() / "nm.log") << std::endl;
        holder_.stop();
    }

    // Joins the holder's mount and network namespaces, so /etc/resolv.conf, ip and nmcli see the
    // lab's state rather than the machine's.
    platform::RunResult inside(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"nsenter", "-t", std::to_string(pid_), "-m", "-n", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return platform::runProcess(full, 60s);
    }

    std::string resolvConf() { return inside({"cat", "/etc/resolv.conf"}).out; }

    // Writes a config with a fixed address, one DNS server, one search domain and MTU 1380; only
    // AllowedIPs varies, which makes the tunnel split or full.
    std::string writeConfig(const std::string& name, const std::string& allowed) {
        fs::path conf = dir_.path() / "config";
        fs::create_directories(conf);
        std::string path = (conf / (name + ".conf")).string();
        std::ofstream(path) << "[Interface]\nPrivateKey = " << kKey
                            << "\nAddress = 198.18.200.1/24\nDNS = 198.18.200.53, site.test\nMTU = 1380\n\n[Peer]\nPublicKey = "
                            << kPeer << "\nEndpoint = 192.0.2.99:5000\nAllowedIPs = " << allowed << "\n";
        return path;
    }

    TempDir dir_;
    nat_lab::Piped holder_;
    int pid_ = -1;  // the namespace's holder: the shell unshare became
};

TEST_F(TunnelNetworkManager, SiteDnsWhileConnectedGoneAfterDisconnectAndACrashMachineDnsKept) {
    // Read before anything runs and compared after the last case, to show all changes stayed
    // inside the namespace.
    const std::string hostResolvConf = readWholeFile("/etc/resolv.conf");
    const std::string helper = std::string(QUON_RUN_DIR) + "/wireGuard/wireguard";
    const std::string name = lab::defaultPrefix() + "nm";
    // The LAN profile's resolver lines, expected before the first case and again after each
    // uninstall.
    const std::vector<std::string> machine = {"search machine.test", "nameserver 192.0.2.53"};
    ASSERT_EQ(resolverLines(resolvConf()), machine) << resolvConf();

    struct Case {
        const char* what;
        std::string allowed;
        std::vector<std::string> during;
        bool crash;  // the interface vanishes before the uninstall, as when wireguard-go dies
    } cases[] = {
        {"split tunnel: the site's server first, the machine's kept", "10.77.0.0/16",
         {"search site.test machine.test", "nameserver 198.18.200.53", "nameserver 192.0.2.53"}, false},
        {"full tunnel: the site's server alone while connected", "0.0.0.0/0",
         {"search site.test", "nameserver 198.18.200.53"}, false},
        {"after a crash the next start removes it", "10.77.0.0/16",
         {"search site.test machine.test", "nameserver 198.18.200.53", "nameserver 192.0.2.53"}, true},
    };
    // The same interface name is reused in every case, so each case also shows the previous
    // uninstall left nothing behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto up = inside({helper, "/installtunnelservice", writeConfig(name, c.allowed)});
        ASSERT_EQ(up.exitCode, 0) << up.out << up.err;
        EXPECT_NE(up.out.find("DNS set with NetworkManager"), std::string::npos) << up.out;
        EXPECT_EQ(resolverLines(resolvConf()), c.during) << resolvConf();
        // The device's routes and MTU outlive NetworkManager taking the device over.
        EXPECT_NE(inside({"ip", "link", "show", "dev", name}).out.find("mtu 1380 "), std::string::npos);
        // A full tunnel's default route is looked for in table 51820, a split tunnel's range as
        // its own route in the main table.
        std::string route = c.allowed == "0.0.0.0/0" ? inside({"ip", "route", "show", "table", "51820"}).out
                                                     : inside({"ip", "route", "show", c.allowed}).out;
        EXPECT_NE(route.find("dev " + name), std::string::npos) << route;
        if (c.crash) {
            // Deleting the link before uninstall stands in for a crashed wireguard-go; the
            // uninstall must still succeed and bring back the machine's lines.
            ASSERT_EQ(inside({"ip", "link", "del", "dev", name}).exitCode, 0);
        }
        auto down = inside({helper, "/uninstalltunnelservice", name});
        ASSERT_EQ(down.exitCode, 0) << down.out << down.err;
        EXPECT_EQ(resolverLines(resolvConf()), machine) << resolvConf();
        // No profile whose name contains "quon-dns-" may remain in NetworkManager after the
        // uninstall.
        auto profiles = inside({"nmcli", "-t", "-f", "NAME", "connection", "show"});
        EXPECT_EQ(profiles.out.find("quon-dns-"), std::string::npos) << profiles.out;
    }
    EXPECT_EQ(readWholeFile("/etc/resolv.conf"), hostResolvConf) << "the machine's own resolver was touched";
}

}  // namespace
