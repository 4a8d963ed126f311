// Connect and disconnect requests to the peer agent over the test's hub
// behind a TLS server on 127.0.0.1, answered by the scripted stand-in agent,
// which the launcher starts from a private program folder as the service does.
#include <future>
#include <regex>

#include "common/P2PMessages.h"
#include "service/core/log/CrowFileLogger.h"
#include "service/core/settings/Constants.h"
#include "service/vpn/PeerAgentClient.h"
#include "test_support/HubFixture.h"
#include "test_support/StandInAgent.h"

using namespace hubtest;
using nlohmann::json;

namespace {

// The disconnect as the connection manager asks it: sent, then its answer awaited.
bool disconnectAndWait(PeerAgentRequests& peers, const std::string& encryptInfo) {
    // sendVpnDisconnect returns a pending handle and awaitVpnDisconnect blocks on it. This helper
    // joins the two steps, so a test gets one bool: false when no agent listens, when the answer
    // is unreadable or a failure, or when the wait runs out.
    auto pending = peers.sendVpnDisconnect(encryptInfo);
    return peers.awaitVpnDisconnect(pending);
}

// The exact subscribe texts the agent sends, spacing included. The tests look for them verbatim in
// the hub's log, so a changed space in the agent's script makes those checks fail.
const std::string kSubscribeConnectText = "{\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/connect\"}";
const std::string kSubscribeDisconnectText = "{\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/disconnect\"}";

// An answer's "data" as the agent writes it.
json result(int code, const std::string& msg = "") {
    // nlohmann's default json keeps object keys sorted, so dump() writes these five keys in this
    // order. The tests compare that text character for character with the agent's sent line. The
    // null fields mean no cloud error, no tracking and no punch result.
    return {{"cloudErrorResult", nullptr}, {"errorCode", code}, {"eventTracking", nullptr}, {"msg", msg},
            {"punchResult", nullptr}};
}
// Takes the answer by value and returns the changed copy, so the helpers nest, as in
// withPunch(withCloudError(result(...), ...), ...). The cloud error is a JSON text inside a string
// field, which the client must parse on its own.
json withCloudError(json r, const std::string& text) {
    r["cloudErrorResult"] = text;
    return r;
}
json withPunch(json r, const std::string& cloudResponseJson) {
    r["punchResult"] = {{"cloudResponseJson", cloudResponseJson},
                        {"endPointAddress", "198.51.100.7"},
                        {"endPointPort", 40000},
                        {"listenPort", 51820}};
    return r;
}

// The cloud's configuration, already holding a listen port and an endpoint.
const std::string kCloudText =
    R"({"deviceName":"Office","endPointAddress":"10.9.9.9","endPointPort":2,"listenPort":1,)"
    R"("wgConfig":{"wgInterface":{"address":"10.8.0.2/32","privateKey":"PRIVATE-KEY-SECRET-789"},)"
    R"("wgPeer":[{"allowedIpList":["10.8.0.0/24"],"keepAlive":25,"publicKey":"PUB"}]}})";

// The client copies this into each connect's data as iceCloudUrl; the connect test checks it
// there.
const std::string kCloudHost = "cloud.example.test:8443";

// The agent chooses a scripted step by its "match" value. Each test sends that same value as the
// request's encryptInfo, so one script can answer several requests differently.
json step(const std::string& match, json fields) {
    fields["match"] = match;
    return fields;
}

// Each test gets a fresh agent folder, a launcher given to the hub and a client with a 20 s wait.
// The agent process is not started until startAgent, so a test can first check what happens with
// no agent at all.
class PeerRequests : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // The agent runs from agentDir, a folder of its own, as the service's launcher would start
        // it.
        agent = std::make_unique<testsupport::StandInAgent>(STAND_IN_AGENT, agentDir.path());
        startWith(agent->launcher());
        // Long enough never to run out while an answer is on its way; the
        // "timeout" lines then show a caller that waited when it should not.
        peers = std::make_unique<PeerAgentClient>(*hub, endpoints(), PeerAgentClientOptions{20s});
    }

    // The cloud host the service names to the agent.
    static EndpointsSource endpoints() {
        // The source is a callable, so the client asks for the endpoints when it needs them. This
        // one always yields the same cloud host and leaves the other fields at their defaults.
        return [] {
            EnvironmentEndpoints e;
            e.cloudHost = kCloudHost;
            return e;
        };
    }

    void TearDown() override {
        if (agent) agent->launcher().stopAll();  // first: the link's close then starts no agent
        // The client was built on *hub, so it is destroyed before the base class tears the hub
        // down.
        peers.reset();
        HubTest::TearDown();
        // The agent object goes last. agentDir is declared before it, so the folder outlives the
        // agent.
        agent.reset();
    }

    // Starts the agent as the service does and waits until the hub has
    // confirmed its subscriptions.
    void startAgent(const json& scenario = json::object(), size_t topics = 2) {
        // The scenario is written before the start, so the agent reads it when it launches. The
        // default empty object gives every request the default answer, which the first test
        // accepts as success.
        agent->writeScenario(scenario.dump());
        // The agent is pointed at the TLS server's port on 127.0.0.1.
        agent->launcher().start(app->port());
        // Each subscription the hub confirms shows up as one "message" line holding kSuccess. The
        // count is 2 by default (connect and disconnect), or 1 when the scenario limits the
        // topics. Sending a request before this point would fail at once with "No P2P process
        // connected".
        ASSERT_TRUE(eventually([&] { return journalLines("message " + kSuccess).size() == topics; }))
            << journalText() << log.all();
    }

    std::string journalText() { return agent->journalText(); }
    std::vector<std::string> journalLines(const std::string& prefix) { return agent->journalLines(prefix); }

    // Requests the agent received on the topic (or answers it sent), in order.
    std::vector<json> onTopic(const std::string& prefix, const std::string& topic) {
        std::vector<json> out;
        for (const auto& text : journalLines(prefix)) {
            // Parsing without exceptions turns bad text into a discarded value, which is not an
            // object. Subscription acknowledgements and any line without a topic or requestId are
            // skipped rather than failing the test.
            json m = json::parse(text, nullptr, false);
            if (m.is_object() && m.value("topic", "") == topic && m.contains("requestId")) out.push_back(m);
        }
        return out;
    }
    // "message " lines are what the agent received; "sent " lines, used below, are what it
    // answered.
    std::vector<json> received(const std::string& topic) { return onTopic("message ", topic); }
    std::vector<json> sent(const std::string& topic) { return onTopic("sent ", topic); }

    TempDir agentDir;
    std::unique_ptr<testsupport::StandInAgent> agent;
    std::unique_ptr<PeerAgentClient> peers;
};

}  // namespace

