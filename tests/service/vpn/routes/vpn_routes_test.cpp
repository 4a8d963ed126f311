// The VPN routes behind the session-cookie gate over TLS on 127.0.0.1, with the
// test's own VPN parts (client database, program folder, usage-event store)
// and registry folders; the cloud addresses point at a closed loopback port.
// A connect runs the manager's own path on its queue; only the peer agent and
// the tunnel are the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "common/VpnInfo.h"
#include "platform/Protect.h"
#include "platform/Registry.h"
#include "service/core/analytics/AnalyticsEventStore.h"
#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/db/Database.h"
#include "service/core/http/FileUtils.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/Utils.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnClientSettings.h"
#include "service/vpn/VpnController.h"
#include "service/vpn/VpnSiteList.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"
#include "service/vpn/WireGuardTunnel.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/LogCapture.h"
#include "test_support/RawDb.h"
#include "test_support/TempDir.h"
#include "test_support/VpnTestParts.h"
#include "test_support/WaitUntil.h"
#include "test_support/TestCa.h"
#include "test_support/TestCert.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The session token the middleware's binder returns in SetUp; `call` sends it as the session
// cookie unless `withCookie` is false, and requests without it never reach a handler.
const std::string kToken = "VpnRoutesSessionToken0123456789ab";
const std::string kUnknownType = "An uncaught exception occurred. The type was unknown so no information was available.";

