// The hub's topic index and its sends, on connections of the test's own
// (in memory, no server): a publish reaches exactly the subscribers of its
// topic among many connections, whatever they did before, and a send that
// stalls holds no other hub operation up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"

using namespace std::chrono_literals;

namespace {

// Keeps what it is sent; with `stall` set, a send waits until released.
class FakeConnection : public web::websocket::Connection {
public:
    FakeConnection() : Connection(web::Request{}) {}
    void sendText(std::string message) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stall_) {
            stalled_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !stall_; });
        }
        sent_.push_back(std::move(message));
    }
    void sendBinary(std::string message) override { sendText(std::move(message)); }
    void close(std::uint16_t, std::string) override {}
    bool isOpen() const override { return true; }

    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }
    void stallSends() {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = true;
    }
    bool waitStalled() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return stalled_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stall_ = false;
    bool stalled_ = false;
    std::vector<std::string> sent_;
};

struct FanOut : ::testing::Test {
    void SetUp() override { qlog::logger::setLogLevel(qlog::LogLevel::Critical); }
    void TearDown() override {
        for (auto& c : open) hub.onClose(*c, "end of test");
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
    }
    static WebsocketOptions quiet() {
        WebsocketOptions o;
        o.heartbeatInterval = 1h;
        o.sweepDelay = 1h;
        o.sweepInterval = 1h;
        return o;
    }
    std::shared_ptr<FakeConnection> connect() {
        auto c = std::make_shared<FakeConnection>();
        void* userData = nullptr;
        EXPECT_TRUE(hub.onAccept(web::Request{}, &userData));
        c->userData(userData);
        hub.onOpen(*c);
        open.push_back(c);
        return c;
    }
    void close(const std::shared_ptr<FakeConnection>& c) {
        hub.onClose(*c, "closed");
        std::erase(open, c);
    }
    static std::string json(const std::string& method, const std::string& topic) {
        return R"({"method":")" + method + R"(","topic":")" + topic + "\"}";
    }
    static std::string stomp(const std::string& command, const std::string& destination, const std::string& id) {
        std::string frame = R"([")" + command + R"(\nid:)" + id;
        if (!destination.empty()) frame += R"(\ndestination:)" + destination;
        return frame + R"(\n\n\u0000"])";
    }

    WebsocketContext hub{quiet()};
    std::vector<std::shared_ptr<FakeConnection>> open;
};

size_t pushesOf(FakeConnection& c, const std::string& marker) {
    size_t n = 0;
    for (const auto& m : c.sent()) n += m.find(marker) != std::string::npos;
    return n;
}

}  // namespace

TEST_F(FanOut, APublishReachesExactlyTheSubscribersOfItsTopic) {
    // What each connection did, and how many pushes of one publish on "/t" it must get.
    struct Kind {
        const char* name;
        std::vector<std::string> messages;
        size_t expected;
    };
    const std::vector<Kind> kinds = {
        {"silent", {}, 0},
        {"other topic", {json("subscribe", "/other")}, 0},
        {"subscribed", {json("subscribe", "/t")}, 1},
        {"subscribed twice", {json("subscribe", "/t"), json("subscribe", "/t")}, 1},
        {"unsubscribed", {json("subscribe", "/t"), json("unSubscribe", "/t")}, 0},
        {"subscribed again", {json("subscribe", "/t"), json("unSubscribe", "/t"), json("subscribe", "/t")}, 1},
        {"prefix of the topic", {json("subscribe", "/t/")}, 0},
        {"stomp, two ids", {R"(["CONNECT\n\n\u0000"])", stomp("SUBSCRIBE", "/t", "1"), stomp("SUBSCRIBE", "/t", "2")}, 2},
        {"stomp, one id left",
         {R"(["CONNECT\n\n\u0000"])", stomp("SUBSCRIBE", "/t", "1"), stomp("SUBSCRIBE", "/t", "2"),
          stomp("UNSUBSCRIBE", "", "1")},
         1},
        {"stomp, unsubscribed",
         {R"(["CONNECT\n\n\u0000"])", stomp("SUBSCRIBE", "/t", "4"), stomp("UNSUBSCRIBE", "", "4")},
         0},
        {"stomp, JSON subscribe ignored", {R"(["CONNECT\n\n\u0000"])", json("subscribe", "/t")}, 0},
    };
    std::vector<std::pair<std::shared_ptr<FakeConnection>, size_t>> all;
    for (int round = 0; round < 100; ++round) {
        for (const auto& kind : kinds) {
            auto c = connect();
            for (const auto& m : kind.messages) hub.onMessage(*c, m);
            all.emplace_back(c, kind.expected);
        }
        // Closed connections leave the index, whatever they had subscribed.
        auto gone = connect();
        hub.onMessage(*gone, json("subscribe", "/t"));
        close(gone);
    }
    for (auto& [c, expected] : all) c->clear();

    ASSERT_TRUE(hub.publish("/t", "marker-1"));
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(pushesOf(*all[i].first, "marker-1"), all[i].second) << kinds[i % kinds.size()].name;

    // Once every subscriber is gone, nothing is left to publish to.
    for (auto& [c, expected] : all)
        if (expected != 0) close(c);
    EXPECT_FALSE(hub.publish("/t", "marker-2"));
}

// Sends happen after the hub's mutex: a connection whose send stalls keeps
// only its own publish waiting.
TEST_F(FanOut, AStalledSendHoldsNoOtherHubOperationUp) {
    auto slow = connect();
    hub.onMessage(*slow, json("subscribe", "/slow"));
    auto fast = connect();
    hub.onMessage(*fast, json("subscribe", "/fast"));
    slow->stallSends();
    auto stalled = std::async(std::launch::async, [&] { return hub.publish("/slow", "x"); });
    ASSERT_TRUE(slow->waitStalled());

    auto others = std::async(std::launch::async, [&] {
        bool ok = hub.publish("/fast", "y");
        auto late = connect();
        hub.onMessage(*late, json("subscribe", "/fast"));
        ok = ok && hub.publish("/fast", "z");
        hub.onMessage(*fast, json("unSubscribe", "/fast"));
        return ok;
    });
    const bool finished = others.wait_for(10s) == std::future_status::ready;
    slow->release();
    EXPECT_TRUE(finished) << "a stalled send held the hub";
    EXPECT_TRUE(stalled.get());
    if (finished) EXPECT_TRUE(others.get());
    else others.wait();
    EXPECT_EQ(pushesOf(*fast, R"("data":"y")"), 1u);
    EXPECT_EQ(pushesOf(*fast, R"("data":"z")"), 1u);
}