// Both requests must fail at once, without waiting, while no agent is linked. Once the agent runs,
// the requests reach it and only it.
TEST_F(PeerRequests, WithoutAnAgentNothingIsSentAndNobodyWaits) {
    // A local client without the secret, listening on the agent's topics on
    // the web application's path, and one guessing on the peer-link path.
    auto webApp = subscriber({kP2PConnectTopic, kP2PDisconnectTopic});
    auto guess = client();
    // The wrong value in the secret header gets this connection refused, so no guessing client can
    // take the agent's place.
    EXPECT_FALSE(guess->connect(kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, "guess"}}));

    EXPECT_FALSE(peers->requestVpnConnect("CLIENT-1", "ENC-1", "stun.example.net", "router"));
    EXPECT_FALSE(disconnectAndWait(*peers, "ENC-1"));
    EXPECT_TRUE(log.contains("No P2P process connected to handle VPN connect request"));
    EXPECT_TRUE(log.contains("No P2P process connected to handle VPN disconnect request"));
    // Without a timeout line, the client gave up at once instead of sitting out its 20 s wait.
    EXPECT_FALSE(log.contains("request timeout"));
    // The web-app subscriber listens on the same topics yet receives nothing: requests go only
    // over the agent's link.
    expectNothingPending(*webApp);

    // With the agent running, the agent alone is asked.
    startAgent();
    EXPECT_TRUE(peers->requestVpnConnect("CLIENT-1", "ENC-1", "stun.example.net", "router"));
    EXPECT_TRUE(disconnectAndWait(*peers, "ENC-1"));
    EXPECT_EQ(received(kP2PConnectTopic).size(), 1u);
    EXPECT_EQ(received(kP2PDisconnectTopic).size(), 1u);
    expectNothingPending(*webApp);
}

