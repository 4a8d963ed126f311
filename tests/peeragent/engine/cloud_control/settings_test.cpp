// The engine's settings, the peer cache and the dormant statistics reporter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "peeragent/engine/Engine.h"
#include "peeragent/engine/StatsReporter.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/NatTypeService.h"
#include "platform/ardcommon/ArdTime.h"

namespace {

// A clock the test moves; both clocks of the test's engines read it.
long long g_nowMs = 1'700'000'000'000;
// Every engine and part built by these tests reads g_nowMs. The value is shared across tests, so
// each test only advances it relative to where it stands.
long long fakeNow() { return g_nowMs; }

using Engine = std::unique_ptr<p2p_engine, P2PEngineFree>;

// The engine is freed through P2PEngineFree when the unique_ptr goes out of scope.
Engine newEngine() { return Engine(p2p_engine_new(nullptr, nullptr, nullptr)); }

// An engine on the test's clock.
Engine engineOnFakeClock() {
    Engine engine = newEngine();
    // Both function pointers of the engine's clock read the test's time.
    engine->clock = {fakeNow, fakeNow};
    return engine;
}

class SettingsTest : public ::testing::Test {
protected:
    // Declared before e, so the engine exists by the time e takes its raw pointer.
    Engine owned = engineOnFakeClock();
    p2p_engine* e = owned.get();
};

std::string text(const char* s) { return s ? s : "(null)"; }

// A text getter's value; "(null)" when it has none.
std::string get(const char* (*getter)(p2p_settings*, char*), p2p_engine* engine) {
    // Getters write into the caller's P2P_CONFIG_TEXT_SIZE buffer and return null when nothing
    // valid is stored.
    char out[P2P_CONFIG_TEXT_SIZE];
    return text(getter(engine->settings.get(), out));
}

TEST_F(SettingsTest, DefaultsApply) {
    EXPECT_EQ(get(p2p_config_get_client_type, e), "relayc/1.0.0");
    EXPECT_EQ(p2p_config_get_connctrl_timeout(e->settings.get()), 4000);
    // The NAT type defaults to 14 but does not count as known until a setting supplies one.
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 14);
    EXPECT_EQ(p2p_config_nat_type_known(e->settings.get()), 0);
    EXPECT_EQ(p2p_config_get_stat_ssl(e->settings.get()), 1);
    EXPECT_EQ(get(p2p_config_get_stat_host, e), "(null)");
    EXPECT_EQ(get(p2p_config_get_token, e), "(null)");
    EXPECT_EQ(get(p2p_config_get_stun_host, e), "(null)");
}

