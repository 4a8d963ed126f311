// STOMP mode of the hub, byte for byte: CONNECT/CONNECTED, SUBSCRIBE and its
// reply, MESSAGE frames from publish, UNSUBSCRIBE, the "h" heart-beat,
// escaping and frames the hub does not answer.
#include "test_support/HubFixture.h"

#include "common/LanguageConfig.h"
#include "service/core/language/LanguageTopics.h"
#include "test_support/TestStorage.h"

#include <regex>

using namespace hubtest;

namespace {

// STOMP frames travel as a one-element JSON array of strings, each ending in an escaped NUL; the
// hub's replies add a leading "a".
const std::string kStompConnect = R"(["CONNECT\n\n\u0000"])";
const std::string kStompConnected = R"(a["CONNECTED\n\n\u0000"])";

// Message ids differ on every frame; tests compare them apart.
std::string withoutMessageId(const std::string& frame, std::string* id = nullptr) {
    // Built once. The frame is still JSON-escaped text, so a line break appears as a backslash and
    // an n, which the pattern matches as two characters.
    static const std::regex re(R"(message-id:(msg-[0-9]+-[0-9]+)\\n)");
    std::smatch m;
    // When asked, keeps the first message id found so that ids can be compared across frames.
    if (std::regex_search(frame, m, re) && id) *id = m[1];
    // Replaces every message id with "ID" so that frames compare exactly.
    return std::regex_replace(frame, re, "message-id:ID\\n");
}

// The id is inserted as given, so tests can also send ids that are not numbers.
std::string subscribeFrame(const std::string& destination, const std::string& id) {
    return R"(["SUBSCRIBE\nid:)" + id + R"(\ndestination:)" + destination + R"(\n\n\u0000"])";
}

// The hub answers a SUBSCRIBE with a MESSAGE frame whose body is a success result. content-length
// 50 is that body's length in bytes: {"errorCode":0,"message":"success.","result":null} has
// exactly 50 characters.
std::string subscribeReply(const std::string& destination, const std::string& id) {
    return R"(a["MESSAGE\ncontent-length:50\ncontent-type:text/plain;charset=UTF-8\ndestination:)" + destination +
           R"(\nmessage-id:ID\nsubscription:)" + id +
           R"(\n\n{\"errorCode\":0,\"message\":\"success.\",\"result\":null}\u0000"])";
}

}  // namespace

// Adds helpers that bring a connection into STOMP mode and subscribe it, checking each reply on
// the way.
class StompHubTest : public HubTest {
protected:
    // A connection in STOMP mode, its CONNECT answered.
    std::unique_ptr<WsTestClient> stompClient() {
        auto c = open();
        c->sendText(kStompConnect);
        EXPECT_EQ(c->read().value_or("<none>"), kStompConnected);
        return c;
    }
    void subscribe(WsTestClient& c, const std::string& destination, const std::string& id) {
        c.sendText(subscribeFrame(destination, id));
        EXPECT_EQ(withoutMessageId(c.read().value_or("<none>")), subscribeReply(destination, id));
    }
};