TEST_F(PeerRequests, AgentSubscribesWithItsOwnTextsAndGetsTheRequestFields) {
    // Only a disconnect carrying ENC-FAIL gets error code -1000001. Every other request gets the
    // default answer.
    startAgent({{"disconnect", json::array({step("ENC-FAIL", {{"data", result(-1000001)}})})}});
    EXPECT_TRUE(log.contains("Websocket recevie message " + kSubscribeConnectText)) << log.all();
    EXPECT_TRUE(log.contains("Websocket recevie message " + kSubscribeDisconnectText)) << log.all();

    auto r = peers->requestVpnConnect("CLIENT-1", "ENC-1", "stun.example.net", "router");
    ASSERT_TRUE(r);
    // The default answer, result(0), folds into a default PeerConnectResult: code 0, an empty msg
    // and no optional parts.
    EXPECT_EQ(*r, PeerConnectResult{});
    EXPECT_TRUE(disconnectAndWait(*peers, "ENC-1"));
    EXPECT_FALSE(disconnectAndWait(*peers, "ENC-FAIL"));

    auto connects = received(kP2PConnectTopic);
    ASSERT_EQ(connects.size(), 1u);
    // Four fields come from the caller's arguments; iceCloudUrl comes from the endpoints source
    // instead.
    EXPECT_EQ(connects[0]["data"], (json{{"clientId", "CLIENT-1"},
                                         {"deviceType", "router"},
                                         {"encryptInfo", "ENC-1"},
                                         {"iceCloudUrl", kCloudHost},
                                         {"stunUrl", "stun.example.net"}}));
    // A lowercase version-4 UUID: the digit 4 opens the third group, and 8, 9, a or b opens the
    // fourth.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(connects[0].value("requestId", ""), uuid4)) << connects[0];
    auto disconnects = received(kP2PDisconnectTopic);
    ASSERT_EQ(disconnects.size(), 2u);
    // Only the first disconnect is checked here; the second carries ENC-FAIL.
    EXPECT_EQ(disconnects[0]["data"], (json{{"encryptInfo", "ENC-1"}}));
    // The answers in the agent's form: compact, keys in order, id copied.
    auto answers = sent(kP2PConnectTopic);
    ASSERT_EQ(answers.size(), 1u);
    // The connect was answered before any disconnect, so it is the journal's first "sent" line.
    EXPECT_EQ(journalLines("sent ")[0], json({{"data", result(0)},
                                              {"method", "message"},
                                              {"requestId", connects[0]["requestId"]},
                                              {"topic", kP2PConnectTopic}})
                                            .dump());
}

TEST_F(PeerRequests, AgentOnTheConnectTopicOnlyGetsConnectsWhileADisconnectFailsAtOnce) {
    // The agent subscribes to the connect topic alone, so startAgent waits for one confirmation,
    // not two.
    startAgent({{"topics", json::array({"connect"})}}, 1);
    EXPECT_TRUE(log.contains("Websocket recevie message " + kSubscribeConnectText));
    EXPECT_FALSE(log.contains(kSubscribeDisconnectText));

    EXPECT_TRUE(peers->requestVpnConnect("CLIENT-1", "ENC-1", "stun.example.net", "router"));
    EXPECT_FALSE(disconnectAndWait(*peers, "ENC-1"));
    EXPECT_TRUE(log.contains("No P2P process connected to handle VPN disconnect request"));
    EXPECT_FALSE(log.contains("VPN disconnect request timeout"));
    EXPECT_EQ(received(kP2PConnectTopic).size(), 1u);
    EXPECT_TRUE(received(kP2PDisconnectTopic).empty());
}