// Returns nlohmann's parse-error text for a body that fails to parse, which is the message the
// routes are expected to put in their 400 replies. For a body that does parse it returns "<parsed
// ...>", so any comparison against a route's reply fails visibly.
std::string parserError(const std::string& text) {
    try {
        json parsed = json::parse(text);
        return "<parsed " + parsed.dump() + ">";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<parsed>";
}

// One row per registered route: the HTTP method, the path, the text of its entry log line, and the
// handler name that appears in its "Exception in <name>" and "Request body of <name>" lines.
struct Route {
    const char* method;
    const char* path;
    const char* entry;
    const char* name;
};

// The route table.
const Route kRoutes[] = {
    {"POST", "/api/v1/vpn/connect", "VPN connect request received", "connect"},
    {"POST", "/api/v1/vpn/disconnect", "VPN disconnect request received", "disconnect"},
    {"POST", "/api/v1/vpn/add", "VPN add request received", "add"},
    {"POST", "/api/v1/vpn/setOutbound", "Outbound mode set request received", "setOutbound"},
    {"GET", "/api/v1/vpn/getOutbound", "Get outbound mode request received", "getOutbound"},
    {"GET", "/api/v1/vpn/downloadLog", "Download log request received", "downloadLog"},
    {"GET", "/api/v1/vpn/getSysInfo", "Get system info request received", "getSysInfo"},
    {"POST", "/api/v1/vpn/status", "Get VPN status request received", "getVpnStatus"},
    {"POST", "/api/v1/vpn/delete", "VPN delete request received", "deleteVpn"},
    {"POST", "/api/v1/vpn/setAutoBoot", "auto boot request received", "setAutoBoot"},
    {"GET", "/api/v1/vpn/getAutoBoot", "auto boot request received", "getAutoBoot"},
    {"POST", "/api/v1/vpn/openUrl", "VPN openUrl", "openUrl"},
    {"GET", "/api/v1/vpn/openLicense", "Open License request received", "openLicense"},
    {"POST", "/api/v1/vpn/setWebCache", "setWebCache request received", "setWebCache"},
    {"POST", "/api/v1/vpn/getWebCache", "Get webcache request received", "getWebCache"},
    {"POST", "/api/v1/vpn/setUserExperience", "setUserExperience request received", "setUserExperience"},
    {"GET", "/api/v1/vpn/getUserExperience", "getUserExperience request received", "getUserExperience"},
    {"GET", "/api/v1/vpn/getConnectionStatus", "Get connection status request received", "getConnectionStatus"},
    {"GET", "/api/v1/vpn/getResourceIcons", "Get resource icons request received", "getResourceIcons"},
};

// Base64 key strings used only as the interface's privateKey and the peer's publicKey in
// officeAnswer's configuration.
const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";

// The peer agent as the manager asks it: each connect request recorded
// (encryptInfo and device type) and answered by the test's function; none
// answers as no agent would.
class FakeAgent : public PeerAgentRequests {
public:
    using Answer = std::function<std::optional<PeerConnectResult>(const std::string& encryptInfo)>;

    // Replaces the answer under the mutex. Leaving it unset makes every later request return
    // nullopt.
    void answerWith(Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }
    // Returns a copy taken under the lock, so the test can read it while handler threads are still
    // appending.
    std::vector<std::pair<std::string, std::string>> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // Records the call and copies the answer under the lock, then runs the answer outside it. An
    // answer that blocks, as in the waiting test, therefore leaves calls() and answerWith usable.
    // Anything the answer throws reaches the caller unchanged.
    std::optional<PeerConnectResult> requestVpnConnect(const std::string&, const std::string& encryptInfo,
                                                       const std::string&, const std::string& deviceType) override {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.emplace_back(encryptInfo, deviceType);
            answer = answer_;
        }
        return answer ? answer(encryptInfo) : std::nullopt;
    }
    // Disconnects return an empty pending value at once, and awaiting one always reports success.
    PendingDisconnect sendVpnDisconnect(const std::string&) override { return {}; }
    bool awaitVpnDisconnect(PendingDisconnect&) override { return true; }

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

// A tunnel that comes up and goes at once, counting both.
class FakeTunnel : public TunnelSwitch {
public:
    // Clears any DNS warning so the caller sees none. The counters are atomic because connects run
    // on the manager's queue thread while the test reads them.
    bool connectWireGuard(const WireGuardConfig&, std::string* dnsWarning) override {
        if (dnsWarning) dnsWarning->clear();
        ++starts;
        return true;
    }
    bool disconnectWireGuard() override {
        ++stops;
        return true;
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

// The agent's answer with the cloud's configuration of the site "Office"
// behind 10.8.0.1 and the agent's statistics `tracking`.
PeerConnectResult officeAnswer(const json& tracking) {
    const json config = {
        {"deviceName", "Office"},
        {"p2pInfo", {{"ipList", json::array({{{"priIp", "10.8.0.1"}}})}, {"sessionId", "S1"}}},
        {"wgConfig",
         {{"wgInterface", {{"address", "10.8.0.2/32"}, {"privateKey", kPriv}}},
          {"wgPeer", json::array({{{"allowedIpList", json::array({"10.8.0.0/24"})}, {"publicKey", kPub}}})}}}};
    PeerConnectResult result;
    result.eventTracking = tracking;
    result.vpnInfo = readVpnInfo(config);
    // The endpoint is filled in after parsing, using an address from a range reserved for
    // documentation and a fixed port.
    result.vpnInfo->endPointAddress = "198.51.100.7";
    result.vpnInfo->endPointPort = 40000;
    return result;
}

// Each test gets a fresh temporary folder, fresh VPN parts, and an HTTPS server on a free loopback
// port. Routes are registered before the server starts, and the server is stopped before the parts
// are destroyed.
class VpnRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, writing to a socket the client has already closed returns an error
        // instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        // Every log line goes to log_, which the tests count. Debug level keeps the lines the
        // polled reads write.
        qlog::logger::setHandler(&log_);
        qlog::logger::setLogLevel(qlog::LogLevel::Debug);  // the polled reads' lines are debug lines
        // Each hive and autostart location is its own folder inside dir_, so a test can swap one
        // of them for a plain file to make it unusable.
        platform::RegistryLocations locations;
        locations.localMachine = dir_.path() / "hklm";
        locations.currentUser = dir_.path() / "hkcu";
        locations.machineAutostart = dir_.path() / "autostart-machine";
        locations.userAutostart = dir_.path() / "autostart-user";
        locations.applications = dir_.path() / "applications";

        // Nothing leaves the machine: every cloud address is a closed loopback port.
        testca::writeFile(dir_.path() / "QuonService.properties",
                          "cloud.production.baseUrl=https://127.0.0.1:1\ncloud.beta.baseUrl=https://127.0.0.1:1\n"
                          "commonData.production.baseUrl=https://127.0.0.1:1\ncommonData.beta.baseUrl=https://127.0.0.1:1\n"
                          "analytics.production.baseUrl=https://127.0.0.1:1\nanalytics.beta.baseUrl=https://127.0.0.1:1\n");
        // The parts use the test's folder, its settings file, its registry folders, and the fake
        // agent and tunnel, so a connect never reaches a real peer or interface.
        testsupport::VpnTestOptions o;
        o.folder = dir_.path();
        o.settingsFile = dir_.path() / "QuonService.properties";
        o.registry = locations;
        o.agent = &agent_;
        o.tunnel = &tunnel_;
        parts_ = std::make_unique<testsupport::VpnTestParts>(hub_, o);
        // The reporter's worker makes its first pass over an empty store and then
        // waits (30 minutes, or 50 events), so the events of the test stay stored.
        AnalyticsReporter& reporter = parts_->analytics.reporter();
        ASSERT_TRUE(waitUntil([&] { return reporter.cycles() != 0; }, 20s));
        // Usage collection is allowed only after the worker's first pass over the empty store has
        // finished.
        parts_->analytics.settings().setAllowed(true);

        // Registers the VPN routes on app_ with the parts they read and change. The usage-event
        // parts are the same ones vpnInfoEvents reads.
        VpnController::registerRoutes(app_, parts_->vpn(), parts_->sites(), parts_->settings(), parts_->analytics);
        // A blocking route of the test's own that holds a handler thread until released.
        app_.route("/test/hold", {web::Method::Get}, [this](const web::Request&) {
            // The count goes up before the wait, so the test can see how many handler threads are
            // taken. The 60s cap keeps a failing test from hanging for good.
            ++held_;
            released_.wait_for(60s);
            return web::Response(200, "released");
        });
        // The token supplier gates every route, including /test/hold. A request without the
        // matching cookie gets 401, as the status test checks.
        app_.getMiddleware().bind([] { return kToken; }, {});
        // Port 0 lets the system pick a free port, which app_.port() reports once the server has
        // started.
        app_.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert_.certPem, cert_.keyPem)).concurrency(4);
        // runAsync returns at once; the port is handed to the middleware only after
        // waitForServerStart, because it is not known before then.
        running_ = app_.runAsync();
        ASSERT_TRUE(app_.waitForServerStart());
        app_.getMiddleware().setServerPort(app_.port());
    }

    // Held handlers are released first so that stop() does not wait up to 60s for them. The server
    // stops before the parts are reset because its handlers use them. Usage collection is turned
    // off before the reporter is destroyed.
    void TearDown() override {
        releaseHeld();
        app_.stop();
        if (running_.valid()) running_.wait();
        if (parts_) parts_->analytics.settings().setAllowed(false);  // nothing to upload at the end
        parts_.reset();
        qlog::logger::setHandler(nullptr);
    }

    // Opens a new TLS client for every call, trusting the test certificate. A failed request
    // records a test failure with the client's error and returns a default response, so the
    // caller's status checks fail instead of throwing.
    HttpTestResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                          bool withCookie = true) {
        HttpsTestClient c(app_.port(), cert_.certPem, 20000);
        std::vector<std::pair<std::string, std::string>> headers;
        if (withCookie) headers.push_back({"Cookie", "QuonSessionID=" + kToken});
        auto r = c.request(method, path, body, headers);
        EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << c.lastError();
        return r.value_or(HttpTestResponse{});
    }
    HttpTestResponse post(const std::string& path, const std::string& body) { return call("POST", path, body); }

    // The connect's event is stored just after its answer: true once `count` are.
    bool eventsReach(size_t count) {
        // Polls every 1ms for up to 10s until at least `count` events are stored, then demands
        // exactly `count`. An extra event from one request therefore fails the test as well.
        return waitUntil([&] { return vpnInfoEvents().size() >= count; }, 10s, 1ms) && vpnInfoEvents().size() == count;
    }

    // The "vpnInfo" events stored since the test began, oldest first.
    std::vector<json> vpnInfoEvents() {
        // Reads up to 10000 of the oldest stored rows, keeps only vpnInfo ones, and parses their
        // properties. A connect's event is therefore compared by position in the list.
        std::vector<json> out;
        for (const auto& row : parts_->analytics.store().getOldestEvents(10000))
            if (row.eventName == "vpnInfo") out.push_back(json::parse(row.properties));
        return out;
    }
    // Returns a null json when nothing is stored, so index checks on it fail instead of throwing.
    json lastVpnInfo() {
        auto events = vpnInfoEvents();
        return events.empty() ? json() : events.back();
    }

    // Returns nullopt both when the autostart key cannot be opened and when the value is absent.
    // The tests treat either case as auto boot off.
    std::optional<std::string> autoStartValue() {
        auto key = parts_->registry.open(platform::Hive::LocalMachine, kAutoStartKeyPath,
                                         platform::RegistryKey::Access::Read);
        return key ? key->getString(kAutoStartValueName) : std::nullopt;
    }

    // Client credentials and the stored VPNs, id -> encryptInfo.
    void storeVpns(const std::vector<std::pair<std::string, std::string>>& vpns) {
        // The client row is inserted before the VPNs. Each VPN is saved with its encryptInfo,
        // "MAC-" plus its id, and a fixed timestamp.
        ASSERT_TRUE(parts_->db.insertClientId("CLIENT-ROUTES"));
        for (const auto& [vpnId, encryptInfo] : vpns)
            ASSERT_TRUE(parts_->db.saveVpnConnection(VpnConnection{vpnId, encryptInfo, "MAC-" + vpnId, 1700000000}));
    }

    // A promise may be set only once: a second set_value throws std::future_error. The flag, kept
    // under the mutex, lets both a test and TearDown call this.
    void releaseHeld() {
        std::lock_guard<std::mutex> lock(releaseMutex_);
        if (!releasedOnce_) release_.set_value();
        releasedOnce_ = true;
    }

    // Members are destroyed in reverse order. app_ therefore goes before parts_, parts_ before
    // hub_ (which it was built with), and released_ is initialised from release_ declared above
    // it.
    TempDir dir_;
    testsupport::LogCapture log_;
    TestCert cert_ = makeTestCert();
    FakeAgent agent_;
    FakeTunnel tunnel_;
    std::mutex releaseMutex_;
    bool releasedOnce_ = false;
    std::promise<void> release_;
    // A shared future, so every held /test/hold handler can wait on the same release.
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<int> held_{0};  // requests holding a handler thread on /test/hold
    WebsocketContext hub_;
    std::unique_ptr<testsupport::VpnTestParts> parts_;
    web::App<SecurityHeadersMiddleware> app_;  // stops before the parts go
    std::future<void> running_;
};

