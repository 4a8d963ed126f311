// Topics the service answers itself: "close", the language topics, and the
// language push after a subscription.
#include "HubFixture.h"

#include "common/LanguageConfig.h"
#include "common/Redact.h"
#include "service/core/settings/AppSettings.h"
#include "service/core/identity/ServerContext.h"
#include "test_support/RawDb.h"

using namespace hubtest;
namespace fs = std::filesystem;

namespace {

const std::string kGetLanguage = R"({"method":"message","topic":"/topic/vpn/getLanguage"})";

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

}  // namespace

TEST_F(HubTest, LanguageRepliesForMissingBadAndStoredLanguages) {
    start();
    auto c = open();
    c->sendText(kGetLanguage);  // nothing stored
    EXPECT_EQ(c->read().value_or("<none>"), getLanguageReply("en_US"));
    ASSERT_TRUE(Database::getInstance().insertClientId("CLIENT"));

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
    EXPECT_EQ(LanguageConfig::getInstance().getCurrentLanguage(), "xx");
    c->sendText(kGetLanguage);
    EXPECT_EQ(c->read().value_or("<none>"), getLanguageReply("xx"));
    expectNothingPending(*c);
}

TEST_F(HubTest, LanguageChangeIsPushedToSubscribersBeforeTheReply) {
    start();
    auto other = subscriber({kSetLanguageTopic});  // no client row, no language: no push
    expectNothingPending(*other);
    ASSERT_TRUE(Database::getInstance().insertClientId("CLIENT"));  // stores "en_US" with it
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

TEST_F(HubTest, LanguageTheDatabaseRefusesIsReported) {
    start();
    Database::useFile(dbDir.path() / "missing" / "vpn_client.db");
    auto c = open();
    c->sendText(setLanguageMsg(R"({"language":"fr_FR"})"));
    EXPECT_EQ(c->read().value_or("<none>"), languageReply(1, "Failed to save language"));
}

TEST_F(HubTest, CloseDisconnectsEveryVpnRenewsTheSessionTokenAndAnswers) {
    start();
    std::vector<std::string> disconnected;
    hub->setVpnSeams({[] { return std::vector<std::string>{"vpn-1", "vpn-2"}; },
                      [&](const std::string& id) {
                          disconnected.push_back(id);
                          return true;
                      }});
    AppSettings::getInstance().setSessionToken("old");
    auto c = open();
    c->sendText(R"({"method":"message","topic":"close"})");
    EXPECT_EQ(c->read().value_or("<none>"),
              R"({"data":{"errcode":0,"message":"All VPN connections closed and cookie updated"},"topic":"close"})");
    EXPECT_EQ(disconnected, (std::vector<std::string>{"vpn-1", "vpn-2"}));
    EXPECT_TRUE(log.contains("Found 2 active VPN connections to disconnect"));
    EXPECT_TRUE(log.contains("Disconnecting VPN: vpn-2"));

    const std::string token = AppSettings::getInstance().sessionToken();
    EXPECT_EQ(token.size(), kSessionTokenLength);
    EXPECT_EQ(serverContext.token, token);
    auto stored = Database::getInstance().getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, token);
    EXPECT_FALSE(log.contains(token)) << log.all();
    EXPECT_TRUE(log.contains("Cookie updated on exit: " + redact(token)));
}

TEST_F(HubTest, CloseWithoutVpnsStillRenewsAndAFailingDisconnectIsAnswered) {
    start();
    AppSettings::getInstance().setSessionToken("old");
    auto c = open();
    c->sendText(R"({"method":"message","topic":"close"})");
    EXPECT_EQ(c->read().value_or("<none>"),
              R"({"data":{"errcode":0,"message":"All VPN connections closed and cookie updated"},"topic":"close"})");
    EXPECT_TRUE(log.contains("Found 0 active VPN connections to disconnect"));
    EXPECT_NE(AppSettings::getInstance().sessionToken(), "old");

    hub->setVpnSeams({[] { return std::vector<std::string>{"vpn-1"}; },
                      [](const std::string&) -> bool { throw std::runtime_error("tunnel busy"); }});
    c->sendText(R"({"method":"message","topic":"close"})");
    EXPECT_EQ(c->read().value_or("<none>"),
              R"({"data":{"errcode":1,"message":"Failed to close VPN connections"},"topic":"close"})");
    EXPECT_TRUE(log.contains("Exception in handleCloseMessage: tunnel busy"));
}

