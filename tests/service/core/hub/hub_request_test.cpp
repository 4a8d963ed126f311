// Requests to the peer agent over the hub, answered by a scripted peer on the
// peer-link path; the peer-link path's admission and close.
#include "test_support/HubFixture.h"

#include <regex>

#include "common/JsonText.h"
#include "common/P2PMessages.h"
#include "common/Redact.h"

using namespace hubtest;
using nlohmann::json;

namespace {

// The request most tests send; its data must reach the peer unchanged, as the json(kRequest) check
// below shows.
const P2PTaskRequest kRequest{"CLIENT-ID-SECRET", "router", "ENCRYPT-INFO-SECRET", "stun.example:3478", "ice"};

// A request as the peer sees it, checked for its exact form.
struct SeenRequest {
    // The requestId chosen by the hub; an answer must carry it back.
    std::string id;
    json data;
};

// Reads the next message and checks its exact form: equal to its own compact, key-ordered dump,
// exactly three members and the given topic. json::parse throws on text that is not JSON, which
// fails the test. When nothing arrives, it returns an empty id and null data after the failed
// expectation.
SeenRequest readRequest(WsTestClient& peer, const std::string& topic) {
    auto text = peer.read();
    EXPECT_TRUE(text) << peer.lastError();
    if (!text) return {};
    json message = json::parse(*text);
    EXPECT_EQ(*text, toJsonText(message)) << "compact, keys in order";
    EXPECT_EQ(message.size(), 3u);
    EXPECT_EQ(message.value("topic", ""), topic);
    return {message.value("requestId", ""), message["data"]};
}

// An answer as the peer sends it: a JSON-mode "message" carrying the request's id. The topic
// defaults to the connect topic, and dump() gives compact text.
std::string answer(const std::string& id, const json& data, const std::string& topic = kP2PConnectTopic) {
    json m = {{"method", "message"}, {"topic", topic}, {"requestId", id}, {"data", data}};
    return m.dump();
}

// A result carrying a punch result whose last field holds "PRIVATE-KEY", a marker checked later to
// stay out of the log. On return it becomes json through the type's conversion.
json resultJson(int code, const std::string& msg) {
    P2PRequestResult r;
    r.errorCode = code;
    r.msg = msg;
    r.punchResult = PunchResult{51820, "198.51.100.7", 40000, R"({"wgConfig":"PRIVATE-KEY"})"};
    return r;
}

// Why the request got no answer; nothing when it got one.
template <typename T>
std::optional<RequestFailure> failure(std::future<T>& f) {
    // get() rethrows whatever the promise holds. A PeerRequestError gives its reason, any other
    // exception leaves this function and fails the test, and a value gives nullopt.
    try {
        f.get();
    } catch (const PeerRequestError& e) {
        return e.why();
    }
    return std::nullopt;
}

// An answer type whose reading calls back into the hub, as a caller's own
// code may: the hub must not hold its mutex while an answer is handed over.
WebsocketContext* reenteredHub = nullptr;
struct ReenteringAnswer {
    // Starts at 99 so that a conversion that never ran cannot pass as zero.
    size_t pendingSeen = 99;
};
// nlohmann calls this hook while turning the answer's data into the requested type. It asks the
// hub for its pending count, which would block if the hub held its mutex during the handover.
void from_json(const json&, ReenteringAnswer& a) { a.pendingSeen = reenteredHub->pendingCount(); }

}  // namespace

TEST_F(HubTest, AnswerIsHandedOverOutsideTheHubLock) {
    start();
    // A global, because from_json cannot take the hub as an argument.
    reenteredHub = hub;
    auto peer = openPeer();
    peer->sendText(subscribeMsg(kP2PConnectTopic));
    ASSERT_EQ(peer->read().value_or("<none>"), kSuccess);
    // The result is empty when no listener qualifies; here it is dereferenced as a future.
    auto future = hub->sendSocketRequest<ReenteringAnswer>(kP2PConnectTopic, kRequest);
    ASSERT_TRUE(future);
    auto seen = readRequest(*peer, kP2PConnectTopic);
    peer->sendText(answer(seen.id, resultJson(0, "ok")));
    ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
    // Zero shows that the entry was removed before the answer was converted, and that the lock was
    // free.
    EXPECT_EQ(future->get().pendingSeen, 0u);
    expectNothingPending(*peer);
}