// For each route, the other method gets 405 and the path with "/" or "x" appended gets 404. The
// entry line's count must stay the same, which shows no handler ran for any of them.
TEST_F(VpnRoutes, EachRouteAnswersOnlyItsOwnMethodAndItsExactPath) {
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        // GET routes are tried with POST, and POST routes with GET.
        const std::string other = std::string(r.method) == "GET" ? "POST" : "GET";
        const size_t before = log_.count(r.entry);
        EXPECT_EQ(call(other, r.path, "{}").status, 405);
        EXPECT_EQ(call(r.method, std::string(r.path) + "/", "{}").status, 404);
        EXPECT_EQ(call(r.method, std::string(r.path) + "x", "{}").status, 404);
        EXPECT_EQ(log_.count(r.entry), before) << "a handler ran";
    }
    // Without the session cookie no handler is reached.
    EXPECT_NE(call("GET", "/api/v1/vpn/getOutbound", {}, false).status, 200);
    // In this test getOutbound was only reached by the wrong method or a wrong path, so a single
    // entry line here would mean the cookie-less request got through.
    EXPECT_EQ(log_.count("Get outbound mode request received"), 0u);
}

// "[1]" parses but is an array. A handler's value() on it throws nlohmann's type_error, which the
// route answers with 500 and errorCode -2 and logs once as "Exception in <name>: <message>", with
// no result key.
TEST_F(VpnRoutes, BodyThatIsNotAnObjectFailsEveryPostRouteUnderItsName) {
    for (const Route& r : kRoutes) {
        if (std::string(r.method) != "POST") continue;
        SCOPED_TRACE(r.path);
        auto reply = post(r.path, "[1]");
        EXPECT_EQ(reply.status, 500);
        json body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body.value("errorCode", 0), -2) << reply.body;
        EXPECT_NE(body.value("message", "").find("cannot use value() with array"), std::string::npos) << reply.body;
        EXPECT_FALSE(body.contains("result"));
        EXPECT_EQ(log_.count(std::string("Exception in ") + r.name + ": " + body.value("message", "?")), 1u)
            << log_.all();
        // The entry line comes before the failure, so each POST route writes exactly one.
        EXPECT_EQ(log_.count(r.entry), 1u);
    }
    // The failure happens before any agent request, connect included.
    EXPECT_TRUE(agent_.calls().empty()) << "a connect reached the agent";
}

// The routes that change something leave their entry line at INFO, which a
// log at its usual level keeps; only the reads a page polls stay at DEBUG.
TEST_F(VpnRoutes, ChangingRoutesLogTheirEntryAtInfoAndPolledReadsAtDebug) {
    // The handler names whose entry lines are expected only at DEBUG. Every other route is
    // expected to log its entry at INFO.
    const std::set<std::string> polled = {"getOutbound", "getSysInfo", "getVpnStatus", "getAutoBoot", "getWebCache",
                                          "getUserExperience", "getConnectionStatus", "getResourceIcons"};
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(r.path);
        // These two would try to open something on a desktop, so they are left out.
        if (std::string(r.name) == "openUrl" || std::string(r.name) == "openLicense") continue;  // need a desktop
        // The log is cleared for each route, so the counts below belong to this one call.
        log_.clear();
        call(r.method, r.path, "{}");
        const std::string line = std::string("[HTTP] ") + r.entry;
        if (polled.count(r.name)) {
            // A polled read must leave no INFO entry line but exactly one at a lower level;
            // SetUp's Debug level keeps that line.
            EXPECT_EQ(log_.count(line, qlog::LogLevel::Info), 0u) << log_.all();
            EXPECT_EQ(log_.count(line), 1u) << log_.all();
        } else {
            EXPECT_EQ(log_.count(line, qlog::LogLevel::Info), 1u) << log_.all();
        }
    }
}