// "data" missing or not a P2PRequestResult: the caller wakes with the answer,
// not at the end of its wait.
TEST_F(PeerRequests, UnreadableAnswerWakesTheCallerAtOnce) {
    // Each case is an answer the client cannot read as a result: "data" is missing, has the wrong
    // type, or holds an errorCode that is a text.
    const std::vector<std::pair<std::string, json>> cases = {
        {"no data", {{"noData", true}}},
        {"data a number", {{"data", 5}}},
        {"data a text", {{"data", "errorCode 0"}}},
        {"data a list", {{"data", json::array({0})}}},
        {"errorCode a text", {{"data", {{"errorCode", "0"}}}}},
    };
    // The same steps serve both topics, because each case name is sent as encryptInfo in the
    // connect and in the disconnect alike.
    json connectSteps = json::array(), disconnectSteps = json::array();
    for (const auto& [name, fields] : cases) {
        connectSteps.push_back(step(name, fields));
        disconnectSteps.push_back(step(name, fields));
    }
    startAgent({{"connect", connectSteps}, {"disconnect", disconnectSteps}});

    for (const auto& [name, fields] : cases) {
        SCOPED_TRACE(name);
        // Counted before and after, so each request must add exactly one Critical line; the log
        // keeps growing across cases.
        size_t before = log.count("The agent's answer to the connect request does not read", qlog::LogLevel::Critical);
        EXPECT_FALSE(peers->requestVpnConnect("CLIENT-1", name, "stun.example.net", "router"));
        EXPECT_EQ(log.count("The agent's answer to the connect request does not read", qlog::LogLevel::Critical),
                  before + 1);
        before = log.count("The agent's answer to the disconnect request does not read", qlog::LogLevel::Critical);
        EXPECT_FALSE(disconnectAndWait(*peers, name));
        EXPECT_EQ(log.count("The agent's answer to the disconnect request does not read", qlog::LogLevel::Critical),
                  before + 1);
    }
    EXPECT_FALSE(log.contains("Exception in requestVpn"));
    EXPECT_FALSE(log.contains("request timeout"));
    // Every unreadable answer removed its pending entry; none is left behind for the wait to
    // expire.
    EXPECT_EQ(hub->pendingCount(), 0u);
}

// The agent's link closes while a request waits (the agent ended): the
// caller wakes at once and the log says what happened.
TEST_F(PeerRequests, ALinkThatClosesWhileARequestWaitsReadsAsSuch) {
    // The 30 s delay is longer than both the client's 20 s wait and the 10 s bound below. A caller
    // ready within 10 s can only have been woken by the link closing.
    const json held = json::array({step("E", {{"data", {{"errorCode", 0}}}, {"delayMs", 30000}})});
    startAgent({{"connect", held}, {"disconnect", held}});
    auto connect = std::async(std::launch::async, [&] {
        return peers->requestVpnConnect("CLIENT-1", "E", "stun.example.net", "router").has_value();
    });
    auto disconnect = std::async(std::launch::async, [&] { return disconnectAndWait(*peers, "E"); });
    // Both requests must be pending in the hub before the agent stops. Otherwise a request could
    // be sent after the link ended and fail for lack of an agent instead.
    ASSERT_TRUE(eventually([&] { return hub->pendingCount() == 2; }));
    agent->launcher().stopAll();  // the agent ends: its link closes
    for (auto* asked : {&connect, &disconnect}) {
        ASSERT_EQ(asked->wait_for(10s), std::future_status::ready) << "a caller still waits";
        EXPECT_FALSE(asked->get());
    }
    for (const char* request : {"connect", "disconnect"})
        EXPECT_TRUE(log.contains(std::string("the agent's link closed while the ") + request + " request was pending",
                                 qlog::LogLevel::Warning))
            << log.all();
    EXPECT_FALSE(log.contains("Exception in requestVpn")) << log.all();
    // The waits were ended by a delivered result, not by a promise dropped without one.
    EXPECT_FALSE(log.contains("Broken promise")) << log.all();
}