// The first message fixes the mode. Each row then checks that the connection answers STOMP and not
// JSON.
TEST_F(StompHubTest, FirstMessageDecidesTheModeAndConnectIsAnswered) {
    start();
    struct Case {
        const char* name;
        std::string first;
        std::string reply;  // empty: none
    };
    const std::vector<Case> cases = {
        {"versions and heart-beat",
         R"(["CONNECT\naccept-version:1.1,1.2\nheart-beat:10000,10000\n\n\u0000"])",
         R"(a["CONNECTED\nheart-beat:0,0\nversion:1.1\n\n\u0000"])"},
        {"one version, no heart-beat", R"(["CONNECT\naccept-version:1.2\nhost:x\n\n\u0000"])",
         R"(a["CONNECTED\nversion:1.2\n\n\u0000"])"},
        {"bare CONNECT, not framed", "CONNECT", kStompConnected},
        {"a CONNECTED frame fixes STOMP mode but is not answered", R"(["CONNECTED\nversion:1.2\n\n\u0000"])", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = open();
        c->sendText(tc.first);
        if (!tc.reply.empty()) {
            EXPECT_EQ(c->read().value_or("<none>"), tc.reply);
        }
        // Still STOMP: a CONNECT now is answered, a JSON connect would not be.
        c->sendText(kConnect);
        expectNothingPending(*c, kStompConnect, kStompConnected);
    }
}

TEST_F(StompHubTest, SubscribeRepliesAndPublishDeliversMessageFramesWithEscaping) {
    start();
    auto c = stompClient();
    subscribe(*c, "/topic/vpn/speed", "3");
    auto json = subscriber({"/topic/vpn/speed"});

    // A backslash and quote, a raw tab, a raw line feed and ü as two UTF-8 bytes.
    const std::string body = "{\"vpnId\":\"a\\\"b\",\"tab\":\"\t\",\"nl\":\"\n\",\"u\":\"\xC3\xBC\"}";
    EXPECT_TRUE(hub->publish("/topic/vpn/speed", body));
    // content-length is the body's size in bytes, with ü counting two. The body is JSON-escaped
    // inside the array string: the backslash is doubled, quotes gain a backslash, the tab and line
    // feed become \t and \n, and ü stays raw. Published frames are application/json, while the
    // SUBSCRIBE reply is text/plain.
    std::string expected = R"(a["MESSAGE\ncontent-length:)" + std::to_string(body.size()) +
                           R"(\ncontent-type:application/json\ndestination:/topic/vpn/speed\nmessage-id:ID\nsubscription:3\n\n)" +
                           R"({\"vpnId\":\"a\\\"b\",\"tab\":\"\t\",\"nl\":\"\n\",\"u\":\")" + "\xC3\xBC" +
                           R"(\"}\u0000"])";
    EXPECT_EQ(withoutMessageId(c->read().value_or("<none>")), expected);
    // The JSON subscriber gets the same publish in its own form.
    EXPECT_TRUE(json->read());  // the JSON subscriber gets its own form
    expectNothingPending(*c, kStompConnect, kStompConnected);
}

// One publish to a destination held under three subscription ids gives three frames in ascending
// id order, all with the same message id.
TEST_F(StompHubTest, EverySubscriptionIdGetsAFrameInAscendingOrderWithOneMessageId) {
    start();
    auto c = stompClient();
    subscribe(*c, "/d", "5");
    subscribe(*c, "/d", "2");
    subscribe(*c, "/d", "-7");
    EXPECT_TRUE(hub->publish("/d", "x"));
    std::vector<std::string> ids;
    for (const char* sub : {"-7", "2", "5"}) {
        std::string id;
        std::string frame = withoutMessageId(c->read().value_or("<none>"), &id);
        ids.push_back(id);
        EXPECT_EQ(frame, std::string(R"(a["MESSAGE\ncontent-length:1\ncontent-type:application/json\ndestination:/d\nmessage-id:ID\nsubscription:)") +
                             sub + R"(\n\nx\u0000"])");
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    expectNothingPending(*c, kStompConnect, kStompConnected);
}

// Id 2 on "/b", then on "/a". The first UNSUBSCRIBE removes it from "/a", though "/a" was
// subscribed second, and the next one removes it from "/b".
TEST_F(StompHubTest, UnsubscribeRemovesTheIdFromTheFirstDestinationOnly) {
    start();
    auto c = stompClient();
    subscribe(*c, "/b", "2");
    subscribe(*c, "/a", "2");
    c->sendText(R"(["UNSUBSCRIBE\nid:2\n\n\u0000"])");
    expectNothingPending(*c, kStompConnect, kStompConnected);
    EXPECT_FALSE(hub->publish("/a", "x"));
    EXPECT_TRUE(hub->publish("/b", "y"));
    EXPECT_NE(c->read().value_or("<none>").find(R"(destination:/b\n)"), std::string::npos);
    c->sendText(R"(["UNSUBSCRIBE\nid:2\n\n\u0000"])");
    expectNothingPending(*c, kStompConnect, kStompConnected);
    EXPECT_FALSE(hub->publish("/b", "z"));
}