// The GET handlers ignore the query string and the body: a request carrying "?enable=1&mode=pac"
// and a non-JSON body must get byte-for-byte the plain reply.
TEST_F(VpnRoutes, GetRoutesAnswerTheSameWhateverBodyOrQuery) {
    for (const char* path : {"/api/v1/vpn/getOutbound", "/api/v1/vpn/getAutoBoot", "/api/v1/vpn/getUserExperience",
                             "/api/v1/vpn/getConnectionStatus", "/api/v1/vpn/getResourceIcons",
                             "/api/v1/vpn/getSysInfo"}) {
        SCOPED_TRACE(path);
        auto plain = call("GET", path);
        EXPECT_EQ(plain.status, 200);
        EXPECT_EQ(json::parse(plain.body, nullptr, false).value("errorCode", -99), 0) << plain.body;
        auto noisy = call("GET", std::string(path) + "?enable=1&mode=pac", "not json at all");
        EXPECT_EQ(noisy.status, 200);
        EXPECT_EQ(noisy.body, plain.body);
    }
    // With no client row stored, the mode reads as "global" and the connection list is empty.
    EXPECT_EQ(call("GET", "/api/v1/vpn/getOutbound").body,
              R"({"errorCode":0,"message":"success.","result":{"mode":"global"}})");
    EXPECT_EQ(call("GET", "/api/v1/vpn/getConnectionStatus").body,
              R"({"errorCode":0,"message":"success.","result":{"connectionStatusList":[]}})");
}

// The connect runs the manager's path: the stored VPN's encryptInfo and the
// device type (gateway when none is given) go to the agent, the tunnel comes
// up, and the event carries the agent's statistics and the WireGuard times.
TEST_F(VpnRoutes, ConnectPassesTheDeviceTypeOrGatewayAndReportsTheTiming) {
    // Cases: with no vpnId the VPN is not found and the agent is not asked. A missing or null
    // deviceType is sent as "gateway", an empty string is sent as it is, and an extra field is
    // ignored.
    storeVpns({{"v1", "ENC-1"}, {"v2", "ENC-2"}});
    agent_.answerWith([](const std::string&) { return officeAnswer({{"punch", 3}}); });
    struct Case {
        std::string body;
        std::string encryptInfo;  // "": the agent is not asked
        std::string type;
        int code;
    } cases[] = {
        {R"({})", "", "", ErrorCode::VPN_CONNECTION_NOT_FOUND.code},
        {R"({"vpnId":"v1"})", "ENC-1", "gateway", 0},
        {R"({"vpnId":"v1","deviceType":null})", "ENC-1", "gateway", 0},
        {R"({"vpnId":"v1","deviceType":""})", "ENC-1", "", 0},
        {R"({"vpnId":"v2","deviceType":"router","extra":1})", "ENC-2", "router", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto before = vpnInfoEvents().size();
        const auto asked = agent_.calls().size();
        // Wall-clock milliseconds taken before the request; the event's startTime must not be
        // earlier than this.
        const int64_t from = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
        auto reply = post("/api/v1/vpn/connect", c.body);
        EXPECT_EQ(reply.status, 200);
        const json body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body.value("errorCode", 1), c.code) << reply.body;
        const auto calls = agent_.calls();
        // The agent is asked exactly once for each case that names a stored VPN, and not at all
        // for the not-found case.
        ASSERT_EQ(calls.size(), asked + (c.encryptInfo.empty() ? 0 : 1));
        ASSERT_TRUE(eventsReach(before + 1));
        json e = lastVpnInfo();
        EXPECT_EQ(e["errorCode"], c.code);
        const int64_t start = e["startTime"].get<int64_t>();
        EXPECT_GE(start, from);
        EXPECT_GE(e["endTime"].get<int64_t>(), start);
        // When the agent was not asked, the event has no p2pInfos.
        if (c.encryptInfo.empty()) {
            EXPECT_TRUE(e["p2pInfos"].is_null());
            continue;
        }
        EXPECT_EQ(calls.back(), std::make_pair(c.encryptInfo, c.type));
        EXPECT_EQ(body["result"].value("deviceName", ""), "Office") << reply.body;
        EXPECT_EQ(body["result"].value("serverIp", ""), "10.8.0.1") << reply.body;
        EXPECT_EQ(e["p2pInfos"], json({{"punch", 3}}));
        // The times must keep the order startTime ≤ wireguardConfigTime ≤ wireguardConnectTime ≤
        // endTime.
        const int64_t configured = e["wireguardConfigTime"].get<int64_t>();
        EXPECT_GE(configured, start);
        EXPECT_GE(e["wireguardConnectTime"].get<int64_t>(), configured);
        EXPECT_LE(e["wireguardConnectTime"].get<int64_t>(), e["endTime"].get<int64_t>());
    }
    // Four of the five cases brought the tunnel up; the not-found case did not.
    EXPECT_EQ(tunnel_.starts.load(), 4);
    EXPECT_EQ(log_.count("[HTTP] VPN connect request received"), std::size(cases));
    EXPECT_EQ(call("GET", "/api/v1/vpn/getConnectionStatus").status, 200);
    // v2 was connected last and is Connected. v1, connected earlier in the loop, is now
    // Disconnected.
    ASSERT_TRUE(parts_->table.find("v2"));
    EXPECT_EQ(parts_->table.find("v2")->status, VpnStatus::Connected);
    EXPECT_EQ(parts_->table.find("v1")->status, VpnStatus::Disconnected) << "one VPN at a time";
}

// A body that is not JSON is the client's fault: 400 with the parser's text
// and a WARNING line, on every POST route (no CRITICAL line, no operation).
TEST_F(VpnRoutes, ABodyThatIsNotJsonAnswers400WithAWarningOnEveryPostRoute) {
    for (const Route& r : kRoutes) {
        if (std::string(r.method) != "POST") continue;
        SCOPED_TRACE(r.path);
        // A JSON object cut off after its first key, so parsing fails on every route.
        const std::string body = "{\"vpnId\":";
        auto reply = post(r.path, body);
        EXPECT_EQ(reply.status, 400);
        // The exact reply: errorCode -1102400 and the parser's own text, with no result key.
        EXPECT_EQ(reply.body, json({{"errorCode", -1102400}, {"message", parserError(body)}}).dump());
        // Each route logs one WARNING naming its handler. The check below confirms no CRITICAL
        // "Exception in" line was written.
        EXPECT_EQ(log_.count(std::string("[HTTP] Request body of ") + r.name + " is not JSON: ", qlog::LogLevel::Warning),
                  1u)
            << log_.all();
        EXPECT_EQ(log_.count("Exception in ", qlog::LogLevel::Critical), 0u) << log_.all();
    }
    EXPECT_TRUE(agent_.calls().empty()) << "a connect reached the agent";
}

