#pragma once
// A hub behind a TLS server on 127.0.0.1 (ephemeral port), with the three
// WebSocket paths, a private client database and a log capture. `start` makes a
// hub of its own with a stand-in peer-link policy (and lets the test register
// its topics before the server runs); `startWith` makes one whose peer link
// admits the agent of the test's launcher. Clients are TLS WebSocket test
// clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "service/core/agent/PeerAgentLauncher.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"
#include "test_support/LogCapture.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"
#include "test_support/WsTestClient.h"
#include "test_support/TestStorage.h"

namespace hubtest {

using namespace std::chrono_literals;

inline const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

// The session-cookie gate is tested elsewhere; here every upgrade passes it.
struct PassGate {
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response&, Context&) {}
};

inline const std::string kSuccess = R"({"errorCode":0,"message":"success."})";
inline const std::string kConnect = R"({"method":"connect"})";
inline const std::string kHeartbeat = R"({"data":0,"topic":"/topic/heart-beat"})";
inline const std::string kAgentSecret = "the-agent-secret";

inline std::string subscribeMsg(const std::string& topic) {
    return R"({"method":"subscribe","topic":")" + topic + "\"}";
}

// Waits (bounded) for a condition another thread makes true.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        qlog::logger::setHandler(&log);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        db = std::make_unique<Database>(dbDir.path() / "vpn_client.db", testStorageFor(dbDir.path() / "vpn_client.db"));
    }

    void TearDown() override {
        stop();
        hub = nullptr;
        ownHub.reset();
        db.reset();
        qlog::logger::setHandler(nullptr);
    }

    // Long intervals by default, so no heart-beat or sweep interleaves.
    static WebsocketOptions quietOptions() {
        WebsocketOptions o;
        o.heartbeatInterval = 1h;
        o.sweepDelay = 1h;
        o.sweepInterval = 1h;
        return o;
    }

    void start(WebsocketOptions options = quietOptions(),
               const std::function<void(WebsocketContext&)>& registerTopics = {}) {
        ownHub = std::make_unique<WebsocketContext>(std::move(options));
        hub = ownHub.get();
        if (registerTopics) registerTopics(*hub);
        policy = PeerLinkPolicy{[](const std::string& s) { return s == kAgentSecret; }, [this] { ++restarts; }};
        serve();
    }

    // A hub of its own whose peer link admits the agent `launcher` started and
    // asks it for the restarts; the launcher must outlive the server.
    void startWith(PeerAgentLauncher& launcher, WebsocketOptions options = quietOptions()) {
        ownHub = std::make_unique<WebsocketContext>(std::move(options));
        hub = ownHub.get();
        policy = PeerLinkPolicy{[&launcher](const std::string& s) { return launcher.isAgentSecret(s); },
                                [&launcher] { launcher.restart(); }};
        serve();
    }

    // Serves a hub the test made itself, with the stand-in peer-link policy;
    // the hub must outlive the server.
    void startOn(WebsocketContext& external) {
        hub = &external;
        policy = PeerLinkPolicy{[](const std::string& s) { return s == kAgentSecret; }, [this] { ++restarts; }};
        serve();
    }

    // A new server over the same hub and peer-link policy (after stop()).
    void serve() {
        app = std::make_unique<web::App<PassGate>>();
        WebsocketRoute().registerRoutes(*app, *hub, policy);
        listen();
    }

    void listen() {
        app->bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem)).concurrency(concurrency);
        done = app->runAsync();
        ASSERT_TRUE(app->waitForServerStart());
    }

    void stop() {
        if (!app) return;
        app->stop();
        if (done.valid()) done.wait_for(10s);
        app.reset();
    }

    std::unique_ptr<WsTestClient> client() { return std::make_unique<WsTestClient>(app->port(), cert().certPem); }

    // An open connection on `path` that has read the "o" greeting.
    std::unique_ptr<WsTestClient> open(const std::string& path = kWebAppSocketPath,
                                       const WsTestClient::HeaderList& headers = {}) {
        auto c = client();
        EXPECT_TRUE(c->connect(path, headers)) << c->lastError();
        EXPECT_EQ(c->read().value_or("<none>"), "o");
        return c;
    }

    std::unique_ptr<WsTestClient> openPeer() {
        return open(kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    }

    // An open JSON-mode connection subscribed to the topics.
    std::unique_ptr<WsTestClient> subscriber(const std::vector<std::string>& topics,
                                             const std::string& path = kWebAppSocketPath,
                                             const WsTestClient::HeaderList& headers = {}) {
        auto c = open(path, headers);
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

    // The connection got nothing since its last read: a connect sent now is
    // answered by the very next message.
    static void expectNothingPending(WsTestClient& c, const std::string& sentinel = kConnect,
                                     const std::string& reply = kSuccess) {
        ASSERT_TRUE(c.sendText(sentinel));
        EXPECT_EQ(c.read().value_or("<none>"), reply);
    }

    TempDir dbDir;
    testsupport::LogCapture log;  // installed at Info in SetUp
    std::unique_ptr<Database> db;              // the test's client database
    std::unique_ptr<WebsocketContext> ownHub;  // outlives the server
    WebsocketContext* hub = nullptr;           // ownHub, or the test's own
    PeerLinkPolicy policy;
    std::unique_ptr<web::App<PassGate>> app;
    std::future<void> done;
    std::atomic<int> restarts{0};
    unsigned concurrency = 4;  // the server's; 2 gives one I/O thread
};

}  // namespace hubtest