// Requests on two peer-link connections: closing one must fail only its own requests, with no
// sweep involved.
TEST_F(HubTest, PeerLinkCloseFailsItsPendingRequestsAtOnce) {
    start();  // the sweep does not run: only the close can end the requests
    auto other = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto asked = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    ASSERT_TRUE(asked);
    auto seenByOther = readRequest(*other, kP2PConnectTopic);

    auto peer = subscriber({kP2PDisconnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto first = hub->sendSocketRequest<P2PRequestResult>(kP2PDisconnectTopic, P2PDisconnectRequest{"E"});
    auto second = hub->sendSocketRequest<P2PRequestResult>(kP2PDisconnectTopic, P2PDisconnectRequest{"F"});
    ASSERT_TRUE(first && second);
    readRequest(*peer, kP2PDisconnectTopic);
    readRequest(*peer, kP2PDisconnectTopic);
    // Three pending over two connections: one on the other connection, two on the peer.
    EXPECT_EQ(hub->pendingCount(), 3u);

    // A normal close with code 1000; the hub fails the two requests sent on this connection.
    peer->close(1000, "agent exits");
    ASSERT_EQ(first->wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(failure(*first), RequestFailure::LinkClosed);
    EXPECT_EQ(failure(*second), RequestFailure::LinkClosed);
    // The request to the connection still open waits on.
    EXPECT_EQ(hub->pendingCount(), 1u);
    // wait_for(0s) only polls: the request to the other connection is still waiting.
    EXPECT_EQ(asked->wait_for(0s), std::future_status::timeout);
    other->sendText(answer(seenByOther.id, resultJson(0, "ok")));
    ASSERT_EQ(asked->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(asked->get().msg, "ok");
}

TEST_F(HubTest, RequestAnsweredByTheScriptedPeer) {
    start();
    auto peer = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto future = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    ASSERT_TRUE(future);
    auto seen = readRequest(*peer, kP2PConnectTopic);
    // The id must be a lower-case version-4 UUID: the fixed 4 marks the version, and 8, 9, a or b
    // marks the variant.
    EXPECT_TRUE(std::regex_match(seen.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << seen.id;
    // The request's data arrives as the request type's own JSON form, unchanged.
    EXPECT_EQ(seen.data, json(kRequest));

    peer->sendText(answer(seen.id, resultJson(0, "ok")));
    ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
    P2PRequestResult result = future->get();
    EXPECT_EQ(result.msg, "ok");
    ASSERT_TRUE(result.punchResult);
    // The first punch-result value given in resultJson comes back as listenPort.
    EXPECT_EQ(result.punchResult->listenPort, 51820);
    EXPECT_EQ(hub->pendingCount(), 0u);  // one map: nothing left for the sweep

    // A repeated answer finds nothing pending and is ignored.
    peer->sendText(answer(seen.id, resultJson(1, "again")));
    expectNothingPending(*peer);

    // Secrets of the answer never reach the log in the clear.
    EXPECT_FALSE(log.contains("PRIVATE-KEY")) << log.all();
}

// Two requests in flight at once on one peer, answered in reverse order: the hub matches them by
// id, not by order.
TEST_F(HubTest, ConcurrentRequestsAnsweredOutOfOrderEachGetTheirOwn) {
    start();
    auto peer = subscriber({kP2PConnectTopic, kP2PDisconnectTopic}, kPeerLinkSocketPath,
                           {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    // The first request is sent from another thread; get() waits until the call has returned its
    // future.
    auto first = std::async(std::launch::async, [&] {
        return hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    }).get();
    auto second = hub->sendSocketRequest<P2PRequestResult>(kP2PDisconnectTopic, P2PDisconnectRequest{"E"});
    ASSERT_TRUE(first && second);
    // The two requests are read in the order they were sent, since the first call completed before
    // the second began.
    auto a = readRequest(*peer, kP2PConnectTopic);
    auto b = readRequest(*peer, kP2PDisconnectTopic);
    EXPECT_NE(a.id, b.id);
    // A disconnect request carries only encryptInfo.
    EXPECT_EQ(b.data, json::parse(R"({"encryptInfo":"E"})"));
    // The answer's topic is not compared with the request's.
    peer->sendText(answer(b.id, resultJson(-1000004, "second"), kP2PConnectTopic));
    // The second request completes while the first still waits, so the answer went to the request
    // with that id.
    ASSERT_EQ(second->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first->wait_for(0s), std::future_status::timeout);
    peer->sendText(answer(a.id, resultJson(0, "first")));
    EXPECT_EQ(second->get().msg, "second");
    EXPECT_EQ(first->get().msg, "first");
}

// Three listeners that do not qualify: one on the web application's path, one in STOMP mode on the
// peer-link path, and one admitted peer on another topic. None of them may get the request.
TEST_F(HubTest, NoRequestWithoutAnAdmittedJsonModeListener) {
    start();
    // No listener at all: no future and nothing recorded.
    EXPECT_FALSE(hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest));
    // The web application's path, listening on the peer agent's topic.
    auto webApp = subscriber({kP2PConnectTopic});
    // A peer-link connection in STOMP mode, subscribed to it.
    auto stomp = open(kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    stomp->sendText(R"(["CONNECT\n\n\u0000"])");
    EXPECT_EQ(stomp->read().value_or("<none>"), R"(a["CONNECTED\n\n\u0000"])");
    stomp->sendText(R"(["SUBSCRIBE\nid:1\ndestination:/topic/p2p/vpn/connect\n\n\u0000"])");
    // Only the arrival of a SUBSCRIBE reply is checked here; its exact form is covered by the
    // STOMP tests.
    EXPECT_TRUE(stomp->read());
    // An admitted peer subscribed to another topic.
    auto peer = subscriber({kP2PDisconnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});

    EXPECT_FALSE(hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest));
    // A refused request leaves nothing behind for the sweep.
    EXPECT_EQ(hub->pendingCount(), 0u);
    expectNothingPending(*webApp);
    expectNothingPending(*peer);
}

// Two admitted peers on the same topic: the hub sends the request to one of them, and only that
// connection's answer completes it.
TEST_F(HubTest, OnlyTheFirstListenerGetsTheRequestAndOnlyItsAnswerCounts) {
    start();
    auto p1 = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto p2 = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto webApp = open();
    auto future = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    ASSERT_TRUE(future);

    // Exactly one of the two listeners holds it: the request was queued before
    // the reply to a connect sent now, so it would be read first.
    std::string id;
    WsTestClient* receiver = nullptr;
    WsTestClient* bystander = nullptr;
    // Each peer sends a connect. Its reply follows anything already queued, so the first text read
    // tells the asked peer from the other one.
    for (WsTestClient* p : {p1.get(), p2.get()}) {
        ASSERT_TRUE(p->sendText(kConnect));
        std::string first = p->read().value_or("<none>");
        if (first == kSuccess) {
            bystander = p;
            continue;
        }
        // A second peer holding the request would fail here.
        EXPECT_EQ(receiver, nullptr);
        receiver = p;
        // The id comes from the request text itself; the connect reply comes next.
        id = json::parse(first)["requestId"];
        EXPECT_EQ(p->read().value_or("<none>"), kSuccess);
    }
    ASSERT_TRUE(receiver && bystander);

    // Answers with the right id from connections that were not asked: ignored.
    webApp->sendText(answer(id, resultJson(0, "from the web app")));
    expectNothingPending(*webApp);
    bystander->sendText(answer(id, resultJson(0, "from the other peer")));
    expectNothingPending(*bystander);
    // The request still waits after both wrong answers.
    EXPECT_EQ(hub->pendingCount(), 1u);
    EXPECT_EQ(future->wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(log.contains("not asked ignored"));

    receiver->sendText(answer(id, resultJson(0, "from the asked peer")));
    ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future->get().msg, "from the asked peer");
}

// Each bad answer fails its request at once with Unreadable instead of leaving it for the sweep.
TEST_F(HubTest, MalformedAnswersBreakThePromiseAtOnce) {
    start();
    auto peer = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"data not an object", R"("text")"},
        {"data missing", ""},
        {"errorCode of the wrong type", R"({"errorCode":"zero"})"},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        auto future = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
        ASSERT_TRUE(future);
        auto seen = readRequest(*peer, kP2PConnectTopic);
        // Built by hand so that data can be absent or of a wrong type; an empty case string leaves
        // out the data member.
        std::string text = R"({"method":"message","topic":"/topic/p2p/vpn/connect","requestId":")" + seen.id + "\"";
        text += data.empty() ? "}" : R"(,"data":)" + data + "}";
        peer->sendText(text);
        ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
        EXPECT_EQ(failure(*future), RequestFailure::Unreadable);
    }
    // Every bad answer removed its entry.
    EXPECT_EQ(hub->pendingCount(), 0u);
    expectNothingPending(*peer);
}

TEST_F(HubTest, UnansweredRequestTimesOutForTheCallerAndIsSweptAfterItsLifetime) {
    // A shared tick count in steady_clock's own units. The hub reads time only through
    // options.clock, so the test sets the time itself.
    auto fakeNow = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    auto options = quietOptions();
    options.clock = [fakeNow] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(fakeNow->load())); };
    start(options);
    auto peer = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto future = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    ASSERT_TRUE(future);
    auto seen = readRequest(*peer, kP2PConnectTopic);

    // The caller's own wait runs out; the request stays pending.
    EXPECT_EQ(future->wait_for(50ms), std::future_status::timeout);
    auto advance = [&](std::chrono::steady_clock::duration d) { *fakeNow += d.count(); };
    // 59.999 s after sending, the sweep keeps the request; at exactly 60 s, after the next step,
    // it removes it.
    advance(59s + 999ms);
    // Called directly, because by default the sweep does not run on its own (see the first
    // peer-link test).
    hub->cleanupExpiredRequests();
    EXPECT_EQ(hub->pendingCount(), 1u);
    EXPECT_EQ(future->wait_for(0s), std::future_status::timeout);

    advance(1ms);
    hub->cleanupExpiredRequests();
    EXPECT_EQ(hub->pendingCount(), 0u);
    EXPECT_TRUE(log.contains("erase expire socket request info " + seen.id));
    ASSERT_EQ(future->wait_for(0s), std::future_status::ready);
    // The sweep fails the caller's future with Expired, not just the map entry.
    EXPECT_EQ(failure(*future), RequestFailure::Expired);

    // A late answer finds nothing.
    peer->sendText(answer(seen.id, resultJson(0, "late")));
    expectNothingPending(*peer);
}

// A sweep every 20 ms, starting after 20 ms, with a 100 ms lifetime: the unanswered request
// expires without any direct call.
TEST_F(HubTest, SweepRunsOnItsSchedulerAndForgetsAnsweredRequestsToo) {
    auto options = quietOptions();
    options.sweepDelay = 20ms;
    options.sweepInterval = 20ms;
    options.requestLifetime = 100ms;
    start(options);
    auto peer = subscriber({kP2PConnectTopic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    auto answered = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    auto seen = readRequest(*peer, kP2PConnectTopic);
    peer->sendText(answer(seen.id, resultJson(0, "ok")));
    ASSERT_EQ(answered->wait_for(10s), std::future_status::ready);
    auto unanswered = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, kRequest);
    ASSERT_TRUE(unanswered);
    ASSERT_EQ(unanswered->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(failure(*unanswered), RequestFailure::Expired);
    // Polls until both requests are gone from the hub.
    EXPECT_TRUE(eventually([&] { return hub->pendingCount() == 0; }));
}

TEST_F(HubTest, PeerLinkPathAdmitsOnlyTheAgentsSecretAndItsCloseRestartsTheAgent) {
    start();
    struct Case {
        const char* name;
        WsTestClient::HeaderList headers;
        int status;
    };
    // 403 refuses the upgrade, and 101 is the HTTP answer that switches to WebSocket.
    const std::vector<Case> cases = {
        {"no secret", {}, 403},
        {"wrong secret", {{PeerAgentLauncher::kSecretHeader, "guess"}}, 403},
        {"empty secret", {{PeerAgentLauncher::kSecretHeader, ""}}, 403},
        {"the agent's secret", {{PeerAgentLauncher::kSecretHeader, kAgentSecret}}, 101},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        bool ok = c->connect(kPeerLinkSocketPath, tc.headers);
        EXPECT_EQ(c->status(), tc.status);
        EXPECT_EQ(ok, tc.status == 101);
        if (ok) {
            // An admitted connection first receives the open frame "o".
            EXPECT_EQ(c->read().value_or("<none>"), "o");
            c->close(1000, "agent exits");
        }
    }
    // Refused upgrades never reached the close hook; the admitted one did.
    EXPECT_TRUE(eventually([&] { return restarts.load() == 1; }));
    EXPECT_TRUE(log.contains("[VPN] P2P connection lost: agent exits, restarting P2P service"));
    EXPECT_TRUE(log.contains("Websocket connection close: agent exits"));
    // The secret itself never appears in the log.
    EXPECT_FALSE(log.contains(kAgentSecret));

    // The other two paths take any client; their close restarts nothing. Once
    // the hub has forgotten them, every close hook has run: one restart in all.
    for (const char* path : {kWebAppSocketPath, kDesktopSocketPath}) open(path)->close();
    // Three close lines: the admitted peer-link connection plus one on each of these two paths.
    EXPECT_TRUE(eventually([&] { return log.count("Websocket connection close: ") == 3; }));
    EXPECT_EQ(restarts.load(), 1);
}
