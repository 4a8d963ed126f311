// Topics the service answers on the hub: "close", the language topics, the
// language push after a subscription, and the session token's "set".
#include "test_support/HubFixture.h"

#include "common/LanguageConfig.h"
#include "common/Redact.h"
#include "service/app/ClientCloseHandler.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/language/LanguageTopics.h"
#include "test_support/RawDb.h"
#include "test_support/TestStorage.h"

using namespace hubtest;
namespace fs = std::filesystem;

namespace {

const std::string kGetLanguage = R"({"method":"message","topic":"/topic/vpn/getLanguage"})";
const std::string kClose = R"({"method":"message","topic":"close"})";
const std::string kClosed =
    R"({"data":{"errcode":0,"message":"All VPN connections closed and cookie updated"},"topic":"close"})";
const std::string kCloseFailed = R"({"data":{"errcode":1,"message":"Failed to close VPN connections"},"topic":"close"})";

std::string setLanguageMsg(const std::string& data) {
    return R"({"data":)" + data + R"(,"method":"message","topic":"/topic/vpn/setLanguage"})";
}

std::string languageReply(int code, const std::string& message) {
    return R"({"data":{"errorCode":)" + std::to_string(code) + R"(,"message":")" + message +
           R"("},"topic":"/topic/vpn/setLanguage"})";
}

std::string getLanguageReply(const std::string& language) {
    return R"({"data":{"errorCode":0,"language":")" + language +
           R"(","message":"success"},"topic":"/topic/vpn/getLanguage"})";
}

std::string languagePush(const std::string& language) {
    return R"({"data":"{\"language\":\")" + language + R"(\"}","topic":"/topic/vpn/setLanguage"})";
}

// The VPN side as "close" sees it; what it answers can change between messages.
class FakeVpnOps {
public:
    VpnCloseOps ops() {
        return VpnCloseOps{[this] {
                               std::lock_guard<std::mutex> lock(mutex_);
                               return ids_;
                           },
                           [this](const std::string& id) {
                               std::function<bool(const std::string&)> disconnect;
                               {
                                   std::lock_guard<std::mutex> lock(mutex_);
                                   tried_.push_back(id);
                                   disconnect = disconnect_;
                               }
                               return disconnect ? disconnect(id) : true;
                           }};
    }
    void answer(std::vector<std::string> ids, std::function<bool(const std::string&)> disconnect = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_ = std::move(ids);
        disconnect_ = std::move(disconnect);
    }
    std::vector<std::string> tried() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tried_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ids_;
    std::function<bool(const std::string&)> disconnect_;
    std::vector<std::string> tried_;
};

// A hub with the topics registered as the service registers them, over a
// client database of the test's own.
class HubTopics : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        db = std::make_unique<Database>(dbFile(), testStorageFor(dbFile()));
        token = std::make_unique<SessionToken>(*db);
    }
    void TearDown() override {
        HubTest::TearDown();  // the server stops before the topics' owners go
        closeHandler.reset();
        languageTopics.reset();
    }

    fs::path dbFile() const { return dbDir.path() / "client.db"; }

    void startWithTopics() {
        start(quietOptions(), [this](WebsocketContext& h) {
            token->registerTopics(h);
            languageTopics = std::make_unique<LanguageTopics>(*db, language, h);
            languageTopics->registerTopics();
            closeHandler = std::make_unique<ClientCloseHandler>(h, *token, vpn.ops());
            closeHandler->registerTopics();
        });
    }

    std::unique_ptr<Database> db;
    std::unique_ptr<SessionToken> token;
    LanguageConfig language;
    std::unique_ptr<LanguageTopics> languageTopics;
    std::unique_ptr<ClientCloseHandler> closeHandler;
    FakeVpnOps vpn;
};

}  // namespace

TEST_F(HubTopics, LanguageRepliesForMissingBadAndStoredLanguages) {
    startWithTopics();
    auto c = open();
    c->sendText(kGetLanguage);  // nothing stored
    EXPECT_EQ(c->read().value_or("<none>"), getLanguageReply("en_US"));
    ASSERT_TRUE(db->insertClientId("CLIENT"));

    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("fr_FR")", languageReply(1, "Missing language field")},
        {R"({"lang":"fr_FR"})", languageReply(1, "Missing language field")},
        {R"({"language":7})", languageReply(1, "Internal error")},
    };
    for (const auto& [data, reply] : refused) {
        SCOPED_TRACE(data);
        c->sendText(setLanguageMsg(data));
        EXPECT_EQ(c->read().value_or("<none>"), reply);
    }
    c->sendText(R"({"method":"message","topic":"/topic/vpn/setLanguage"})");
    EXPECT_EQ(c->read().value_or("<none>"), languageReply(1, "Missing language field"));

    // Any text is stored, even one the language table does not know.
    c->sendText(setLanguageMsg(R"({"language":"xx"})"));
    EXPECT_EQ(c->read().value_or("<none>"), languageReply(0, "success"));
    EXPECT_EQ(language.getCurrentLanguage(), "xx");
    c->sendText(kGetLanguage);
    EXPECT_EQ(c->read().value_or("<none>"), getLanguageReply("xx"));
    expectNothingPending(*c);
}