// "not json", an empty body, and a valid object followed by a // comment. nlohmann rejects
// comments unless told to ignore them, so all three fail to parse.
TEST_F(VpnRoutes, ConnectWithABodyThatIsNotJsonAnswers400AndStillReportsTheEvent) {
    storeVpns({{"v1", "ENC-1"}});
    for (const std::string body : {"not json", "", "{\"vpnId\":\"v1\"} // note"}) {
        SCOPED_TRACE(body);
        const auto before = vpnInfoEvents().size();
        auto reply = post("/api/v1/vpn/connect", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, json({{"errorCode", -1102400}, {"message", parserError(body)}}).dump());
        EXPECT_EQ(log_.count("Request body of connect is not JSON: " + parserError(body), qlog::LogLevel::Warning), 1u)
            << log_.all();
        // Even with a body that could not be parsed, the connect stores its event: code -1102400,
        // no p2pInfos, zero WireGuard times, and startTime ≤ endTime.
        ASSERT_TRUE(eventsReach(before + 1));
        json e = lastVpnInfo();
        EXPECT_EQ(e["errorCode"], -1102400);
        EXPECT_TRUE(e["p2pInfos"].is_null());
        EXPECT_EQ(e["wireguardConfigTime"], 0);
        EXPECT_EQ(e["wireguardConnectTime"], 0);
        EXPECT_GT(e["startTime"].get<int64_t>(), 0);
        EXPECT_GE(e["endTime"].get<int64_t>(), e["startTime"].get<int64_t>());
    }
    EXPECT_TRUE(agent_.calls().empty());
}

// An exception on the connect's way, of a standard type or not, is the
// internal error: answered, the entry failed, the event sent with what the
// timing held by then (the agent's statistics of its first answer).
TEST_F(VpnRoutes, ConnectExceptionsAnswerTheInternalErrorAndKeepWhatTheTimingHeld) {
    // Each connect makes two agent requests. Odd-numbered ones answer -2028 with tracking
    // {"step":"answered"}, and even-numbered ones throw. v1 gets requests 1 and 2, ending in
    // runtime_error; v2 gets requests 3 and 4, ending in the int 7.
    storeVpns({{"v1", "ENC-1"}, {"v2", "ENC-2"}});
    // A shared counter, so the answer copied out under FakeAgent's lock still counts across both
    // connects.
    auto asked = std::make_shared<std::atomic<int>>(0);
    agent_.answerWith([asked](const std::string& encryptInfo) -> std::optional<PeerConnectResult> {
        if (++*asked % 2 == 1) {  // the first answer asks for the request again
            PeerConnectResult again;
            again.errorCode = -2028;
            again.eventTracking = json{{"step", "answered"}};
            return again;
        }
        // An int is not a std::exception, which is why the expected log line says "unknown
        // exception".
        if (encryptInfo == "ENC-2") throw 7;
        throw std::runtime_error("agent vanished");
    });
    struct Case {
        const char* vpnId;
        const char* logged;
    } cases[] = {{"v1", "[VPN] Exception in connectVpn: agent vanished"},
                 {"v2", "[VPN] Exception in connectVpn: unknown exception"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vpnId);
        const auto before = vpnInfoEvents().size();
        auto reply = post("/api/v1/vpn/connect", json{{"vpnId", c.vpnId}}.dump());
        EXPECT_EQ(reply.status, 200);
        // Both kinds of exception get the same reply: 200, code -2, and an empty serverIp.
        EXPECT_EQ(reply.body, R"({"errorCode":-2,"message":"Internal system error","result":{"serverIp":""}})");
        EXPECT_EQ(log_.count(c.logged, qlog::LogLevel::Critical), 1u) << log_.all();
        ASSERT_TRUE(eventsReach(before + 1));
        EXPECT_EQ(lastVpnInfo()["errorCode"], -2);
        // The event keeps the tracking from the first (-2028) answer, the only one that came back
        // before the throw.
        EXPECT_EQ(lastVpnInfo()["p2pInfos"], json({{"step", "answered"}}));
        ASSERT_TRUE(parts_->table.find(c.vpnId));
        EXPECT_EQ(parts_->table.find(c.vpnId)->status, VpnStatus::Disconnected);
        // The table entry is left Disconnected with -2 as its last error, and the tunnel was never
        // started.
        EXPECT_EQ(parts_->table.find(c.vpnId)->lastErrorCode, -2);
    }
    EXPECT_EQ(tunnel_.starts.load(), 0);
}

TEST_F(VpnRoutes, ConnectFailingInTheOperationAnswers200WithAnEmptyServerIp) {
    auto before = vpnInfoEvents().size();
    auto reply = post("/api/v1/vpn/connect", R"({"vpnId":"no-such-vpn"})");
    EXPECT_EQ(reply.status, 200);
    json body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    const int code = body.value("errorCode", 0);
    EXPECT_NE(code, 0);
    // The whole body is compared, so the reply may hold nothing beyond the code, its message, and
    // the empty serverIp.
    EXPECT_EQ(body, json({{"errorCode", code}, {"message", body["message"]}, {"result", {{"serverIp", ""}}}}));
    ASSERT_TRUE(eventsReach(before + 1));
    EXPECT_EQ(lastVpnInfo()["errorCode"], code);
}