TEST_F(StompHubTest, FramesTheHubDoesNotAnswerLeaveTheConnectionUsable) {
    start();
    auto c = stompClient();
    const std::vector<std::pair<const char*, std::string>> ignored = {
        {"SEND", R"(["SEND\ndestination:/d\n\nhello\u0000"])"},
        {"DISCONNECT", R"(["DISCONNECT\nreceipt:1\n\n\u0000"])"},
        {"ACK", R"(["ACK\nid:1\n\n\u0000"])"},
        {"SUBSCRIBE with an id that is no number", subscribeFrame("/d", "abc")},
        {"SUBSCRIBE with an id beyond int32", subscribeFrame("/d", "2147483648")},
        {"UNSUBSCRIBE without id", R"(["UNSUBSCRIBE\n\n\u0000"])"},
        {"UNSUBSCRIBE with an id that is no number", R"(["UNSUBSCRIBE\nid:x\n\n\u0000"])"},
        {"no frame at all", "hello"},
        {"empty array", "[]"},
    };
    for (const auto& [name, frame] : ignored) {
        SCOPED_TRACE(name);
        c->sendText(frame);
        expectNothingPending(*c, kStompConnect, kStompConnected);
    }
    // None of the ignored frames recorded a subscription.
    EXPECT_FALSE(hub->publish("/d", "x"));

    // A SUBSCRIBE without line feeds or destination is answered, records nothing.
    c->sendText(R"(["SUBSCRIBE"])");
    // The reply has neither a destination nor a subscription header.
    EXPECT_EQ(withoutMessageId(c->read().value_or("<none>")),
              R"(a["MESSAGE\ncontent-length:50\ncontent-type:text/plain;charset=UTF-8\nmessage-id:ID\n\n{\"errorCode\":0,\"message\":\"success.\",\"result\":null}\u0000"])");
    // Everything after the first colon is the value; leading blanks of an id are skipped.
    c->sendText(R"(["SUBSCRIBE\ndestination:/a:b:c\nid: 4\n\n\u0000"])");
    // The reply repeats the id with its blank, as sent.
    EXPECT_EQ(withoutMessageId(c->read().value_or("<none>")), subscribeReply("/a:b:c", " 4"));
    EXPECT_TRUE(hub->publish("/a:b:c", "x"));
    // Delivery uses the parsed id, 4, without the blank.
    EXPECT_NE(c->read().value_or("<none>").find(R"(subscription:4\n)"), std::string::npos);
}

TEST_F(StompHubTest, HeartBeatIsTheLetterH) {
    auto options = quietOptions();
    options.heartbeatInterval = 100ms;
    start(options);
    auto c = open();
    c->sendText(kStompConnect);
    EXPECT_EQ(c->read().value_or("<none>"), kStompConnected);
    // In STOMP mode the beat is the single letter "h", sent again on each interval.
    EXPECT_EQ(c->read().value_or("<none>"), "h");
    EXPECT_EQ(c->read().value_or("<none>"), "h");
}

TEST_F(StompHubTest, LanguagePushAfterAJsonSubscriptionSkipsStompSubscribers) {
    // A real database in the fixture's temporary folder, so that LanguageTopics has stored data to
    // push.
    Database db(dbDir.path() / "client.db", testStorageFor(dbDir.path() / "client.db"));
    LanguageConfig language;
    std::unique_ptr<LanguageTopics> topics;
    // start's second argument registers the language topics on the hub before the test connects.
    start(quietOptions(), [&](WebsocketContext& h) {
        topics = std::make_unique<LanguageTopics>(db, language, h);
        topics->registerTopics();
    });
    // A client id and a language must be stored for the push to have content.
    ASSERT_TRUE(db.insertClientId("CLIENT"));
    ASSERT_TRUE(db.setLanguage("it_IT"));
    auto stomp = stompClient();
    subscribe(*stomp, kSetLanguageTopic, "1");
    auto json = subscriber({kSetLanguageTopic});
    // The push sent on this JSON subscription goes only to that connection.
    EXPECT_TRUE(json->read());  // its own push
    // The STOMP subscriber to the same topic got nothing from that push.
    expectNothingPending(*stomp, kStompConnect, kStompConnected);

    // A language change goes through publish and reaches both.
    json->sendText(R"({"data":{"language":"es_ES"},"method":"message","topic":"/topic/vpn/setLanguage"})");
    std::string frame = stomp->read().value_or("<none>");
    // The STOMP frame's body carries the new language.
    EXPECT_NE(frame.find(R"(\n\n{\"language\":\"es_ES\"}\u0000)"), std::string::npos) << frame;
    stop();  // before the topics and their database go
}
