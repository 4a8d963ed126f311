// The VPN list and the machine agree after every answer of the connect,
// disconnect, delete and mode routes and after the monitor's reconnection, as
// root on the lab: the service's VPN parts (connection manager, pipeline,
// tunnel control with the build's wireGuard/wireguard and its trust checks,
// monitor) run in the client namespace behind a port-restricted NAT; two sites
// are wireguard-go interfaces in the remote namespace behind a full-cone NAT.
// Only the agent is the test's: it answers with the site's configuration, or
// as a stopped agent (no answer after a wait) or a killed one (no answer) does.
//
// Faults come between the requests: the agent stopped or killed, the tunnel
// program refused (its folder made group-writable), the tunnel's interface
// removed from outside (then the monitor's reconnection runs), a site gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/VpnInfo.h"
#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"
#include "service/core/util/OperationResponse.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/VpnController.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/Lab.h"
#include "test_support/LogCapture.h"
#include "test_support/NetnsThread.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestCert.h"
#include "test_support/VpnTestParts.h"
#include "test_support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "TunnelAgreementSessionToken01234";
constexpr const char* kRemoteWan = "192.0.2.2";
constexpr int kPunchTimeout = -1000002;  // the agent's code for a punch that ran out of time

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

bool ok(const platform::RunResult& r) { return r.started && !r.timedOut && r.exitCode == 0; }

// One site: a wireguard-go interface in remote with its own addresses and port.
struct Site {
    std::string vpnId, encryptInfo, remoteIf;
    int port = 0;
    std::string net;  // "10.61.0": remote .1, client .2
    std::string remoteKey, remotePub, clientKey, clientPub;
    bool gone = false;
};

// The agent as the manager asks it: the site's configuration, or no answer.
class LabAgent : public PeerAgentRequests {
public:
    enum class State { Running, Stopped, Killed };

    void set(State s) { state_ = s; }
    void setSites(std::vector<Site>* sites) { sites_ = sites; }

    std::optional<PeerConnectResult> requestVpnConnect(const std::string&, const std::string& encryptInfo,
                                                       const std::string&, const std::string&) override {
        ++requests;
        if (state_ == State::Killed) return std::nullopt;
        if (state_ == State::Stopped) {
            // A stopped agent never answers: the service's wait runs out.
            std::this_thread::sleep_for(300ms);
            return std::nullopt;
        }
        for (const Site& site : *sites_)
            if (site.encryptInfo == encryptInfo) return answerFor(site);
        return std::nullopt;
    }
    PendingDisconnect sendVpnDisconnect(const std::string&) override { return {}; }
    bool awaitVpnDisconnect(PendingDisconnect&) override { return state_ == State::Running; }

    std::atomic<int> requests{0};

private:
    static PeerConnectResult answerFor(const Site& site) {
        PeerConnectResult result;
        if (site.gone) {
            result.errorCode = kPunchTimeout;
            result.msg = "punch timeout";
            return result;
        }
        const json config = {
            {"deviceName", site.vpnId},
            {"p2pInfo", {{"ipList", json::array({{{"priIp", site.net + ".1"}}})}, {"sessionId", "S-" + site.vpnId}}},
            {"wgConfig",
             {{"wgInterface",
               {{"address", site.net + ".2/32"}, {"privateKey", site.clientKey}, {"dnsServer1", site.net + ".1"}}},
              {"wgPeer", json::array({{{"allowedIpList", json::array({site.net + ".0/24"})},
                                       {"publicKey", site.remotePub},
                                       {"keepAlive", 1}}})}}}};
        result.vpnInfo = readVpnInfo(config);
        result.vpnInfo->endPointAddress = kRemoteWan;
        result.vpnInfo->endPointPort = site.port;
        return result;
    }

    std::atomic<State> state_{State::Running};
    std::vector<Site>* sites_ = nullptr;
};

// What the machine shows of the service's tunnel in client.
struct Machine {
    bool link = false;         // the interface exists
    bool siteRoute[2] = {};    // a route to the site's network over it
    bool fullTunnel = false;   // table 51820's default route over it
    bool rules = false;        // a rule of the full tunnel
    bool anyRoute = false;     // any route over it, any table
};