TEST_F(PeerRequests, AnswerIsFoldedIntoOneResult) {
    // One answer the agent sends, together with the result the client must fold it into.
    struct Row {
        std::string name;
        json answer;
        int32_t code;
        std::string msg;
        std::optional<std::string> newEncryptInfo;
        bool vpnInfo;
        std::vector<std::string> lines;    // each written once for this answer
        std::vector<std::string> noLines;  // not written for it
    };
    const std::string newInfo = "Received new encryptInfo: ";
    const std::string badEncrypt = "Failed to parse cloudErrorResult for encryptInfo: ";
    const std::string badCloud = "Failed to parse cloudErrorResult: ";
    const std::string badConfig = "Failed to parse cloud response JSON: ";
    // The rows show the folding rules. A parseable cloud object overrides errorCode and msg, and a
    // missing msg gives an empty one. Cloud text that does not parse keeps the agent's code and
    // msg. A new encryptInfo comes only with -501007 and a text result.encryptInfo. vpnInfo comes
    // only from a non-empty, parseable cloudResponseJson. The cloud-error half and the
    // configuration half each work when the other fails.
    const std::vector<Row> rows = {
        {"the cloud's -501007 over the agent's code",
         withCloudError(result(-2028, "agent msg"),
                        R"({"errorCode":-501007,"msg":"encrypt info expired","result":{"encryptInfo":"NEW-INFO"}})"),
         -501007, "encrypt info expired", "NEW-INFO", false,
         {"Using cloud error: errorCode=-501007, msg=encrypt info expired", newInfo}, {badCloud}},
        {"cloud object without errorCode, with msg", withCloudError(result(9, "agent msg"), R"({"msg":"cloud msg"})"),
         9, "cloud msg", std::nullopt, false, {"Using cloud error: errorCode=9, msg=cloud msg"}, {}},
        {"cloud object without errorCode or msg", withCloudError(result(9, "agent msg"), R"({"detail":1})"), 9, "",
         std::nullopt, false, {"Using cloud error: errorCode=9, msg="}, {}},
        {"cloud text not JSON", withCloudError(result(9, "agent msg"), "<html>Bad gateway</html>"), 9, "agent msg",
         std::nullopt, false, {badCloud}, {"Using cloud error"}},
        {"cloud errorCode a text", withCloudError(result(9, "agent msg"), R"({"errorCode":"-501007"})"), 9,
         "agent msg", std::nullopt, false, {badCloud}, {badEncrypt}},
        {"-501007 without result", withCloudError(result(0), R"({"errorCode":-501007,"msg":"m"})"), -501007, "m",
         std::nullopt, false, {}, {newInfo, badEncrypt}},
        {"-501007 with encryptInfo not a text",
         withCloudError(result(0), R"({"errorCode":-501007,"result":{"encryptInfo":5}})"), -501007, "", std::nullopt,
         false, {badEncrypt}, {newInfo}},
        {"the agent's -501007 without a cloud error", result(-501007, "m"), -501007, "m", std::nullopt, false, {},
         {newInfo, badEncrypt}},
        {"empty cloudResponseJson", withPunch(result(0), ""), 0, "", std::nullopt, false, {},
         {"got cloudResponseJson", badConfig}},
        {"configuration with the punched path", withPunch(result(0), kCloudText), 0, "", std::nullopt, true,
         {"got cloudResponseJson from P2P: "}, {badConfig}},
        {"configuration not JSON, cloud error still read",
         withPunch(withCloudError(result(3, "agent"),
                                  R"({"errorCode":-501007,"msg":"again","result":{"encryptInfo":"NEW-2"}})"),
                   "{broken"),
         -501007, "again", "NEW-2", false, {badConfig, newInfo}, {badCloud}},
        {"cloud error not JSON, configuration still read",
         withPunch(withCloudError(result(3, "agent"), "<html>"), kCloudText), 3, "agent", std::nullopt, true,
         {badCloud}, {badConfig}},
    };
    json steps = json::array();
    // One step per row, matched by the row name, which the loop below sends as encryptInfo.
    for (const auto& row : rows) steps.push_back(step(row.name, {{"data", row.answer}}));
    startAgent({{"connect", steps}});

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted beforehand, because earlier rows may already have written the same line.
        std::map<std::string, size_t> before;
        for (const auto& l : row.lines) before[l] = log.count(l);
        for (const auto& l : row.noLines) before[l] = log.count(l);

        auto r = peers->requestVpnConnect("CLIENT-1", row.name, "stun.example.net", "router");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->errorCode, row.code);
        EXPECT_EQ(r->msg, row.msg);
        EXPECT_EQ(r->newEncryptInfo, row.newEncryptInfo);
        EXPECT_FALSE(r->eventTracking);
        ASSERT_EQ(r->vpnInfo.has_value(), row.vpnInfo);
        if (row.vpnInfo) {
            EXPECT_EQ(r->vpnInfo->listenPort, 51820);
            EXPECT_EQ(r->vpnInfo->endPointAddress, "198.51.100.7");
            EXPECT_EQ(r->vpnInfo->endPointPort, 40000);
            EXPECT_EQ(r->vpnInfo->deviceName, "Office");
            EXPECT_EQ(r->vpnInfo->wgConfig.wgInterface.privateKey, "PRIVATE-KEY-SECRET-789");
            ASSERT_EQ(r->vpnInfo->wgConfig.wgPeer.size(), 1u);
            EXPECT_EQ(r->vpnInfo->wgConfig.wgPeer[0].keepAlive, 25);
        }
        // Each expected line is written exactly once for this answer, not once per field it
        // touches.
        for (const auto& l : row.lines) EXPECT_EQ(log.count(l), before[l] + 1) << l;
        for (const auto& l : row.noLines) EXPECT_EQ(log.count(l), before[l]) << l;
    }
}

