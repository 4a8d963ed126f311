// The hub's JSON protocol over real TLS WebSocket connections: greeting,
// methods and their replies, publish, heart-beats, close.
#include "test_support/HubFixture.h"


using namespace hubtest;

namespace {

// One row of the table below, run on a fresh connection: the texts are sent in order, then exactly
// the listed replies must arrive in that order, so an empty list means the hub must stay silent
// for that row.
struct ProtocolCase {
    const char* name;
    std::vector<std::string> sent;
    std::vector<std::string> replies;  // exactly these, then nothing
};

}  // namespace

// Each row gets its own connection, so the mode fixed by the first message and any subscription
// made in one row never reach the next. The log is shared by all rows, so the checks at the end
// only show that each line appeared somewhere in the run.
TEST_F(HubTest, ProtocolTableOfMethodsAndReplies) {
    start();
    // A JSON connect wrapped in a one-element array of strings, the framing the STOMP tests use;
    // as a first message it is not answered, as its row shows.
    const std::string wrappedConnect = R"(["{\"method\":\"connect\"}"])";
    const std::vector<ProtocolCase> cases = {
        {"connect", {kConnect}, {kSuccess}},
        {"subscribe", {subscribeMsg("/t")}, {kSuccess}},
        {"subscribe twice", {subscribeMsg("/t"), subscribeMsg("/t")}, {kSuccess, kSuccess}},
        {"subscribe without topic", {R"({"method":"subscribe"})"}, {}},
        {"unSubscribe", {subscribeMsg("/t"), R"({"method":"unSubscribe","topic":"/t"})"}, {kSuccess}},
        {"method names are compared with case", {R"({"method":"Connect"})", R"({"method":"unsubscribe","topic":"/t"})"}, {}},
        {"no method", {R"({"topic":"/t"})"}, {}},
        {"method not a string", {R"({"method":1})"}, {}},
        {"topic not a string", {R"({"method":"subscribe","topic":5})"}, {}},
        {"not an object", {R"([1,2])"}, {}},
        {"array-wrapped first message is JSON mode and parsed as an array", {wrappedConnect}, {}},
        {"CONNEC first is JSON mode and does not parse", {"CONNEC"}, {}},
        {"CONNECT after JSON mode does not parse", {kConnect, "CONNECT"}, {kSuccess}},
        {"message on a topic nobody handles", {R"({"method":"message","topic":"/x","data":1})"}, {}},
        {"message without topic", {R"({"method":"message","data":1})"}, {}},
        {"answer nobody waits for", {R"({"method":"message","topic":"/topic/p2p/vpn/connect","requestId":"nope","data":{}})"}, {}},
        {"requestId not a string", {R"({"method":"message","topic":"/x","requestId":7,"data":{}})"}, {}},
        {"set on another topic", {R"({"method":"set","topic":"/x","data":"t"})"}, {}},
        {"set without topic", {R"({"method":"set","data":"t"})"}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = open();
        // ASSERT inside the loop ends the whole test at the first failed send, not just this row.
        for (const auto& m : tc.sent) ASSERT_TRUE(c->sendText(m));
        for (const auto& r : tc.replies) EXPECT_EQ(c->read().value_or("<none>"), r);
        // Catches rows where the hub answers more than the listed replies.
        expectNothingPending(*c);
        // A wrong type is logged and the connection stays open.
        EXPECT_TRUE(c->connected());
    }
    // The log lines are matched word for word, spelling included, so any change to the hub's
    // wording breaks these checks.
    EXPECT_TRUE(log.contains("JSON parse error: "));
    EXPECT_TRUE(log.contains("std::exception: "));
    EXPECT_TRUE(log.contains("Inser new websocket connection."));
    EXPECT_TRUE(log.contains(R"(Websocket recevie message {"method":"connect"})"));
}

// Three subscribers on the topic, one on each path (the peer-link one admitted with the agent's
// secret), one connection on another topic and one that never subscribes; only the three may
// receive the publish.
TEST_F(HubTest, PublishFansOutExactTextToEverySubscriberOnly) {
    start();
    const std::string topic = "/topic/vpn/speed";
    std::vector<std::unique_ptr<WsTestClient>> subs;
    subs.push_back(subscriber({topic}));
    // This subscriber is also on "/other", so it receives the later "/other" publish as well.
    subs.push_back(subscriber({"/other", topic}, kDesktopSocketPath));
    subs.push_back(subscriber({topic}, kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}}));
    auto other = subscriber({"/other"});
    auto silent = open();

    // A quote, a backslash and a non-ASCII character, to show how the text is escaped on the way
    // out.
    const std::string data = R"({"downloadMbps":1.5,"name":"a\"b\\c","note":"ü"})";
    // The per-send line is DEBUG: one for each subscriber there, none at INFO.
    qlog::logger::setLogLevel(qlog::LogLevel::Debug);
    EXPECT_TRUE(hub->publish(topic, data));

    // The published text becomes a JSON string: each quote gains a backslash and each backslash is
    // doubled, so a\"b becomes a\\\"b, while the ü stays as raw UTF-8 and the keys come out as
    // data, then topic.
    const std::string expected =
        R"({"data":"{\"downloadMbps\":1.5,\"name\":\"a\\\"b\\\\c\",\"note\":\"ü\"}","topic":"/topic/vpn/speed"})";
    for (auto& s : subs) EXPECT_EQ(s->read().value_or("<none>"), expected);
    // Three: one per subscriber of the topic, none for the other two connections.
    EXPECT_EQ(log.count("Websocket send message "), 3u);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    // At INFO the per-send line is not written, so the count below stays at three although two
    // more sends happen.
    EXPECT_TRUE(hub->publish("/other", "1"));
    for (auto* s : {subs[1].get(), other.get()}) EXPECT_EQ(s->read().value_or("<none>"), R"({"data":"1","topic":"/other"})");
    EXPECT_EQ(log.count("Websocket send message "), 3u) << "none at INFO";

    // publish returns false when no connection is subscribed to the topic.
    EXPECT_FALSE(hub->publish("/nobody", "x"));
    for (auto& s : subs) expectNothingPending(*s);
    expectNothingPending(*other);
    expectNothingPending(*silent);
}