class TunnelAgreement : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
        signal(SIGPIPE, SIG_IGN);
        qlog::logger::setHandler(&log_);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        ASSERT_TRUE(net_.up()) << net_.lastError();
        ASSERT_TRUE(net_.nat("natc", "c-wan", "198.18.1.20", "prc")) << net_.lastError();
        ASSERT_TRUE(net_.nat("natr", "r-wan", "198.19.1.20", "fc")) << net_.lastError();
        tunnel_ = net_.prefix() + "wgc";
        sites_ = {makeSite("vpn-a", "ENC-A", "ra", 5001, "10.61.0"), makeSite("vpn-b", "ENC-B", "rb", 5002, "10.62.0")};
        for (auto& site : sites_) ASSERT_TRUE(startSite(site)) << site.remoteIf;
        agent_.setSites(&sites_);

        // The build's tunnel programs in a program folder of the test's own.
        const fs::path program = dir_.path() / "program";
        fs::create_directories(program);
        fs::copy(fs::path(QUON_RUN_DIR) / "wireGuard", program / "wireGuard",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_NO_FATAL_FAILURE(buildParts());
        ASSERT_NO_FATAL_FAILURE(startRoutes());
    }

    void TearDown() override {
        app_.stop();
        if (running_.valid()) running_.wait();
        if (parts_) parts_->analytics.settings().setAllowed(false);
        parts_.reset();
        qlog::logger::setHandler(nullptr);
        net_.exec("client", {"ip", "link", "del", "dev", tunnel_}, 10s);
        for (const auto& site : sites_) net_.exec("remote", {"ip", "link", "del", "dev", site.remoteIf}, 10s);
        net_.down();
    }

    Site makeSite(const std::string& id, const std::string& enc, const std::string& suffix, int port,
                  const std::string& prefix) {
        Site s;
        s.vpnId = id;
        s.encryptInfo = enc;
        s.remoteIf = net_.prefix() + suffix;
        s.port = port;
        s.net = prefix;
        s.remoteKey = genKey();
        s.remotePub = pubKey(s.remoteKey);
        s.clientKey = genKey();
        s.clientPub = pubKey(s.clientKey);
        return s;
    }

    std::string genKey() { return trimmed(platform::runProcess({"wg", "genkey"}, 5s).out); }
    std::string pubKey(const std::string& key) {
        const fs::path file = dir_.path() / "key";
        std::ofstream(file) << key << "\n";
        auto r = platform::runProcess({"/bin/sh", "-c", "wg pubkey < \"$0\"", file.string()}, 5s);
        fs::remove(file);
        return trimmed(r.out);
    }

    // The site's interface in remote, waiting for the client's key.
    bool startSite(Site& site) {
        const fs::path key = dir_.path() / (site.remoteIf + ".key");
        std::ofstream(key) << site.remoteKey << "\n";
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        site.gone = false;
        return ok(net_.exec("remote", {"wireguard-go", site.remoteIf})) &&
               ok(net_.exec("remote", {"wg", "set", site.remoteIf, "private-key", key.string(), "listen-port",
                                       std::to_string(site.port), "peer", site.clientPub, "allowed-ips",
                                       site.net + ".2/32"})) &&
               ok(net_.exec("remote", {"ip", "addr", "add", site.net + ".1/24", "dev", site.remoteIf})) &&
               ok(net_.exec("remote", {"ip", "link", "set", "up", "dev", site.remoteIf}));
    }
    // The site offline: its interface goes and the agent's punch runs out of time.
    void stopSite(Site& site) {
        site.gone = true;
        net_.exec("remote", {"ip", "link", "del", "dev", site.remoteIf}, 10s);
    }

    // The parts in client: the queue's thread, and so every tunnel command, runs there.
    void buildParts() {
        testca::writeFile(dir_.path() / "QuonService.properties",
                          "cloud.production.baseUrl=https://127.0.0.1:1\ncloud.beta.baseUrl=https://127.0.0.1:1\n"
                          "commonData.production.baseUrl=https://127.0.0.1:1\ncommonData.beta.baseUrl=https://127.0.0.1:1\n"
                          "analytics.production.baseUrl=https://127.0.0.1:1\nanalytics.beta.baseUrl=https://127.0.0.1:1\n");
        testsupport::VpnTestOptions o;
        o.folder = dir_.path();
        o.settingsFile = dir_.path() / "QuonService.properties";
        o.agent = &agent_;
        o.wireGuard.tunnelName = tunnel_;
        o.monitor.now = [this] { return clock_.load(); };
        o.manager.reconnectPause = 100ms;
        bool built = runInNetns(net_.ns("client"), [&] {
            parts_ = std::make_unique<testsupport::VpnTestParts>(hub_, o);
        });
        ASSERT_TRUE(built && parts_);
        ASSERT_TRUE(parts_->db.insertClientId("CLIENT-LAB"));
        for (const auto& site : sites_) storeSite(site);
    }
    void storeSite(const Site& site) {
        ASSERT_TRUE(parts_->db.saveVpnConnection(VpnConnection{site.vpnId, site.encryptInfo, "MAC-" + site.vpnId, 1700000000}));
    }

    void startRoutes() {
        AnalyticsReporter& reporter = parts_->analytics.reporter();
        ASSERT_TRUE(waitUntil([&] { return reporter.cycles() != 0; }, 20s));
        VpnController::registerRoutes(app_, parts_->vpn(), parts_->sites(), parts_->settings(), parts_->analytics);
        app_.getMiddleware().bind([] { return kToken; }, {});
        app_.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert_.certPem, cert_.keyPem)).concurrency(4);
        // The server's threads on client's own loopback, as the parts.
        ASSERT_TRUE(runInNetns(net_.ns("client"), [&] { running_ = app_.runAsync(); }));
        ASSERT_TRUE(app_.waitForServerStart());
        app_.getMiddleware().setServerPort(app_.port());
    }

    // One route's answer code, asked from inside client (its own loopback:
    // nothing on the machine's reaches the connection); -999 when no answer
    // came.
    int post(const std::string& path, const json& body) {
        std::optional<HttpTestResponse> r;
        std::string error;
        runInNetns(net_.ns("client"), [&] {
            HttpsTestClient c(app_.port(), cert_.certPem, 120000);
            r = c.request("POST", path, body.dump(),
                          {{"Cookie", "QuonSessionID=" + kToken}, {"Content-Type", "application/json"}});
            error = c.lastError();
        });
        if (!r) {
            const auto lines = log_.lines();
            std::string tail;
            for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
            ADD_FAILURE() << path << ": no answer: " << error << "\n" << tail;
            return -999;
        }
        json reply = json::parse(r->body, nullptr, false);
        return reply.is_object() ? reply.value("errorCode", -998) : -997;
    }
    int connect(const Site& s) { return post("/api/v1/vpn/connect", {{"vpnId", s.vpnId}}); }
    int disconnect(const Site& s) { return post("/api/v1/vpn/disconnect", {{"vpnId", s.vpnId}}); }
    int remove(const Site& s) { return post("/api/v1/vpn/delete", {{"vpnId", s.vpnId}}); }
    int setMode(const std::string& mode) { return post("/api/v1/vpn/setOutbound", {{"mode", mode}}); }

    // The tunnel program refused (its folder writable by the group) or trusted again.
    void refuseHelper(bool refused) {
        fs::permissions(dir_.path() / "program" / "wireGuard", refused ? fs::perms(0775) : fs::perms(0755),
                        fs::perm_options::replace);
    }

    // The monitor finds the tunnel's counters standing still for its limit
    // and the reconnection it queues has run.
    void reconnectByMonitor() {
        const size_t before = log_.count("[VPN] Auto reconnect ");
        parts_->monitor().monitorTick();
        clock_.store(clock_.load() + 46s);
        parts_->monitor().monitorTick();
        EXPECT_TRUE(waitUntil([&] { return log_.count("[VPN] Auto reconnect ") > before; }, 120s))
            << "no reconnection ran";
    }

    Machine machine() {
        Machine m;
        m.link = ok(net_.exec("client", {"ip", "link", "show", "dev", tunnel_}, 10s));
        for (int i = 0; i < 2; ++i) {
            auto r = net_.exec("client", {"ip", "route", "show", sites_[i].net + ".0/24"}, 10s);
            m.siteRoute[i] = r.out.find("dev " + tunnel_) != std::string::npos;
        }
        m.fullTunnel = net_.exec("client", {"ip", "route", "show", "table", "51820"}, 10s).out.find("dev " + tunnel_) !=
                       std::string::npos;
        m.rules = net_.exec("client", {"ip", "rule", "show"}, 10s).out.find("51820") != std::string::npos;
        m.anyRoute = net_.exec("client", {"ip", "route", "show", "table", "all"}, 10s).out.find("dev " + tunnel_ + " ") !=
                     std::string::npos;
        return m;
    }

    // The list and the machine agree: the one VPN listed connected has the
    // tunnel, its route and the watch; with none listed there is none of them.
    std::string disagreement() {
        const auto entries = parts_->table.entries();
        const auto watched = parts_->monitor().getActiveVpnIds();
        const Machine m = machine();
        std::vector<const VpnConnectionState*> connected;
        for (const auto& e : entries) {
            if (e.status == VpnStatus::Connecting) return "entry " + e.vpnId + " left connecting";
            if (e.status == VpnStatus::Connected) connected.push_back(&e);
        }
        if (connected.size() > 1) return "two entries listed connected";
        if (connected.empty()) {
            if (m.link) return "a tunnel that no entry lists";
            if (m.anyRoute || m.fullTunnel) return "a route over the tunnel that no entry lists";
            if (m.rules) return "full-tunnel rules that no entry lists";
            if (!watched.empty()) return "a watch of " + watched.front() + " that no entry lists";
            return "";
        }
        const VpnConnectionState& e = *connected.front();
        if (!m.link) return e.vpnId + " listed connected without a tunnel";
        if (watched != std::vector<std::string>{e.vpnId}) return e.vpnId + " listed connected, watched: " +
                                                                 std::to_string(watched.size());
        const int i = e.vpnId == sites_[0].vpnId ? 0 : 1;
        // The tunnel runs in the stored mode: a mode change restarts it (its
        // entry keeps the record of its connect), a failed restart fails it.
        const bool global = parts_->db.getOutboundMode().value_or("global") == "global";
        if (global && !(m.fullTunnel && m.rules)) return e.vpnId + " listed connected in global mode without its routes";
        if (!global && !m.siteRoute[i]) return e.vpnId + " listed connected without its route";
        if (!global && m.rules) return e.vpnId + " listed connected to listed addresses with full-tunnel rules";
        return "";
    }

    std::optional<VpnConnectionState> entry(const Site& s) { return parts_->table.find(s.vpnId); }

    bool pings(const Site& s) {
        return waitUntil(
            [&] { return ok(net_.exec("client", {"ping", "-c1", "-W1", s.net + ".1"}, 5s)); }, 10s, 100ms);
    }

    TempDir dir_;
    testsupport::LogCapture log_;
    TestCert cert_ = makeTestCert();
    lab::Lab net_;
    std::string tunnel_;
    std::vector<Site> sites_;
    LabAgent agent_;
    std::atomic<std::chrono::steady_clock::time_point> clock_{std::chrono::steady_clock::now()};
    WebsocketContext hub_;
    std::unique_ptr<testsupport::VpnTestParts> parts_;
    web::App<SecurityHeadersMiddleware> app_;  // stops before the parts go
    std::future<void> running_;
};