TEST_F(VpnRoutes, DeleteLogsTheRawBodyAndTheReply) {
    auto reply = post("/api/v1/vpn/delete", "{}");
    EXPECT_EQ(reply.status, 200);
    ASSERT_FALSE(reply.body.empty());
    // The line right after the entry line must be the raw request body, and the reply body is
    // logged once.
    auto lines = log_.lines();
    auto entry = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("VPN delete request received") != std::string::npos; });
    ASSERT_NE(entry, lines.end()) << log_.all();
    ASSERT_NE(entry + 1, lines.end());
    EXPECT_NE(entry[1].find("[HTTP] [REQ BODY] {}"), std::string::npos) << entry[1];
    EXPECT_EQ(log_.count("[HTTP] [RES BODY] " + reply.body), 1u) << log_.all();

    // A bad body is still logged, before the failure.
    reply = post("/api/v1/vpn/delete", R"({"vpnId":"a","deviceType":5})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("type must be string, but is number"), std::string::npos) << reply.body;
    EXPECT_EQ(log_.count(R"([REQ BODY] {"vpnId":"a","deviceType":5})"), 1u);
    EXPECT_EQ(log_.count("Exception in deleteVpn: "), 1u);
}

// A body of control characters is escaped and cut once: its line gives the
// size the body came with.
TEST_F(VpnRoutes, ALongBodyOfControlCharactersIsLoggedWithItsSize) {
    // 5000 bytes of 0x01 are not JSON, so the route answers 400. The logged body line starts with
    // the escaped "\x01" and, after truncation, ends with "...(5000 bytes)", giving the size the
    // body arrived with.
    auto reply = post("/api/v1/vpn/delete", std::string(5000, '\x01'));
    EXPECT_EQ(reply.status, 400);
    auto lines = log_.lines();
    auto body = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("[HTTP] [REQ BODY] \\x01"); });
    ASSERT_NE(body, lines.end()) << log_.all();
    // On failure, only the last 40 characters are printed.
    EXPECT_TRUE(body->ends_with("\\x01...(5000 bytes)")) << body->substr(body->size() - 40);
}

// Traced from the cases: true, 2 and 1.9 turn auto boot on; a missing field, false and 0 turn it
// off. After each one, getAutoBoot answers 1 or 0 to match.
TEST_F(VpnRoutes, SetAutoBootFollowsEnableAndRefusesAText) {
    const std::string ok = R"({"errorCode":0,"message":"success."})";
    struct Case {
        std::string body;
        bool on;
    } cases[] = {{R"({"enable":true})", true}, {"{}", false}, {R"({"enable":2})", true}, {R"({"enable":false})", false},
                 {R"({"enable":1.9})", true}, {R"({"enable":0})", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = post("/api/v1/vpn/setAutoBoot", c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, ok);
        EXPECT_EQ(autoStartValue().has_value(), c.on);
        EXPECT_EQ(call("GET", "/api/v1/vpn/getAutoBoot").body,
                  json({{"errorCode", 0}, {"message", "success."}, {"result", {{"enable", c.on ? 1 : 0}}}}).dump());
    }
    // At least one success line per case; other routes may add more lines like it.
    EXPECT_GE(log_.count("[HTTP] [RES BODY] " + ok), std::size(cases));

    // Auto boot is turned on first, so the refused text value can be shown not to have turned it
    // off.
    ASSERT_EQ(post("/api/v1/vpn/setAutoBoot", R"({"enable":1})").body, ok);
    auto reply = post("/api/v1/vpn/setAutoBoot", R"({"enable":"1"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"errorCode":-2,"message":"[json.exception.type_error.302] type must be number, but is string"})");
    EXPECT_TRUE(autoStartValue().has_value()) << "a refused body changed the setting";
    EXPECT_EQ(log_.count("Exception in setAutoBoot: "), 1u);
}

TEST_F(VpnRoutes, SetAutoBootAnswersItsCodeWhenTheAutostartKeyCannotBeWritten) {
    // The machine hive's folder is a plain file: the key cannot be opened.
    std::filesystem::remove_all(dir_.path() / "hklm");
    // With the machine hive's folder replaced by a plain file, both enabling and disabling answer
    // -1100012, "Auto Boot failed", with status 200.
    testca::writeFile(dir_.path() / "hklm", "not a folder");
    for (const std::string body : {R"({"enable":1})", R"({"enable":0})"}) {
        auto reply = post("/api/v1/vpn/setAutoBoot", body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"errorCode":-1100012,"message":"Auto Boot failed"})");
    }
    EXPECT_EQ(log_.count(R"([RES BODY] {"errorCode":-1100012,"message":"Auto Boot failed"})"), 2u);
}

// The key opens, but the value and its autostart entry cannot be written: the
// answer is the failure, and the setting reads back as off.
TEST_F(VpnRoutes, SetAutoBootAnswersAFailedWriteAsAFailure) {
    // The machine's autostart folder is a plain file.
    std::filesystem::remove_all(dir_.path() / "autostart-machine");
    // The key still opens, but the autostart entry cannot be written. The value must not be left
    // behind, so the setting reads back as 0.
    testca::writeFile(dir_.path() / "autostart-machine", "not a folder");
    auto reply = post("/api/v1/vpn/setAutoBoot", R"({"enable":1})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"errorCode":-1100012,"message":"Auto Boot failed"})");
    EXPECT_FALSE(autoStartValue().has_value());
    EXPECT_EQ(call("GET", "/api/v1/vpn/getAutoBoot").body,
              R"({"errorCode":0,"message":"success.","result":{"enable":0}})");
}

