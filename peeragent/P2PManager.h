#pragma once
// The peer agent's request dispatcher: one WebSocket link to the service's
// peer-link path, subscribed to the connect and disconnect topics. A worker of
// `messagePool` reads each request and hands a connect to the task service,
// whose session end answers it on the same link; no worker waits for a
// session, so one worker serves any number of connects and disconnects.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/LocalApi.h"
#include "common/ThreadPool.h"
#include "common/WssClient.h"
#include "peeragent/task/PeerAgent.h"

struct P2PManagerOptions {
    WssClientOptions client;
    // Workers that read the requests; 0: one per hardware thread.
    size_t workers = 0;
    // The first connect is tried again every `retryEvery` until `retryFor` has
    // passed: the service may start the agent before its server listens.
    std::chrono::milliseconds retryEvery{500};
    std::chrono::milliseconds retryFor{30'000};
    // How long one session may run.
    std::chrono::steady_clock::duration sessionLimit = std::chrono::seconds(60);
};

class P2PManager : public WssClient {
public:
    // engine: the session engine of this agent; it must outlive the manager.
    P2PManager(std::string host, std::string port, p2p_engine* engine, P2PManagerOptions options = {});
    ~P2PManager() override;

    // Blocks while the link is up (without waking until it goes).
    void run();
    // Why the link never came up: the reason of the last attempt, which is
    // also logged. Nullopt once it came up.
    std::optional<std::string> linkFailure() const;

private:
    using Handler = std::function<void(const nlohmann::json&)>;

    void handleMsg(const std::string& text);
    void onConnectionChanged(bool connected);
    void onVpnConnect(const nlohmann::json& message);
    void onVpnDisconnect(const nlohmann::json& message);
    // Sends the answer of a connect once its session has ended.
    void answerConnect(nlohmann::json answer, const P2PRequestResult& result);
    // Sends an answer to the service. One that cannot be sent is logged here
    // (the link logs nothing in this program), and the service's wait for it
    // ends by its own limit.
    void reply(const nlohmann::json& answer);
    void dispatch(const nlohmann::json& message);

    PeerAgent taskService;
    std::optional<ThreadPool> messagePool;
    std::unordered_map<std::string, Handler> topicHandlers;
    std::atomic<bool> subscribePending{false};  // connected; subscriptions not yet sent
    std::optional<std::string> linkFailure_;   // set by the constructor only

    std::mutex linkMutex;
    std::condition_variable linkChanged;
    bool linkUp = false;  // under linkMutex
};