const int kFailedToEstablish = ErrorCode::P2P_ESTABLISH_FAILED.code;

}  // namespace

// A second connect of the connected VPN while the agent is stopped: its own
// tunnel and watch go first, so the failure leaves nothing up and the entry
// failed; another VPN then connects.
TEST_F(TunnelAgreement, SecondConnectWithTheAgentStoppedLeavesNothingAndAnotherConnects) {
    for (const std::string mode : {"global", "pac"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(setMode(mode), 0);
        ASSERT_EQ(connect(sites_[0]), 0);
        EXPECT_EQ(disagreement(), "");
        EXPECT_TRUE(pings(sites_[0]));

        agent_.set(LabAgent::State::Stopped);
        EXPECT_EQ(connect(sites_[0]), kFailedToEstablish);
        EXPECT_EQ(disagreement(), "");
        const Machine m = machine();
        EXPECT_FALSE(m.link || m.anyRoute || m.fullTunnel || m.rules);
        EXPECT_TRUE(parts_->monitor().getActiveVpnIds().empty());
        ASSERT_TRUE(entry(sites_[0]));
        EXPECT_EQ(entry(sites_[0])->status, VpnStatus::Disconnected);
        EXPECT_EQ(entry(sites_[0])->lastErrorCode, kFailedToEstablish);

        agent_.set(LabAgent::State::Running);
        ASSERT_EQ(connect(sites_[1]), 0);
        EXPECT_EQ(disagreement(), "");
        EXPECT_TRUE(pings(sites_[1]));
        EXPECT_EQ(disconnect(sites_[1]), 0);
        EXPECT_EQ(disagreement(), "");
    }
}

// The monitor's reconnection of a VPN whose site has gone fails: no tunnel,
// route or watch is left and the entry is failed; another VPN then connects.
TEST_F(TunnelAgreement, ReconnectionToAGoneSiteLeavesNothingAndAnotherConnects) {
    for (const std::string mode : {"global", "pac"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(setMode(mode), 0);
        ASSERT_EQ(connect(sites_[0]), 0);
        EXPECT_TRUE(pings(sites_[0]));

        stopSite(sites_[0]);
        reconnectByMonitor();
        EXPECT_EQ(disagreement(), "");
        const Machine m = machine();
        EXPECT_FALSE(m.link || m.anyRoute || m.fullTunnel || m.rules);
        ASSERT_TRUE(entry(sites_[0]));
        EXPECT_EQ(entry(sites_[0])->status, VpnStatus::Disconnected);
        EXPECT_EQ(entry(sites_[0])->lastErrorCode, ErrorCode::P2P_TIMEOUT.code);

        ASSERT_EQ(connect(sites_[1]), 0);
        EXPECT_EQ(disagreement(), "");
        EXPECT_TRUE(pings(sites_[1]));
        EXPECT_EQ(disconnect(sites_[1]), 0);
        ASSERT_TRUE(startSite(sites_[0]));
    }
}

// The tunnel program refused in the middle of a switch: the service removes
// the running tunnel itself, the new one does not start, and no tunnel is
// left that the list does not show. Trusted again, the switch succeeds.
TEST_F(TunnelAgreement, RefusedTunnelProgramDuringASwitchLeavesNoUnlistedTunnel) {
    for (const std::string mode : {"global", "pac"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(setMode(mode), 0);
        ASSERT_EQ(connect(sites_[0]), 0);
        refuseHelper(true);
        EXPECT_EQ(connect(sites_[1]), ErrorCode::WIREGUARD_START_FAILED.code);
        EXPECT_EQ(disagreement(), "");
        EXPECT_FALSE(machine().link);
        EXPECT_TRUE(log_.contains("Removing WireGuard tunnel " + tunnel_ + " without the tunnel program"));

        refuseHelper(false);
        ASSERT_EQ(connect(sites_[1]), 0);
        EXPECT_EQ(disagreement(), "");
        EXPECT_TRUE(pings(sites_[1]));
        EXPECT_EQ(disconnect(sites_[1]), 0);
    }
}

// A delete whose tunnel cannot be stopped (an interface of its name that is
// no WireGuard one, a veth, which neither the program nor the service removes)
// answers its failure and keeps the VPN, listed and stored.
TEST_F(TunnelAgreement, DeleteWhoseTunnelDoesNotStopKeepsTheVpn) {
    ASSERT_EQ(connect(sites_[0]), 0);
    ASSERT_TRUE(ok(net_.exec("client", {"ip", "link", "del", "dev", tunnel_})));
    ASSERT_TRUE(ok(net_.exec("client", {"ip", "link", "add", tunnel_, "type", "veth", "peer", "name", net_.prefix() + "vp"})));
    EXPECT_EQ(remove(sites_[0]), ErrorCode::VPN_DELETE_FAILED.code);
    ASSERT_TRUE(entry(sites_[0]));
    EXPECT_EQ(entry(sites_[0])->status, VpnStatus::Connected);
    EXPECT_TRUE(parts_->db.findVpnConnectionByVpnId(sites_[0].vpnId));
    EXPECT_EQ(parts_->monitor().getActiveVpnIds(), std::vector<std::string>{sites_[0].vpnId});

    ASSERT_TRUE(ok(net_.exec("client", {"ip", "link", "del", "dev", tunnel_})));
    EXPECT_EQ(remove(sites_[0]), 0);
    EXPECT_FALSE(entry(sites_[0]));
    EXPECT_FALSE(parts_->db.findVpnConnectionByVpnId(sites_[0].vpnId));
    EXPECT_EQ(disagreement(), "");
}

// Random sequences of connects, disconnects, deletes and mode changes of the
// two VPNs with faults between them; after every answer (and every
// reconnection by the monitor) the list and the machine agree.
// QUON_AGREEMENT_STEPS sets the number of steps (default 120),
// QUON_AGREEMENT_SEED the seed (default: a new one, printed).
TEST_F(TunnelAgreement, RandomSequencesWithFaultsKeepTheListAndTheMachineInAgreement) {
    const char* stepsText = std::getenv("QUON_AGREEMENT_STEPS");
    const char* seedText = std::getenv("QUON_AGREEMENT_SEED");
    const int steps = stepsText ? std::atoi(stepsText) : 120;
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    std::cout << "[ AGREE    ] seed " << seed << ", " << steps << " steps" << std::endl;
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::map<std::string, int> outcomes;
    bool refused = false;
    const auto started = std::chrono::steady_clock::now();

    for (int step = 0; step < steps; ++step) {
        // A fault now and then; the agent comes back more often than it goes.
        const int fault = pick(12);
        std::string faultName;
        if (fault == 0) {
            agent_.set(LabAgent::State::Stopped);
            faultName = "agent stopped";
        } else if (fault == 1) {
            agent_.set(LabAgent::State::Killed);
            faultName = "agent killed";
        } else if (fault == 2) {
            refused = !refused;
            refuseHelper(refused);
            faultName = refused ? "program refused" : "program trusted";
        } else if (fault <= 5) {
            agent_.set(LabAgent::State::Running);
            faultName = "agent running";
        } else if (fault == 6 && machine().link) {
            net_.exec("client", {"ip", "link", "del", "dev", tunnel_}, 10s);
            faultName = "interface removed";
        }
        Site& site = sites_[static_cast<size_t>(pick(2))];
        std::string action;
        int code = 0;
        if (faultName == "interface removed" && !parts_->monitor().getActiveVpnIds().empty()) {
            action = "monitor reconnection";
            reconnectByMonitor();
        } else {
            switch (pick(7)) {
                case 0:
                case 1:
                case 2:
                    action = "connect " + site.vpnId;
                    code = connect(site);
                    break;
                case 3:
                    action = "disconnect " + site.vpnId;
                    code = disconnect(site);
                    break;
                case 4:
                    action = "delete " + site.vpnId;
                    code = remove(site);
                    if (code == 0) storeSite(site);  // back for the next steps, as a new add would
                    break;
                default: {
                    const std::string mode = pick(2) == 0 ? "global" : "pac";
                    action = "mode " + mode;
                    code = setMode(mode);
                }
            }
        }
        ++outcomes[action.substr(0, action.find(' ')) + " " + std::to_string(code)];
        const std::string wrong = disagreement();
        ASSERT_EQ(wrong, "") << "step " << step << " (seed " << seed << "): " << action << " answered " << code
                             << " after fault '" << faultName << "'";
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ AGREE    ] " << steps << " steps in " << took.count() << " s, every answer in agreement:";
    for (const auto& [what, count] : outcomes) std::cout << " [" << what << "] x" << count;
    std::cout << std::endl;
    refuseHelper(false);
}