TEST_F(SettingsTest, HostRuleAndStunHostValidity) {
    // Scheme and path are stripped and a port is kept; stun_url stores the same value. A host that
    // is only a path, an empty text or a number stores nothing, yet p2p_config still returns 0 for
    // each.
    struct Case {
        const char* json;
        const char* stored;  // null: nothing stored
    } cases[] = {
        {R"({"stun_host":"http://stun.example.net/path/x"})", "stun.example.net"},
        {R"({"stun_host":"https://stun.example.net:3478"})", "stun.example.net:3478"},
        {R"({"stun_url":"stun2.example.net"})", "stun2.example.net"},
        {R"({"stun_host":"http:///only-a-path"})", nullptr},
        {R"({"stun_host":""})", nullptr},
        {R"({"stun_host":42})", nullptr},
    };
    for (const auto& c : cases) {
        Engine fresh = engineOnFakeClock();
        EXPECT_EQ(p2p_config(fresh->settings.get(), c.json), 0) << c.json;
        EXPECT_EQ(get(p2p_config_get_stun_host, fresh.get()), text(c.stored)) << c.json;
    }
    // A 128-character host is refused, so nothing is stored.
    std::string tooLong = "{\"stun_host\":\"" + std::string(128, 'a') + "\"}";
    p2p_config(e->settings.get(), tooLong.c_str());
    EXPECT_EQ(get(p2p_config_get_stun_host, e), "(null)");

    p2p_config(e->settings.get(), R"({"stun_host":"http://stun.example.net/p"})");
    // The stored host is valid for 600 s: it is still there at 599,999 ms and gone at 600,000 ms.
    g_nowMs += 599'999;
    EXPECT_EQ(get(p2p_config_get_stun_host, e), "stun.example.net");
    g_nowMs += 1;
    EXPECT_EQ(get(p2p_config_get_stun_host, e), "(null)");  // 600 s later: gone
    // Storing the host again restarts its period.
    p2p_config(e->settings.get(), R"({"stun_host":"stun.example.net"})");
    EXPECT_EQ(get(p2p_config_get_stun_host, e), "stun.example.net");  // stored again: valid again
}

TEST_F(SettingsTest, NatTypeKeepsItsLowBitsAndBecomesKnown) {
    // Only the low four bits are kept: 24 is 0b11000, which leaves 8, and -1 leaves 15. Any
    // accepted value makes the type known.
    EXPECT_EQ(p2p_config(e->settings.get(), R"({"nat_type":24})"), 0);
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 8);
    EXPECT_EQ(p2p_config_nat_type_known(e->settings.get()), 1);
    p2p_config(e->settings.get(), R"({"nat_type":-1})");
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 15);
    p2p_config(e->settings.get(), R"({"nat_type":"6"})");  // wrong type: ignored
    EXPECT_EQ(p2p_config_get_nat_type(e->settings.get()), 15);
}

// Discovery waits for the NAT type: the wait ends when the type arrives from
// another thread, not at its bound, and ends at the bound when none comes.
TEST_F(SettingsTest, WaitForTheNatTypeEndsWhenItIsApplied) {
    using namespace std::chrono_literals;
    // With no type known, a 50 ms bound ends the wait, which returns 0.
    EXPECT_EQ(p2p_config_wait_nat_type_known(e->settings.get(), 50), 0) << "nothing applied: the bound ends the wait";
    std::thread detector([this] {
        std::this_thread::sleep_for(50ms);
        // A setting without a NAT type must not end the wait.
        p2p_config(e->settings.get(), R"({"other":1})");  // no NAT type: the wait goes on
        p2p_config(e->settings.get(), R"({"nat_type":3})");
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p2p_config_wait_nat_type_known(e->settings.get(), 60'000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "woken by the setting, not the bound";
    detector.join();
    // Once the type is known, even a bound of 0 returns 1 at once.
    EXPECT_EQ(p2p_config_wait_nat_type_known(e->settings.get(), 0), 1) << "known: no wait";
}

// A session's loop waits for the NAT type without blocking: the thread that
// applies the first type wakes every registered waiter once.
TEST_F(SettingsTest, NatTypeWaitersAreWokenOnceByTheFirstType) {
    // Each Waiter counts how often its static wake function was called with it.
    struct Waiter {
        int woken = 0;
        static void wake(void* arg) { ++static_cast<Waiter*>(arg)->woken; }
    } first, second, withdrawn;
    // A null callback is refused.
    EXPECT_EQ(p2p_config_nat_type_notify(e->settings.get(), nullptr, &first), -1);
    EXPECT_EQ(p2p_config_nat_type_notify(e->settings.get(), &Waiter::wake, &first), 0);
    EXPECT_EQ(p2p_config_nat_type_notify(e->settings.get(), &Waiter::wake, &second), 0);
    EXPECT_EQ(p2p_config_nat_type_notify(e->settings.get(), &Waiter::wake, &withdrawn), 0);
    // Cancelling by the same callback and argument pair removes only withdrawn.
    p2p_config_nat_type_notify_cancel(e->settings.get(), &Waiter::wake, &withdrawn);

    p2p_config(e->settings.get(), R"({"stun_host":"stun.example.net"})");  // no NAT type: nobody is woken
    EXPECT_EQ(first.woken + second.woken, 0);
    // The type is applied on another thread; the join makes the counts safe to read.
    std::thread([this] { p2p_config(e->settings.get(), R"({"nat_type":6})"); }).join();
    EXPECT_EQ(first.woken, 1);
    EXPECT_EQ(second.woken, 1);
    EXPECT_EQ(withdrawn.woken, 0);

    // Only the first applied type wakes waiters.
    p2p_config(e->settings.get(), R"({"nat_type":8})");  // later types wake nobody again
    EXPECT_EQ(first.woken, 1);
    // Once the type is known, registering returns 1 and adds no waiter, as the unchanged count
    // after the next type shows.
    EXPECT_EQ(p2p_config_nat_type_notify(e->settings.get(), &Waiter::wake, &first), 1) << "known: nothing to wait for";
    p2p_config(e->settings.get(), R"({"nat_type":2})");
    EXPECT_EQ(first.woken, 1);
}

TEST_F(SettingsTest, InvalidValuesKeepTheOldOneAndWarn) {
    LogCapture log;
    // A valid value replaces the default of 4000 and logs the change.
    p2p_config(e->settings.get(), R"({"connctrl_timeout":2500})");
    // An invalid value is skipped with a warning, yet the call as a whole still returns 0.
    EXPECT_EQ(p2p_config(e->settings.get(), R"({"connctrl_timeout":0})"), 0);
    EXPECT_EQ(p2p_config_get_connctrl_timeout(e->settings.get()), 2500);
    p2p_config(e->settings.get(), R"({"connctrl_timeout":-5})");
    // A string value is ignored; the test checks only that 2500 survives it.
    p2p_config(e->settings.get(), R"({"connctrl_timeout":"9000"})");
    EXPECT_EQ(p2p_config_get_connctrl_timeout(e->settings.get()), 2500);
    std::string t = log.text();
    EXPECT_NE(t.find("p2p_config_set_connctrl_timeout:"), std::string::npos) << t;
    EXPECT_NE(t.find("'connctrl_timeout' changed, 4000 -> 2500"), std::string::npos) << t;
    EXPECT_NE(t.find("warning, invalid value(0) for 'connctrl_timeout', keep un-changed"), std::string::npos) << t;
    EXPECT_NE(t.find("warning, invalid value(-5) for 'connctrl_timeout', keep un-changed"), std::string::npos);

    // Text that is not a JSON object, or a null text, makes the call fail with a log message.
    EXPECT_EQ(p2p_config(e->settings.get(), "not json"), -1);
    EXPECT_EQ(p2p_config(e->settings.get(), "[1,2]"), -1);
    EXPECT_EQ(p2p_config(e->settings.get(), nullptr), -1);
    EXPECT_NE(log.text().find("invalid conf json format"), std::string::npos);
}

TEST_F(SettingsTest, LaterKeyOfAPairWinsAndTheDumpShowsIt) {
    LogCapture log;
    // relay_url and relay_host set one value, and the dump shows the relay_url value with its
    // scheme stripped. stat_ssl 7 is not accepted and the default 1 stays, while 0 is accepted.
    p2p_config(e->settings.get(), R"({"relay_url":"https://relay-b.example.net","relay_host":"relay-a.example.net","stat_ssl":7})");
    EXPECT_EQ(p2p_config_get_stat_ssl(e->settings.get()), 1);
    p2p_config(e->settings.get(), R"({"stat_ssl":0})");
    EXPECT_EQ(p2p_config_get_stat_ssl(e->settings.get()), 0);
    p2p_config_dump(e->settings.get());
    std::string t = log.text();
    EXPECT_NE(t.find("relay_host: [relay-b.example.net]"), std::string::npos) << t;
    EXPECT_NE(t.find("client_type: relayc/1.0.0"), std::string::npos);
    EXPECT_NE(t.find("nat_type: [0xe]"), std::string::npos);
}

TEST_F(SettingsTest, TokenAndTextsAreStoredButTheTokenIsNeverLogged) {
    LogCapture log;
    // stat_host keeps only its host part.
    p2p_config(e->settings.get(), R"({"token":"tok-SECRETSECRETSECRET","client_type":"agent/2.0","stat_host":"stats.example.net/x"})");
    EXPECT_EQ(get(p2p_config_get_token, e), "tok-SECRETSECRETSECRET");
    EXPECT_EQ(get(p2p_config_get_client_type, e), "agent/2.0");
    EXPECT_EQ(get(p2p_config_get_stat_host, e), "stats.example.net");
    // An empty token is refused and the old one stays.
    p2p_config(e->settings.get(), R"({"token":""})");  // 1 to 127 characters
    EXPECT_EQ(get(p2p_config_get_token, e), "tok-SECRETSECRETSECRET");
    // A 128-character client type is refused.
    std::string longText = "{\"client_type\":\"" + std::string(128, 'c') + "\"}";
    p2p_config(e->settings.get(), longText.c_str());
    EXPECT_EQ(get(p2p_config_get_client_type, e), "agent/2.0");
    // The token's text appears nowhere in the log.
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
}

// A part needs only the slice it is given: settings and a peer cache on a
// clock of their own, with no engine around them; and the engine wires its
// parts to its own clock, so a clock set on the engine reaches them.
TEST(EngineParts, SettingsAndPeerCacheRunOnTheirSliceAlone) {
    const p2p_clock clock{fakeNow, fakeNow};
    // A settings object on its own needs only a clock pointer set before it is used.
    p2p_settings settings;
    settings.clock = &clock;
    ASSERT_EQ(p2p_config(&settings, R"({"stun_host":"stun.example.net","nat_type":4})"), 0);
    char out[P2P_CONFIG_TEXT_SIZE];
    ASSERT_NE(p2p_config_get_stun_host(&settings, out), nullptr);
    EXPECT_STREQ(out, "stun.example.net");
    EXPECT_EQ(p2p_config_get_nat_type(&settings), 4);
    // Moving the clock by the full validity period makes the stored host expire.
    g_nowMs += P2P_CONFIG_HOST_VALID_SECONDS * 1000LL;
    EXPECT_EQ(p2p_config_get_stun_host(&settings, out), nullptr) << "valid 600 s on the clock it was given";

    p2p_peer_cache cache;
    cache.clock = &clock;
    // The cache is initialised before the first put.
    p2p_peer_cache_init(&cache);
    int value = 3;
    ASSERT_EQ(p2p_peer_cache_put(&cache, "enc-a", P2P_PEER_CACHE_KIND_VALUE, &value, sizeof value), 0);
    EXPECT_EQ(p2p_peer_cache_get(&cache, "enc-a"), 3);

    Engine engine = engineOnFakeClock();
    // The engine points each part at its own clock, settings, hosts and TLS objects.
    EXPECT_EQ(engine->settings->clock, &engine->clock);
    EXPECT_EQ(engine->peerCache->clock, &engine->clock);
    EXPECT_EQ(engine->natType->clock, &engine->clock);
    EXPECT_EQ(engine->natType->settings, engine->settings.get());
    EXPECT_EQ(engine->feedback->settings, engine->settings.get());
    EXPECT_EQ(engine->feedback->hosts, engine->hosts);
    EXPECT_EQ(engine->feedback->tls, engine->tls.get());
    ASSERT_EQ(p2p_config(engine->settings.get(), R"({"stun_host":"stun.example.net"})"), 0);
    EXPECT_NE(p2p_config_get_stun_host(engine->settings.get(), out), nullptr);
    g_nowMs += P2P_CONFIG_HOST_VALID_SECONDS * 1000LL;
    // The engine's clock now reads the advanced time, so its stored host has expired.
    EXPECT_EQ(p2p_config_get_stun_host(engine->settings.get(), out), nullptr) << "the engine's clock reached its settings";
}

TEST(PeerCache, SeventeenthKeyReplacesTheOldestEntry) {
    Engine owned = engineOnFakeClock();
    p2p_engine* e = owned.get();
    p2p_peer_cache_init(e->peerCache.get());
    int value = 0x35;
    // Sixteen entries, each stored one second after the previous one. The stored value 0x35 reads
    // back as 5, its low four bits.
    for (int i = 0; i < 16; ++i) {
        g_nowMs += 1000;
        std::string key = "enc-" + std::to_string(i);
        ASSERT_EQ(p2p_peer_cache_put(e->peerCache.get(), key.c_str(), P2P_PEER_CACHE_KIND_VALUE, &value, sizeof value), 0);
    }
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-0"), 5);  // low 4 bits
    g_nowMs += 1000;
    int other = 2;
    // Updating a key renews its time, so enc-1 is no longer the oldest.
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "enc-1", P2P_PEER_CACHE_KIND_VALUE, &other, sizeof other), 0);  // update: newest now
    g_nowMs += 1000;
    // A seventeenth key evicts the entry stored longest ago, enc-0.
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "enc-16", P2P_PEER_CACHE_KIND_VALUE, &value, sizeof value), 0);
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-0"), -1);  // stored longest ago
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-1"), 2);
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-16"), 5);
    g_nowMs += 1000;
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "enc-17", P2P_PEER_CACHE_KIND_VALUE, &value, sizeof value), 0);
    // The next eviction takes enc-2, because enc-1 was renewed.
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-2"), -1);  // next oldest; enc-1 was renewed
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-1"), 2);

    // A second init keeps the stored entries.
    p2p_peer_cache_init(e->peerCache.get());  // later calls keep the table
    EXPECT_EQ(p2p_peer_cache_get(e->peerCache.get(), "enc-17"), 5);

    std::string key47(47, 'k');
    std::string key48(48, 'k');
    // A 47-character key is accepted and a 48-character one refused. An empty key, kind 2, a null
    // value and a 3-byte value are refused as well.
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), key47.c_str(), 1, &value, sizeof value), 0);
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), key48.c_str(), 1, &value, sizeof value), -1);
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "", 1, &value, sizeof value), -1);
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "k", 2, &value, sizeof value), -1);
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "k", 1, nullptr, sizeof value), -1);
    EXPECT_EQ(p2p_peer_cache_put(e->peerCache.get(), "k", 1, &value, 3), -1);
}

