// Publish, subscribe, requests, heart-beats and closes at the same time.
// Meant for the ThreadSanitizer build (-DQUON_TSAN=ON) as much as the normal one.
#include "test_support/HubFixture.h"

#include "common/P2PMessages.h"

using namespace hubtest;
using nlohmann::json;

namespace {

// Reads until `wanted` arrives, skipping pushes and heart-beats.
bool readUntil(WsTestClient& c, const std::string& wanted) {
    for (int i = 0; i < 10000; ++i) {
        auto m = c.read();
        if (!m) return false;
        if (*m == wanted) return true;
    }
    return false;
}

}  // namespace

TEST_F(HubTest, ConcurrentPublishSubscribeRequestsAndCloses) {
    WebsocketOptions options;
    options.heartbeatInterval = 5ms;
    options.sweepDelay = 5ms;
    options.sweepInterval = 5ms;
    options.requestLifetime = 50ms;
    start(options);
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);  // the log is not what is tested here

    std::atomic<bool> clientsDone{false};
    std::atomic<int> failures{0};
    std::atomic<int> published{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; !clientsDone.load(); ++i) {
                if (hub->publish(p == 0 ? "/t" : "/u", std::to_string(i))) ++published;
                std::this_thread::yield();
            }
        });
    }
    // A peer answering every request it reads, and callers asking it.
    // Heart-beats start with the first message: one may come before the reply.
    auto peer = open(kPeerLinkSocketPath, {{PeerAgentLauncher::kSecretHeader, kAgentSecret}});
    peer->sendText(subscribeMsg(kP2PConnectTopic));
    EXPECT_TRUE(readUntil(*peer, kSuccess));
    std::atomic<bool> peerDone{false};
    threads.emplace_back([&] {
        while (!peerDone.load()) {
            auto m = peer->read();
            if (!m) break;
            json j = json::parse(*m, nullptr, false);
            if (!j.is_object() || !j.contains("requestId")) continue;
            P2PRequestResult r;
            r.msg = "ok";
            peer->sendText(json{{"method", "message"}, {"topic", kP2PConnectTopic}, {"requestId", j["requestId"]},
                                {"data", r}}.dump());
        }
    });
    std::thread requester([&] {
        while (!clientsDone.load()) {
            auto f = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, P2PDisconnectRequest{"E"});
            if (f) f->wait_for(2s);
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                auto c = client();
                if (!c->connect(round % 2 ? kDesktopSocketPath : kWebAppSocketPath) || c->read() != "o") {
                    ++failures;
                    continue;
                }
                for (const char* topic : {"/t", "/u"}) {
                    c->sendText(subscribeMsg(topic));
                    if (!readUntil(*c, kSuccess)) ++failures;
                }
                (void)c->read();  // a push or a heart-beat
                c->sendText(R"({"method":"unSubscribe","topic":"/u"})");
                if ((round + t) % 2) c->close();
                else c->drop();
            }
        });
    }
    for (auto& c : clients) c.join();
    clientsDone = true;
    requester.join();
    peerDone = true;  // the peer's next heart-beat ends its read
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(published.load(), 0);
    // Every client is gone: nobody listens on the pushed topics any more.
    EXPECT_TRUE(eventually([&] { return !hub->publish("/t", "x") && !hub->publish("/u", "x"); }));
}