TEST_F(HubTopics, LanguageChangeIsPushedToSubscribersBeforeTheReply) {
    startWithTopics();
    auto other = subscriber({kSetLanguageTopic});  // no client row, no language: no push
    expectNothingPending(*other);
    ASSERT_TRUE(db->insertClientId("CLIENT"));  // stores "en_US" with it
    auto sender = subscriber({kSetLanguageTopic});
    EXPECT_EQ(sender->read().value_or("<none>"), languagePush("en_US"));
    EXPECT_EQ(other->read().value_or("<none>"), languagePush("en_US"));
    sender->sendText(setLanguageMsg(R"({"language":"de_DE"})"));
    EXPECT_EQ(sender->read().value_or("<none>"), languagePush("de_DE"));
    EXPECT_EQ(sender->read().value_or("<none>"), languageReply(0, "success"));
    EXPECT_EQ(other->read().value_or("<none>"), languagePush("de_DE"));

    // A new subscription while a language is stored: reply, then the push to
    // every subscriber of the topic, the earlier ones too.
    auto late = open();
    late->sendText(subscribeMsg(kSetLanguageTopic));
    EXPECT_EQ(late->read().value_or("<none>"), kSuccess);
    EXPECT_EQ(late->read().value_or("<none>"), languagePush("de_DE"));
    EXPECT_EQ(other->read().value_or("<none>"), languagePush("de_DE"));
    EXPECT_EQ(sender->read().value_or("<none>"), languagePush("de_DE"));
    EXPECT_TRUE(log.contains("Language pushed to subscribers: de_DE"));
    for (auto* c : {late.get(), other.get(), sender.get()}) expectNothingPending(*c);
}

TEST_F(HubTopics, LanguageTheDatabaseRefusesIsReported) {
    Database broken(dbDir.path() / "missing" / "vpn_client.db", testStorageFor(dbDir.path() / "missing" / "vpn_client.db"));
    start(quietOptions(), [&](WebsocketContext& h) {
        languageTopics = std::make_unique<LanguageTopics>(broken, language, h);
        languageTopics->registerTopics();
    });
    auto c = open();
    c->sendText(setLanguageMsg(R"({"language":"fr_FR"})"));
    EXPECT_EQ(c->read().value_or("<none>"), languageReply(1, "Failed to save language"));
    stop();  // before `broken` goes
}

TEST_F(HubTopics, CloseDisconnectsEveryVpnRenewsTheSessionTokenAndAnswers) {
    startWithTopics();
    vpn.answer({"vpn-1", "vpn-2"});
    const std::string old = token->renew();
    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kClosed);
    EXPECT_EQ(vpn.tried(), (std::vector<std::string>{"vpn-1", "vpn-2"}));
    EXPECT_TRUE(log.contains("Found 2 active VPN connections to disconnect"));
    EXPECT_TRUE(log.contains("Disconnecting VPN: vpn-2"));

    const std::string renewed = token->current();
    EXPECT_EQ(renewed.size(), kSessionTokenLength);
    EXPECT_NE(renewed, old);
    auto stored = db->getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, renewed);
    EXPECT_FALSE(log.contains(renewed)) << log.all();
    EXPECT_TRUE(log.contains("Cookie updated on exit: " + redact(renewed)));
}

TEST_F(HubTopics, CloseWithoutVpnsStillRenewsAndAFailingDisconnectIsAnswered) {
    startWithTopics();
    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kClosed);
    EXPECT_TRUE(log.contains("Found 0 active VPN connections to disconnect"));
    const std::string first = token->current();
    EXPECT_EQ(first.size(), kSessionTokenLength);

    vpn.answer({"vpn-1"}, [](const std::string&) -> bool { throw std::runtime_error("tunnel busy"); });
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kCloseFailed);
    EXPECT_TRUE(log.contains("Exception in handleCloseMessage: tunnel busy"));
    EXPECT_NE(token->current(), first);
}

// A disconnect that fails or throws stops neither the loop nor the renewal;
// it only turns the reply into the failure reply.
TEST_F(HubTopics, EveryIdIsTriedAndTheTokenRenewedBeforeAFailureIsReported) {
    startWithTopics();
    vpn.answer({"vpn-1", "vpn-2", "vpn-3"}, [](const std::string& id) {
        if (id == "vpn-1") throw std::runtime_error("tunnel busy");
        return id != "vpn-2";
    });
    const std::string old = token->renew();
    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kCloseFailed);
    EXPECT_EQ(vpn.tried(), (std::vector<std::string>{"vpn-1", "vpn-2", "vpn-3"}));
    EXPECT_TRUE(log.contains("Exception in handleCloseMessage: tunnel busy"));

    const std::string renewed = token->current();
    EXPECT_EQ(renewed.size(), kSessionTokenLength);
    EXPECT_NE(renewed, old);
    auto stored = db->getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, renewed);
}

