#pragma once
// The process-wide hub (WebsocketContext::getInstance, which code under test
// publishes through) behind a TLS server on 127.0.0.1, for the suites that
// derive from ProcessHubTest. The server runs from the suite's first test to its
// last; the hub itself lives on for the rest of the process.
//
//   class SpeedPushTest : public hubtest::ProcessHubTest {};
//   auto c = subscriber({"/topic/vpn/speed"});
//   auto event = readEvent(*c);            // heart-beats skipped
#include "test_support/HubFixture.h"

namespace hubtest {

class ProcessHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PeerLinkPolicy policy{[](const std::string& s) { return s == kAgentSecret; }, [] {}};
        app() = std::make_unique<web::App<PassGate>>();
        WebsocketRoute().registerRoutes(*app(), WebsocketContext::getInstance(), policy);
        app()->bindaddr("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem)).concurrency(2);
        done() = app()->run_async();
        ASSERT_TRUE(app()->wait_for_server_start());
    }

    static void TearDownTestSuite() {
        if (!app()) return;
        app()->stop();
        if (done().valid()) done().wait_for(10s);
        app().reset();
    }

    void SetUp() override {
        ASSERT_TRUE(app()) << "the hub's server did not start";
        web::logger::setHandler(&log);
        web::logger::setLogLevel(web::LogLevel::Info);
        ProgramSettings::instance().useFile(std::filesystem::path(QUON_SOURCE_DIR) /
                                            "service/core/settings/QuonService.properties");
        platform::setMachineKeyFile(dbDir.path() / "machine.key");
        Database::useFile(dbDir.path() / "vpn_client.db");
        Database::getInstance();
    }

    void TearDown() override { web::logger::setHandler(nullptr); }

    static uint16_t port() { return app()->port(); }

    // An open JSON-mode connection, subscribed to the topics.
    static std::unique_ptr<WsTestClient> subscriber(const std::vector<std::string>& topics) {
        auto c = std::make_unique<WsTestClient>(port(), cert().certPem);
        EXPECT_TRUE(c->connect(kWebAppSocketPath)) << c->lastError();
        EXPECT_EQ(c->read().value_or("<none>"), "o");
        for (const auto& t : topics) {
            c->sendText(subscribeMsg(t));
            EXPECT_EQ(c->read().value_or("<none>"), kSuccess) << t;
        }
        return c;
    }

    // The next message that is no heart-beat.
    static std::optional<std::string> readEvent(WsTestClient& c) {
        for (;;) {
            auto m = c.read();
            if (!m || *m != kHeartbeat) return m;
        }
    }

    TempDir dbDir;
    LogCapture log;

private:
    static std::unique_ptr<web::App<PassGate>>& app() {
        static std::unique_ptr<web::App<PassGate>> a;
        return a;
    }
    static std::future<void>& done() {
        static std::future<void> d;
        return d;
    }
};

}  // namespace hubtest