TEST(StatsReporter, StaysDormantWithoutAStatisticsHost) {
    LogCapture log;
    Engine owned = newEngine();
    p2p_engine* e = owned.get();
    // Without a statistics host, init fails every time and no reporting thread starts.
    EXPECT_EQ(p2p_feedback_init(e->feedback.get()), -1);
    EXPECT_EQ(p2p_feedback_init(e->feedback.get()), -1);
    EXPECT_EQ(p2p_feedback_is_running(e->feedback.get()), 0);
    EXPECT_NE(log.text().find("p2p feedback init fail"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("feedback_thread start"), std::string::npos);
}

TEST(StatsReporter, QueueHoldsFifteenTexts) {
    Engine engine = newEngine();
    p2p_engine* e = engine.get();
    p2p_feedback_init(e->feedback.get());  // dormant, but empties the queue
    char text[] = "{\"k\":1}";
    // The queue takes one fewer text than P2P_FEEDBACK_QUEUE_SLOTS, and the next enqueue is
    // refused.
    for (int i = 0; i < P2P_FEEDBACK_QUEUE_SLOTS - 1; ++i) EXPECT_EQ(feedback_queue_enqueue(e->feedback.get(), text, 1), 0) << i;
    EXPECT_EQ(feedback_queue_enqueue(e->feedback.get(), text, 1), -1);
    char* owned = strdup("{\"k\":2}");
    // With flag 0, a refused enqueue leaves the heap text with the caller, who frees it here.
    EXPECT_EQ(feedback_queue_enqueue(e->feedback.get(), owned, 0), -1);  // still the caller's
    free(owned);
    // Init frees the queued texts, so the queue accepts again.
    p2p_feedback_init(e->feedback.get());  // frees what waits
    EXPECT_EQ(feedback_queue_enqueue(e->feedback.get(), text, 1), 0);
    // Empties the queue again before the engine is freed.
    p2p_feedback_init(e->feedback.get());
}

}  // namespace