// The setup programs write the same autostart key: getAutoBoot reads what the
// entry says now, whoever changed it (one look at its file per read).
TEST_F(VpnRoutes, GetAutoBootFollowsTheEntryChangedOutsideTheService) {
    // Returns -1 when the reply is not JSON or has no result.
    auto autoBoot = [&] {
        json reply = json::parse(call("GET", "/api/v1/vpn/getAutoBoot").body, nullptr, false);
        return reply.is_object() && reply.contains("result") ? reply["result"].value("enable", -1) : -1;
    };
    ASSERT_EQ(post("/api/v1/vpn/setAutoBoot", R"({"enable":1})").body, R"({"errorCode":0,"message":"success."})");
    EXPECT_EQ(autoBoot(), 1);

    // Another program's store over the same folders, as an uninstaller opens it.
    const platform::Registry outside(parts_->registry.locations());
    auto key = outside.open(platform::Hive::LocalMachine, kAutoStartKeyPath, platform::RegistryKey::Access::ReadWrite);
    ASSERT_TRUE(key);
    struct Step {
        const char* what;
        std::function<bool()> change;
        int expected;
    };
    // Expected readings: a removed value reads 0, a usable path reads 1, a 601-character value
    // reads 0, and deleting the whole key reads 0.
    const Step steps[] = {
        {"value removed", [&] { return key->deleteValue(kAutoStartValueName); }, 0},
        {"value written again", [&] { return key->setString(kAutoStartValueName, "/opt/Ardenta/Quon/Quon"); }, 1},
        {"a value too long to be a path", [&] { return key->setString(kAutoStartValueName, "/" + std::string(600, 'q')); }, 0},
        {"a usable value once more", [&] { return key->setString(kAutoStartValueName, "/opt/Ardenta/Quon/Quon"); }, 1},
        {"the whole key removed", [&] { return outside.deleteTree(platform::Hive::LocalMachine, kAutoStartKeyPath); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Each change must succeed before its read is checked.
        ASSERT_TRUE(step.change());
        EXPECT_EQ(autoBoot(), step.expected);
        EXPECT_EQ(autoBoot(), step.expected);  // and again, from memory
    }
}

TEST_F(VpnRoutes, WebCacheAndUserExperienceRoundTripThroughTheirRoutes) {
    EXPECT_EQ(post("/api/v1/vpn/setWebCache", R"({"cacheData":[{"dataKey":"theme","dataValue":"dark"}]})").body,
              R"({"errorCode":0,"message":"success."})");
    // A key that is not stored ("none") is left out of the result instead of being returned empty.
    EXPECT_EQ(post("/api/v1/vpn/getWebCache", R"({"dataKey":["theme","none"]})").body,
              R"({"errorCode":0,"message":"success.","result":{"cacheData":[{"dataKey":"theme","dataValue":"dark"}]}})");
    // dataKey must be an array; a string throws type_error and the route answers 500.
    auto wrong = post("/api/v1/vpn/getWebCache", R"({"dataKey":"theme"})");
    EXPECT_EQ(wrong.status, 500);
    EXPECT_NE(wrong.body.find("type must be array, but is string"), std::string::npos) << wrong.body;

    for (int enable : {0, 1}) {
        auto set = post("/api/v1/vpn/setUserExperience", json{{"enable", enable}}.dump());
        EXPECT_EQ(set.body, R"({"errorCode":0,"message":"success."})");
        EXPECT_EQ(call("GET", "/api/v1/vpn/getUserExperience").body,
                  json({{"errorCode", 0}, {"message", "success."}, {"result", {{"enable", enable}}}}).dump());
    }
    // Four successful writes and reads were answered, so at least four reply-body lines are
    // expected.
    EXPECT_GE(log_.count("[HTTP] [RES BODY] "), 4u);
}

TEST_F(VpnRoutes, AConnectWaitingForItsAgentDoesNotHoldUpOtherRoutes) {
    storeVpns({{"v1", "ENC-1"}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // The answer signals `entered` when the connect's request reaches the agent, then blocks until
    // released, up to 60s. After that it returns the agent's timeout code, which the route maps to
    // -1100017.
    agent_.answerWith([&](const std::string&) -> std::optional<PeerConnectResult> {
        entered.set_value();
        released.wait_for(60s);
        PeerConnectResult timedOut;
        timedOut.errorCode = -1000002;  // the agent's punch ran out of time
        return timedOut;
    });
    // The connect runs on its own thread because its reply is held back until the release.
    auto connect = std::async(std::launch::async, [&] { return post("/api/v1/vpn/connect", R"({"vpnId":"v1"})"); });
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    // Status reads are answered while the connect is still waiting on the agent.
    for (int i = 0; i < 3; ++i) {
        auto status = call("GET", "/api/v1/vpn/getConnectionStatus");
        EXPECT_EQ(status.status, 200);
    }
    // The connect must still be pending here; otherwise the checks above did not overlap it.
    EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout) << "the connect ended early";
    release.set_value();
    auto reply = connect.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"errorCode":-1100017,"message":"The P2P connection has timed out.","result":{"serverIp":""}})");
}

// A page polls the connection status: at the service's INFO level its
// requests leave no line in the log.
TEST_F(VpnRoutes, PolledStatusRequestsWriteNoInfoLines) {
    // At the service's usual level, only INFO and above are kept.
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    // "onnection status" matches both "connection status" and "Connection status". The counts
    // taken now allow for lines other parts wrote earlier.
    const size_t http = log_.count("[HTTP]"), status = log_.count("onnection status");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/api/v1/vpn/getConnectionStatus").status, 200);
    // Other parts (the usage reporter, the STUN fetch) may log meanwhile.
    EXPECT_EQ(log_.count("[HTTP]"), http) << log_.all();
    EXPECT_EQ(log_.count("onnection status"), status) << log_.all();
}

// The status route runs on the I/O thread; while an outbound-mode change holds
// the list across its tunnel restart, it waits on the handler pool instead, so
// the connections of every I/O thread are still answered meanwhile.
TEST_F(VpnRoutes, StatusWaitsOffTheIoThreadsWhileTheListIsHeld) {
    // More status requests are started than the server has I/O threads.
    constexpr int kWaiting = 8;  // more than the server's I/O threads
    std::vector<std::future<HttpTestResponse>> waiting;
    // A connected entry is put in the table so that withFirstConnected has one to hold.
    parts_->table.beginConnect("vpn-held");
    parts_->table.markConnected("vpn-held", ConnectedTunnel{});
    // While this callback runs, the list is held. The status requests started inside it must wait
    // until it returns.
    parts_->table.withFirstConnected([&](VpnConnectionState&) {
        const size_t entries = log_.count("Get connection status request received");
        for (int i = 0; i < kWaiting; ++i)
            waiting.push_back(std::async(std::launch::async, [&] { return call("GET", "/api/v1/vpn/getConnectionStatus"); }));
        // Each waiting request has logged its entry line, which shows the handler was reached
        // before the lock was taken.
        ASSERT_TRUE(waitUntil(
            [&] { return log_.count("Get connection status request received") >= entries + kWaiting; }, 20s));
        // Answered on the I/O threads: refused by the gate, and an unknown path.
        for (int i = 0; i < 6; ++i) {
            // The gate's refusal and an unknown path are still answered while all the status
            // requests wait.
            EXPECT_EQ(call("GET", "/api/v1/vpn/getConnectionStatus", {}, false).status, 401);
            EXPECT_EQ(call("GET", "/api/v1/vpn/nothing").status, 404);
        }
        // None of the status requests may be answered while the list is held.
        for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "answered under the lock";
    });
    // Once the callback returns, every waiting request is answered with code 0.
    for (auto& w : waiting) {
        auto r = w.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("errorCode", -1), 0) << r.body;
    }
}