TEST_F(PeerRequests, EventTrackingIsPassedOnUnchanged) {
    // A nested list and a 64-bit number show that the tracking object is handed on whole, not
    // rebuilt field by field.
    json tracking = {{"stage", 4}, {"devNATType", {1, 2}}, {"startTime", 1700000000000LL}};
    json answer = result(-2028, "punch failed");
    answer["eventTracking"] = tracking;
    startAgent({{"connect", json::array({step("ENC-1", {{"data", answer}})})}});
    auto r = peers->requestVpnConnect("CLIENT-1", "ENC-1", "stun.example.net", "router");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode, -2028);
    EXPECT_EQ(r->msg, "punch failed");
    EXPECT_EQ(r->eventTracking, tracking);
}

TEST_F(PeerRequests, TwoConnectsAnsweredOutOfOrderEachReachItsCaller) {
    // VPN-A's answer is held until VPN-B's request is in, and goes out after B's.
    startAgent({{"connect", json::array({step("VPN-A", {{"afterRequests", 2}, {"data", result(0, "for A")}}),
                                         step("VPN-B", {{"data", result(-2028, "for B")}})})}});
    auto a = std::async(std::launch::async, [&] { return peers->requestVpnConnect("CLIENT-1", "VPN-A", "stun", "router"); });
    // B is sent only after the agent has A's request, so A is surely the first of the two
    // requests.
    ASSERT_TRUE(eventually([&] { return received(kP2PConnectTopic).size() == 1; }));
    auto b = std::async(std::launch::async, [&] { return peers->requestVpnConnect("CLIENT-1", "VPN-B", "stun", "router"); });
    // B's result is taken first: it returns while A's answer is still held, and each result
    // reaches its own caller.
    auto resultB = b.get();
    auto resultA = a.get();
    ASSERT_TRUE(resultA);
    ASSERT_TRUE(resultB);
    EXPECT_EQ(resultA->msg, "for A");
    EXPECT_EQ(resultA->errorCode, 0);
    EXPECT_EQ(resultB->msg, "for B");
    EXPECT_EQ(resultB->errorCode, -2028);

    auto requests = received(kP2PConnectTopic);
    auto answers = sent(kP2PConnectTopic);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(requests[0]["requestId"], requests[1]["requestId"]);
    EXPECT_EQ(requests[0]["data"]["encryptInfo"], "VPN-A");
    EXPECT_EQ(answers[0]["requestId"], requests[1]["requestId"]);  // B answered first
    EXPECT_EQ(answers[1]["requestId"], requests[0]["requestId"]);
}