// The same topic listed twice in one connection is held once: one publish yields one message.
TEST_F(HubTest, RepeatedSubscriptionIsOneAndUnsubscribeEndsIt) {
    start();
    auto c = subscriber({"/t", "/t"});
    EXPECT_TRUE(hub->publish("/t", "1"));
    EXPECT_EQ(c->read().value_or("<none>"), R"({"data":"1","topic":"/t"})");
    expectNothingPending(*c);

    // unSubscribe gets no reply, so nothing may be pending right after it.
    c->sendText(R"({"method":"unSubscribe","topic":"/t"})");
    expectNothingPending(*c);
    // False: that connection was the only subscriber to "/t".
    EXPECT_FALSE(hub->publish("/t", "2"));
    expectNothingPending(*c);
}

// With a 200 ms interval, beats start only once a connection has sent something.
TEST_F(HubTest, HeartBeatsFollowTheFirstMessageOnly) {
    auto options = quietOptions();
    options.heartbeatInterval = 200ms;
    start(options);
    auto idle = open();
    auto talking = open();
    talking->sendText(kConnect);
    EXPECT_EQ(talking->read().value_or("<none>"), kSuccess);
    // Two beats in a row after the reply show that the beat repeats and is not a single send.
    EXPECT_EQ(talking->read().value_or("<none>"), kHeartbeat);
    EXPECT_EQ(talking->read().value_or("<none>"), kHeartbeat);
    // Several intervals have passed; the idle connection got no beat.
    expectNothingPending(*idle);
    // Only after the exchange in the check above does the idle connection get its first beat.
    EXPECT_EQ(idle->read().value_or("<none>"), kHeartbeat);
}

TEST_F(HubTest, CloseStopsTheHeartBeatAtOnceAndForgetsTheConnection) {
    start();  // a one-hour heart-beat: closing must not wait for it
    auto c = subscriber({"/t"});
    auto keeper = subscriber({"/t"});
    c->close();
    // Run in another thread so that a close stuck behind the hour-long beat becomes a timeout
    // instead of a hung test.
    auto forgotten = std::async(std::launch::async, [&] {
        return eventually([&] { return log.contains("Websocket connection close: "); });
    });
    ASSERT_EQ(forgotten.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(forgotten.get());
    // Also run apart: a publish that blocked on the closed connection would show as a timeout
    // here.
    auto publish = std::async(std::launch::async, [&] { return hub->publish("/t", "x"); });
    ASSERT_EQ(publish.wait_for(20s), std::future_status::ready);
    // Still true: the keeper is subscribed to "/t".
    EXPECT_TRUE(publish.get());
    EXPECT_EQ(keeper->read().value_or("<none>"), R"({"data":"x","topic":"/t"})");
    keeper->drop();  // without a closing frame
    // A dropped connection sends no close, so the hub notices only later; once it has forgotten
    // the keeper, publish finds no subscriber and returns false.
    EXPECT_TRUE(eventually([&] { return !hub->publish("/t", "y"); }));
}

TEST_F(HubTest, ReceivedMessagesAreLoggedCutAndOnOneLineEach) {
    start();
    auto c = open();
    // Close to the largest message taken: one short line.
    const std::string big =
        R"({"method":"message","topic":"/x","data":")" + std::string(1000 * 1000, 'z') + R"("})";
    ASSERT_TRUE(c->sendText(big));
    expectNothingPending(*c);
    // Raw line breaks are JSON white space: a client could try to start a log line of its own.
    ASSERT_TRUE(c->sendText("{\"method\":\"message\",\"topic\":\"/x\",\r\n\"note\":\"[CRITICAL] forged\"}"));
    expectNothingPending(*c);

    std::string all = log.all();
    size_t bigLines = 0;
    // Each find of "zzzz" counts one line and then skips to the next line break, so a line holding
    // many z's is counted once; at npos the loop ends.
    for (size_t at = 0; (at = all.find("zzzz", at)) != std::string::npos; at = all.find('\n', at)) ++bigLines;
    EXPECT_EQ(bigLines, 1u);
    // The break appears in the log as the two escaped characters \r\n, so the forged text stays on
    // the same log line.
    EXPECT_TRUE(log.contains(R"(,\r\n"note":"[CRITICAL] forged"})"));
    // The whole log stays under 64 KiB, so the one-megabyte body was cut.
    EXPECT_LT(all.size(), 64u * 1024) << "no line carries the whole message";
}