namespace {
class HubClose : public HubTest {};
}  // namespace

// A disconnect that fails or throws stops neither the loop nor the renewal;
// it only turns the reply into the failure reply.
TEST_F(HubClose, EveryIdIsTriedAndTheTokenRenewedBeforeAFailureIsReported) {
    start();
    std::vector<std::string> tried;
    hub->setVpnSeams({[] { return std::vector<std::string>{"vpn-1", "vpn-2", "vpn-3"}; },
                      [&](const std::string& id) {
                          tried.push_back(id);
                          if (id == "vpn-1") throw std::runtime_error("tunnel busy");
                          return id != "vpn-2";
                      }});
    AppSettings::getInstance().setSessionToken("old");
    auto c = open();
    c->sendText(R"({"method":"message","topic":"close"})");
    EXPECT_EQ(c->read().value_or("<none>"),
              R"({"data":{"errcode":1,"message":"Failed to close VPN connections"},"topic":"close"})");
    EXPECT_EQ(tried, (std::vector<std::string>{"vpn-1", "vpn-2", "vpn-3"}));
    EXPECT_TRUE(log.contains("Exception in handleCloseMessage: tunnel busy"));

    const std::string token = AppSettings::getInstance().sessionToken();
    EXPECT_EQ(token.size(), kSessionTokenLength);
    auto stored = Database::getInstance().getClientCache({kSessionTokenCacheKey});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, token);
}

// A new token that the database does not take is not switched to: the desktop
// program reads the stored token, so the gate keeps asking for that one and
// "close" answers a failure. Once the database takes writes again, the next
// "close" renews as usual.
TEST_F(HubClose, ATokenTheDatabaseDoesNotTakeLeavesTheOldOneValid) {
    const std::string kClosed =
        R"({"data":{"errcode":0,"message":"All VPN connections closed and cookie updated"},"topic":"close"})";
    const std::string kFailed = R"({"data":{"errcode":1,"message":"Failed to close VPN connections"},"topic":"close"})";
    const fs::path file = dbDir.path() / "vpn_client.db";
    struct Fault {
        const char* name;
        std::function<void()> begin;
        std::function<void()> end;
    };
    std::unique_ptr<RawDb> writer;
    const Fault faults[] = {
        {"another connection holds the write lock",
         [&] {
             writer = std::make_unique<RawDb>(file);
             ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
         },
         [&] {
             writer->exec("ROLLBACK");
             writer.reset();
         }},
        {"the database cannot be opened", [&] { Database::useFile(dbDir.path() / "missing" / "vpn_client.db"); },
         [&] { Database::useFile(file); }},
    };
    start();
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string old = keepNewSessionToken();
        fault.begin();
        auto c = open();
        c->sendText(R"({"method":"message","topic":"close"})");
        EXPECT_EQ(c->read().value_or("<none>"), kFailed);
        EXPECT_TRUE(log.contains("Failed to update cookie on exit: ")) << log.all();
        EXPECT_EQ(AppSettings::getInstance().sessionToken(), old);
        EXPECT_EQ(serverContext.token, old);
        fault.end();
        auto stored = Database::getInstance().getClientCache({kSessionTokenCacheKey});
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].value, old);

        c->sendText(R"({"method":"message","topic":"close"})");
        EXPECT_EQ(c->read().value_or("<none>"), kClosed);
        const std::string renewed = AppSettings::getInstance().sessionToken();
        EXPECT_NE(renewed, old);
        stored = Database::getInstance().getClientCache({kSessionTokenCacheKey});
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].value, renewed);
    }
}