TEST_F(PeerRequests, ShortInjectedWaitRunsOut) {
    // A second client on the same hub with a 300 ms wait. The fixture's 20 s client stays in place
    // for the last request.
    PeerAgentClient impatient(*hub, endpoints(), PeerAgentClientOptions{300ms});
    // Three ways to run out: no answer at all, an answer under a requestId nobody asked with, and
    // an answer after 1500 ms.
    startAgent({{"connect", json::array({step("SILENT", {{"silent", true}}),
                                         step("WRONG-ID", {{"requestId", "00000000-0000-4000-8000-000000000000"}}),
                                         step("LATE", {{"delayMs", 1500}, {"data", result(0, "late")}})})},
                {"disconnect", json::array({step("SILENT", {{"silent", true}})})}});

    for (const char* encryptInfo : {"SILENT", "WRONG-ID", "LATE"}) {
        SCOPED_TRACE(encryptInfo);
        size_t before = log.count("VPN connect request timeout");
        EXPECT_FALSE(impatient.requestVpnConnect("CLIENT-1", encryptInfo, "stun", "router"));
        // Each case writes exactly one timeout line.
        EXPECT_EQ(log.count("VPN connect request timeout"), before + 1);
    }
    EXPECT_FALSE(disconnectAndWait(impatient, "SILENT"));
    EXPECT_TRUE(log.contains("VPN disconnect request timeout"));

    // The late answer still arrives, read by nobody; the next request is served.
    ASSERT_TRUE(eventually([&] { return journalText().find(R"("msg":"late")") != std::string::npos; }));
    // ON-TIME matches no step, so it gets the default answer; the stray late answer did not take
    // its place.
    auto r = peers->requestVpnConnect("CLIENT-1", "ON-TIME", "stun", "router");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode, 0);
}

TEST_F(PeerRequests, LogAtInfoHoldsNoSecretInTheClear) {
    TempDir logDir;
    CrowFileLogger::Options options;
    options.basePath = logDir.path() / "tools";
    {
        CrowFileLogger file(options);  // sets the threshold to its start-up level
        // Set after the logger is built, because its constructor sets the threshold to its own
        // start-up level.
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        qlog::logger::setHandler(&file);
        json answer = withPunch(withCloudError(result(-2028, "agent"),
                                               R"({"errorCode":-501007,"msg":"expired","result":{"encryptInfo":"NEW-ENCRYPT-SECRET-321"}})"),
                                kCloudText);
        startAgent({{"connect", json::array({step("ENCRYPT-INFO-SECRET-456", {{"data", answer}})})},
                    {"disconnect",
                     json::array({step("ENCRYPT-INFO-SECRET-456", {{"data", withPunch(result(0), kCloudText)}})})}});
        auto r = peers->requestVpnConnect("CLIENT-ID-SECRET-123", "ENCRYPT-INFO-SECRET-456", "stun", "router");
        EXPECT_TRUE(disconnectAndWait(*peers, "ENCRYPT-INFO-SECRET-456"));
        // The fixture's log handler comes back before the assertions and before the file logger's
        // block ends.
        qlog::logger::setHandler(&log);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->newEncryptInfo, "NEW-ENCRYPT-SECRET-321");
        ASSERT_TRUE(r->vpnInfo);
    }
    // Read once the file logger's block has ended.
    std::string text = readWholeFile(logDir.path() / "tools.log");
    // Each of these lines must appear, showing that requests, answers and subscriptions were
    // logged at Info.
    for (const char* line : {"Sending VPN connect request via WebSocket: encryptInfo=", "[P2P REQ] ", "[P2P RES] ",
                             "got cloudResponseJson from P2P: ", "Received new encryptInfo: ",
                             "Sending VPN disconnect request via WebSocket: encryptInfo=", "[P2P DISCONNECT REQ] ",
                             "[P2P DISCONNECT RES] ", "Websocket recevie message "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // None of the client id, the encryptInfo values or the private key may appear in the written
    // log.
    for (const char* secret : {"CLIENT-ID-SECRET-123", "ENCRYPT-INFO-SECRET-456", "NEW-ENCRYPT-SECRET-321",
                               "PRIVATE-KEY-SECRET-789"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}