// The values the pages poll are answered from memory on the I/O threads: with
// every handler thread held and the tables they were stored in gone from the
// file, each read still answers what was written.
TEST_F(VpnRoutes, PolledReadsAnswerFromMemoryWithThePoolBusyAndTheTablesGone) {
    // The client row is needed for the outbound mode and the language to have a place to be
    // stored.
    ASSERT_TRUE(parts_->db.insertClientId("CLIENT-MEMORY"));  // mode "pac" and language "en_US"
    ASSERT_TRUE(parts_->db.setLanguage("ja_JP"));
    const std::string ok = R"({"errorCode":0,"message":"success."})";
    ASSERT_EQ(post("/api/v1/vpn/setOutbound", R"({"mode":"global"})").body, ok);
    ASSERT_EQ(post("/api/v1/vpn/setUserExperience", R"({"enable":1})").body, ok);
    ASSERT_EQ(post("/api/v1/vpn/setAutoBoot", R"({"enable":1})").body, ok);
    // The system info captured here, language "ja_JP" included, is what must still be answered
    // after the tables are dropped.
    const json sysInfo = json::parse(call("GET", "/api/v1/vpn/getSysInfo").body, nullptr, false);
    ASSERT_EQ(sysInfo.value("errorCode", -1), 0) << sysInfo.dump();
    ASSERT_EQ(sysInfo["result"].value("userLanguage", ""), "ja_JP");

    // More holds than the handler threads, so some of them stay queued.
    constexpr int kHolds = 8;  // more than the handler threads
    std::vector<std::future<HttpTestResponse>> holds;
    for (int i = 0; i < kHolds; ++i)
        holds.push_back(std::async(std::launch::async, [&] { return call("GET", "/test/hold"); }));
    // At least three handler threads are taken before the reads start.
    ASSERT_TRUE(waitUntil([&] { return held_.load() >= 3; }, 20s));  // the fixture's pool: 3 threads
    {
        // Dropping the tables means any read that went to the database would fail. The replies
        // below can only come from memory.
        RawDb raw(parts_->db.file());
        ASSERT_TRUE(raw.exec("DROP TABLE client_info; DROP TABLE client_cache;"));
    }

    struct Case {
        const char* path;
        json result;
    } cases[] = {
        {"/api/v1/vpn/getOutbound", {{"mode", "global"}}},
        {"/api/v1/vpn/getUserExperience", {{"enable", 1}}},
        {"/api/v1/vpn/getAutoBoot", {{"enable", 1}}},
        {"/api/v1/vpn/getSysInfo", sysInfo["result"]},
        {"/api/v1/vpn/getResourceIcons", {{"icons", json::object()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = call("GET", c.path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, json({{"errorCode", 0}, {"message", "success."}, {"result", c.result}}).dump());
    }
    // Fewer holds running than were started shows the pool was full during the reads.
    EXPECT_LT(held_.load(), kHolds) << "the pool was not full";
    releaseHeld();
    // After the release, every hold, including the queued ones, is answered 200.
    for (auto& h : holds) EXPECT_EQ(h.get().status, 200);
}

// What stat and the bytes say of a file; equal when it was not written.
struct FileState {
    // Equal only if existence, size, nanosecond modification time, and content all match. A
    // missing file gives the default state.
    bool exists = false;
    off_t size = 0;
    long long mtimeNs = 0;
    std::string bytes;
    bool operator==(const FileState&) const = default;
};

FileState fileState(const fs::path& file) {
    FileState f;
    struct stat st{};
    // If stat fails, the file is treated as absent.
    if (stat(file.c_str(), &st) != 0) return f;
    f.exists = true;
    f.size = st.st_size;
    // Seconds and nanoseconds are combined, so a rewrite within the same second still changes the
    // value.
    f.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    f.bytes = readWholeFile(file);
    return f;
}

// A write of the value already stored answers success and leaves the
// database and its log as they were; a changing one reaches them.
TEST_F(VpnRoutes, AWriteOfTheStoredValueLeavesTheDatabaseFilesUntouched) {
    ASSERT_TRUE(parts_->db.insertClientId("CLIENT-UNCHANGED"));  // the outbound mode lives in its row
    const std::string ok = R"({"errorCode":0,"message":"success."})";
    ASSERT_EQ(post("/api/v1/vpn/setOutbound", R"({"mode":"global"})").body, ok);
    ASSERT_EQ(post("/api/v1/vpn/setUserExperience", R"({"enable":1})").body, ok);
    const fs::path db = parts_->db.file();
    // The database file and the file beside it with the "-wal" suffix; both are compared before
    // and after.
    auto files = [&] { return std::vector<FileState>{fileState(db), fileState(db.string() + "-wal")}; };
    const auto before = files();
    // Both files must exist, or an unchanged comparison would prove nothing.
    ASSERT_TRUE(before[0].exists && before[1].exists);

    struct Case {
        const char* path;
        const char* body;
    } same[] = {{"/api/v1/vpn/setOutbound", R"({"mode":"global"})"},
                {"/api/v1/vpn/setUserExperience", R"({"enable":1})"},
                {"/api/v1/vpn/setUserExperience", R"({"enable":7})"}};
    for (const auto& c : same) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post(c.path, c.body).body, ok);
        // The database files must stay exactly the same after a write of the value already stored.
        EXPECT_TRUE(files() == before) << "the database files changed";
    }
    EXPECT_EQ(call("GET", "/api/v1/vpn/getOutbound").body, R"({"errorCode":0,"message":"success.","result":{"mode":"global"}})");

    // A different mode must reach the files, and the first client row reads back "pac".
    ASSERT_EQ(post("/api/v1/vpn/setOutbound", R"({"mode":"pac"})").body, ok);
    EXPECT_FALSE(files() == before) << "a changed value was not written";
    RawDb raw(db);
    EXPECT_EQ(raw.one("SELECT outbound_mode FROM client_info ORDER BY id LIMIT 1"), "pac");
}

}  // namespace