// A new token that the database does not take is not switched to: the desktop
// program reads the stored token, so the gate keeps asking for that one and
// "close" answers a failure. Once the database takes writes again, the next
// "close" renews as usual.
TEST_F(HubTopics, ATokenTheDatabaseDoesNotTakeLeavesTheOldOneValid) {
    startWithTopics();
    const std::string old = token->renew();
    RawDb writer(dbFile());
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));  // another connection holds the write lock
    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kCloseFailed);
    EXPECT_TRUE(log.contains("Failed to update cookie on exit: ")) << log.all();
    EXPECT_EQ(token->current(), old);
    writer.exec("ROLLBACK");
    auto stored = db->getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, old);

    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kClosed);
    const std::string renewed = token->current();
    EXPECT_NE(renewed, old);
    stored = db->getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, renewed);
}

// A database that cannot be opened takes no token: the one the desktop
// program handed over stays the one the gate asks for.
TEST_F(HubTopics, ATokenTheDatabaseCannotOpenLeavesTheOldOneValid) {
    Database broken(dbDir.path() / "missing" / "vpn_client.db", testStorageFor(dbDir.path() / "missing" / "vpn_client.db"));
    SessionToken brokenToken(broken);
    start(quietOptions(), [&](WebsocketContext& h) {
        brokenToken.registerTopics(h);
        closeHandler = std::make_unique<ClientCloseHandler>(h, brokenToken, vpn.ops());
        closeHandler->registerTopics();
    });
    const std::string handed = "Tok3nTok3nTok3nTok3nTok3nTok3n12";
    auto c = open();
    c->sendText(R"({"method":"set","topic":"/topic/vpn/setCookie","data":")" + handed + "\"}");
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kCloseFailed);
    EXPECT_TRUE(log.contains("Failed to update cookie on exit: ")) << log.all();
    EXPECT_EQ(brokenToken.current(), handed);
    stop();  // before the token and the database go
    closeHandler.reset();
}

TEST_F(HubTopics, SetCookieStoresTheTokenAndLogsItRedacted) {
    startWithTopics();
    auto c = open();
    const std::string handed = "Tok3nTok3nTok3nTok3nTok3nTok3n12";
    c->sendText(R"({"method":"set","topic":"/topic/vpn/setCookie","data":")" + handed + "\"}");
    expectNothingPending(*c);
    EXPECT_EQ(token->current(), handed);
    EXPECT_FALSE(log.contains(handed)) << log.all();
    EXPECT_TRUE(log.contains(redact(handed)));

    // Only a value of the token's form is taken; the others are refused with
    // a log line that shows them redacted, and the token stays.
    const std::string refused[] = {
        R"({"method":"set","topic":"/topic/vpn/setCookie"})",
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":""})",
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":"a"})",
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":"Tok3nTok3nTok3nTok3nTok3nTok3n1"})",    // 31
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":"Tok3nTok3nTok3nTok3nTok3nTok3n123"})",  // 33
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":"Tok3nTok3nTok3nTok3nTok3nTok3n1;"})",
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":"Tok3nTok3nTok3nTok3nTok3nTok3n1\u00e4"})",
        R"({"method":"set","topic":"/topic/vpn/setCookie","data":12345})",
    };
    for (const auto& text : refused) {
        const size_t before = log.count("Session cookie value refused: ");
        c->sendText(text);
        expectNothingPending(*c);
        EXPECT_EQ(token->current(), handed) << text;
        EXPECT_EQ(log.count("Session cookie value refused: "), before + 1) << text;
    }
    EXPECT_FALSE(log.contains("Tok3nTok3nTok3nTok3nTok3nTok3n1;")) << log.all();

    // A "set" in text that does not read as JSON, or on a STOMP-mode
    // connection, is logged redacted too and taken nowhere.
    const std::string other = "Oth3rOth3rOth3rOth3rOth3rOth3r12";
    c->sendText(R"({"method":"set","topic":"/topic/vpn/setCookie","data":")" + other + "\"");
    expectNothingPending(*c);
    auto stomp = open();
    stomp->sendText(R"(["CONNECT\n\n\u0000"])");
    EXPECT_TRUE(stomp->read());
    stomp->sendText(R"({"method":"set","topic":"/topic/vpn/setCookie","data":")" + other + "\"}");
    stomp->sendText(R"(["CONNECT\n\n\u0000"])");
    EXPECT_TRUE(stomp->read());
    EXPECT_FALSE(log.contains(other)) << log.all();
    EXPECT_EQ(token->current(), handed);
}

// Once the hub's worker has stopped (the service is stopping), "close" is
// still answered, as a failure, and nothing is disconnected or renewed.
TEST_F(HubTopics, CloseAfterTheWorkerStoppedIsAnsweredAsAFailure) {
    startWithTopics();
    vpn.answer({"vpn-1"});
    hub->stopWorker();
    auto c = open();
    c->sendText(kClose);
    EXPECT_EQ(c->read().value_or("<none>"), kCloseFailed);
    EXPECT_TRUE(log.contains("Exception in handleCloseMessage: ")) << log.all();
    EXPECT_TRUE(vpn.tried().empty());
    EXPECT_EQ(token->current(), "");
}
