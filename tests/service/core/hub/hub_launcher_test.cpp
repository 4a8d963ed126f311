// The routes as the service registers them: a hub and a peer agent launcher
// bound through the launcher's peer-link policy, with a stand-in agent (the
// probe child) whose secret the test reads from its environment.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "test_support/HubFixture.h"
#include "test_support/LogCapture.h"
#include "common/P2PMessages.h"

using namespace hubtest;
namespace fs = std::filesystem;

namespace {

// Until the child has called exec its environment is still ours, without the
// secret: wait for the agent's own environment.
std::string agentSecret(pid_t pid) {
    std::string key = std::string(PeerAgentLauncher::kSecretEnv) + "=";
    for (int i = 0; i < 600; ++i) {
        std::string env = readWholeFile("/proc/" + std::to_string(pid) + "/environ");
        auto at = env.find(key);
        if (at != std::string::npos) {
            std::string value = env.substr(at + key.size());
            return value.substr(0, value.find('\0'));
        }
        std::this_thread::sleep_for(5ms);
    }
    return {};
}

struct ServiceRoutes : ::testing::Test {
    TempDir dir;
    fs::path oldCwd = fs::current_path();
    testsupport::LogCapture log;
    WebsocketContext hub;
    PeerAgentLauncher launcher{PeerAgentLauncherOptions{PROBE_CHILD, 50ms}};
    std::unique_ptr<web::App<PassGate>> app;
    std::future<void> done;

    void SetUp() override {
        qlog::logger::setHandler(&log);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        fs::current_path(dir.path());
        setenv("QUON_PROBE_SLEEP_MS", "30000", 1);
        app = std::make_unique<web::App<PassGate>>();
        WebsocketRoute().registerRoutes(
            *app, hub,
            PeerLinkPolicy{[this](const std::string& s) { return launcher.isAgentSecret(s); },
                           [this] { launcher.restart(); }, [this] { return launcher.stopping(); }});
        app->bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem)).concurrency(2);
        done = app->runAsync();
        ASSERT_TRUE(app->waitForServerStart());
    }
    void TearDown() override {
        // No agent may start after the test: a restart waiting out its spacing
        // is joined, and closes from the stop restart nothing.
        launcher.stopAll();
        app->stop();
        done.wait_for(10s);
        app.reset();
        EXPECT_FALSE(launcher.restartPending());
        fs::current_path(oldCwd);
        qlog::logger::setHandler(nullptr);
    }

    std::unique_ptr<WsTestClient> peer(const std::string& secret) {
        auto c = std::make_unique<WsTestClient>(app->port(), cert().certPem);
        c->connect(kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, secret}});
        return c;
    }
};

}  // namespace

TEST_F(ServiceRoutes, AgentWithItsSecretGetsRequestsAndItsCloseStartsANewAgent) {
    launcher.start(45678);
    auto firstPid = launcher.agentPid();
    ASSERT_TRUE(firstPid);
    std::string secret = agentSecret(*firstPid);
    ASSERT_FALSE(secret.empty());

    EXPECT_FALSE(peer("")->connected());
    auto agent = peer(secret);
    ASSERT_TRUE(agent->connected()) << agent->lastError();
    EXPECT_EQ(agent->read().value_or("<none>"), "o");
    agent->sendText(subscribeMsg(kP2PConnectTopic));
    EXPECT_EQ(agent->read().value_or("<none>"), kSuccess);
    auto future = hub.sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, P2PDisconnectRequest{"E"});
    ASSERT_TRUE(future);
    auto request = nlohmann::json::parse(agent->read().value_or("{}"));
    EXPECT_EQ(request["data"], nlohmann::json::parse(R"({"encryptInfo":"E"})"));
    agent->sendText(nlohmann::json{{"method", "message"}, {"topic", kP2PConnectTopic},
                                   {"requestId", request["requestId"]}, {"data", {{"msg", "done"}}}}
                        .dump());
    ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future->get().msg, "done");

    agent->close(1000, "agent exits");
    EXPECT_TRUE(eventually([&] { return launcher.agentPid() && launcher.agentPid() != firstPid; }));
    EXPECT_TRUE(log.contains("[VPN] P2P connection lost: agent exits, restarting P2P service"));
    EXPECT_EQ(launcher.port(), 45678);
    // The new agent has a new secret; the old one no longer opens the path.
    EXPECT_FALSE(peer(secret)->connected());
    EXPECT_TRUE(peer(agentSecret(*launcher.agentPid()))->connected());
}

// The agent's link closes at the service's stop (the stop ends the agent
// first): one line without a restart, and no agent starts.
TEST_F(ServiceRoutes, ACloseAtTheStopLogsNoRestart) {
    launcher.start(45678);
    auto pid = launcher.agentPid();
    ASSERT_TRUE(pid);
    auto agent = peer(agentSecret(*pid));
    ASSERT_TRUE(agent->connected()) << agent->lastError();
    EXPECT_EQ(agent->read().value_or("<none>"), "o");
    const int starts = launcher.startCount();
    launcher.stopAll();
    agent->close(1000, "service stops");
    EXPECT_TRUE(eventually([&] { return log.contains("[VPN] P2P connection lost: service stops"); }));
    EXPECT_FALSE(log.contains("restarting P2P service"));
    EXPECT_FALSE(launcher.restartPending());
    EXPECT_EQ(launcher.startCount(), starts);
}
