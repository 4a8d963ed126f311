#pragma once
// The service's one WebSocket hub. Every WebSocket path of both local servers
// hands its connection events here. The hub keeps the open connections and
// their subscriptions, answers the JSON protocol (and STOMP frames for clients
// that open with CONNECT), pushes events to the subscribers of a topic, sends
// requests to the peer agent and matches their answers, and sends heart-beats.
//
// The hub is a transport: it knows no VPN, database or token. The modules that
// answer a topic themselves register it (handleMessage, handleSet,
// onSubscribe) before the servers run.
//
// Under the hub mutex run only the hub's own bookkeeping, the replies to a
// connection's own subscribe (they never block: the connection queues them)
// and INFO lines; pushes, heart-beats and requests are sent after unlocking,
// and registered handlers and request handlers are called then too.
// A publish finds its subscribers in a topic index: its cost follows the
// subscribers of its topic, not the open connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/LocalApi.h"
#include "common/ThreadPool.h"
#include "service/core/hub/StompFrame.h"
#include "service/core/util/TaskScheduler.h"
#include "service/core/web/WebSocket.h"


// One per WebSocket connection, kept in the connection's user-data slot from
// the accept hook to the close hook.
struct ConnectionState {
    std::atomic<bool> stompMode{false};  // fixed by the first message
    std::atomic<bool> started{false};    // the first message has arrived; heart-beats follow
    std::set<std::string> topics;                                  // JSON mode; hub mutex
    std::map<std::string, std::set<int32_t>> stompSubscriptions;   // STOMP mode; hub mutex

    // A peer-link connection that presented the agent's secret: the only kind
    // that is sent requests on the peer agent's topics.
    bool peerLink = false;
    // Identifies the connection that must answer a request.
    uint64_t serial = 0;
};

// Durations and the clock of a hub; tests shorten them.
struct WebsocketOptions {
    std::chrono::steady_clock::duration heartbeatInterval = std::chrono::seconds(20);
    std::chrono::steady_clock::duration sweepDelay = std::chrono::seconds(60);
    std::chrono::steady_clock::duration sweepInterval = std::chrono::seconds(60);
    std::chrono::steady_clock::duration requestLifetime = std::chrono::seconds(60);
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
};

// Why a request to a peer got no answer.
enum class RequestFailure {
    LinkClosed,  // the connection asked closed before it answered
    Expired,     // the sweep found it older than the request lifetime
    Unreadable,  // the answer did not read as the answer type
};

// The error a request's future yields when the request got no answer.
class PeerRequestError : public std::runtime_error {
public:
    explicit PeerRequestError(RequestFailure why);
    RequestFailure why() const { return why_; }

private:
    RequestFailure why_;
};

// Where a registered message handler runs. Inline: on the I/O thread of the
// asking connection. Worker: on the hub's one worker thread, for handlers that
// wait on answers which may have to arrive through that same I/O thread.
enum class Dispatch { Inline, Worker };

class WebsocketContext {
public:
    using Connection = web::websocket::Connection;
    using Handler = std::function<void(const nlohmann::json& data)>;
    using FailHandler = std::function<void(RequestFailure why)>;
    // A "message" on a registered topic: the asking connection and the whole message.
    using MessageHandler = std::function<void(Connection& conn, const nlohmann::json& message)>;
    // A Worker handler that could not be queued (the hub is going away).
    using NotQueuedHandler = std::function<void(Connection& conn, const std::string& why)>;
    // A "set" on a registered topic: the whole message.
    using SetHandler = std::function<void(const nlohmann::json& message)>;

    // The sweep and the heart-beat are scheduled at once.
    explicit WebsocketContext(WebsocketOptions options = {});
    ~WebsocketContext();
    WebsocketContext(const WebsocketContext&) = delete;
    WebsocketContext& operator=(const WebsocketContext&) = delete;

    // Connection hooks. onAccept fills the slot with a fresh state and accepts;
    // `peerLink` marks a connection admitted as the peer agent.
    [[nodiscard]] bool onAccept(const web::Request& req, void** userData, bool peerLink = false);
    void onOpen(Connection& conn);
    void onMessage(Connection& conn, const std::string& text, bool isBinary = false);
    void onClose(Connection& conn, const std::string& reason);

    // Pushes dataText (as a JSON string) to every subscriber of the topic; from
    // any thread, also while the caller holds its own locks. True when at least
    // one connection was sent the event; nothing is kept for later subscribers.
    bool publish(const std::string& topic, const std::string& dataText);

    // Sends `request` to the first JSON-mode connection listening on the topic
    // (for the peer agent's topics: only a peer-link connection). Nothing when
    // none listens; otherwise a future of the answer, which yields a
    // PeerRequestError when the answer does not read, the connection closes
    // first or the request expires.
    template <typename Answer, typename Request>
    std::optional<std::future<Answer>> sendSocketRequest(const std::string& topic, const Request& request) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        nlohmann::json data = request;
        auto fail = [promise](RequestFailure why) {
            try {
                promise->set_exception(std::make_exception_ptr(PeerRequestError(why)));
            } catch (const std::future_error&) {
                // Already settled.
            }
        };
        Handler handler = [promise, fail](const nlohmann::json& answer) {
            Answer value{};
            try {
                answer.get_to(value);
            } catch (...) {
                fail(RequestFailure::Unreadable);
                return;
            }
            promise->set_value(std::move(value));
        };
        if (!sendRequest(topic, std::move(data), std::move(handler), std::move(fail))) return std::nullopt;
        return future;
    }

    // Fails requests older than the lifetime.
    void cleanupExpiredRequests();

    // Topic registry: register before the servers run. One handler per topic
    // and method; a later registration replaces the earlier one, an empty
    // handler removes it. Registered objects outlive the hub's use of them
    // (the servers are stopped and Worker handlers done). Handlers run
    // without the hub mutex (lock order: hub, then whatever they take).
    // "message" on `topic`; a message on a topic without a handler that
    // carries a "requestId" is the answer to a request.
    void handleMessage(const std::string& topic, MessageHandler handler, Dispatch dispatch = Dispatch::Inline,
                       NotQueuedHandler notQueued = {});
    // "set" on `topic`; a "set" on any other topic is ignored.
    void handleSet(const std::string& topic, SetHandler handler);
    // Runs after a JSON-mode subscription to `topic` has been answered.
    void onSubscribe(const std::string& topic, std::function<void()> handler);

    // Lets a running Worker handler finish and runs no other; for the stop,
    // after the servers, before the owners of Worker handlers go. Idempotent.
    void stopWorker();

    // Pushes dataText, as publish does, to the JSON-mode subscribers of the
    // topic only. True when at least one was sent it; throws when the push
    // cannot be made from dataText.
    bool publishToJsonSubscribers(const std::string& topic, const std::string& dataText);

    // Observer: requests still waiting for an answer.
    size_t pendingCount();

private:
    struct PendingRequest {
        Handler handler;
        FailHandler fail;  // called instead when the request gets no answer
        uint64_t connectionSerial;
        std::chrono::steady_clock::time_point since;
    };

    std::chrono::steady_clock::time_point now() const;
    [[nodiscard]] bool sendRequest(const std::string& topic, nlohmann::json data, Handler handler, FailHandler fail = {});

    void handleJsonMessage(Connection& conn, ConnectionState& state, const std::string& text);
    void subscribe(Connection& conn, ConnectionState& state, const std::string& topic);
    void unsubscribe(Connection& conn, const std::string& topic, ConnectionState& state);
    void dispatchMessage(Connection& conn, ConnectionState& state, const std::string& topic,
                         const nlohmann::json& message);
    void completeRequest(ConnectionState& state, const nlohmann::json& message);
    void sendHeartbeats();
    // True for a topic with a registered message handler (its data is logged as sent).
    bool isRegisteredMessageTopic(const std::string& topic);
    std::string messageLogText(const nlohmann::json& value, const std::string& text);

    // STOMP mode.
    void handleStompFrame(Connection& conn, ConnectionState& state, const std::string& frameText);
    void handleStompConnect(Connection& conn, const StompFrame& frame);
    void handleStompSubscribe(Connection& conn, const StompFrame& frame, ConnectionState& state);
    void handleStompUnsubscribe(Connection& conn, const StompFrame& frame, ConnectionState& state);
    // One MESSAGE frame per subscription id, in the ids' order.
    void sendStompMessage(Connection& conn, const std::string& destination, const std::string& body,
                          const std::vector<int32_t>& subscriptionIds);

    // The topic index (hub mutex held): `topic` is a JSON topic or a STOMP
    // destination of the connection.
    void indexSubscriber(const std::string& topic, Connection& conn);
    void unindexSubscriber(const std::string& topic, Connection& conn);

    const WebsocketOptions options_;

    std::mutex mutex_;  // the hub mutex
    std::map<Connection*, std::shared_ptr<Connection>> connections_;  // ordered by address
    // Topic (JSON) or destination (STOMP) -> the open connections subscribed
    // to it, ordered by address like connections_.
    std::unordered_map<std::string, std::map<Connection*, std::shared_ptr<Connection>>> subscribers_;
    std::unordered_map<std::string, PendingRequest> pending_;  // by request id
    std::atomic<uint64_t> nextSerial_{1};

    struct MessageRoute {
        MessageHandler handler;
        Dispatch dispatch = Dispatch::Inline;
        NotQueuedHandler notQueued;
    };
    std::mutex registryMutex_;  // taken alone: handlers are copied out and run after it
    std::unordered_map<std::string, MessageRoute> messageRoutes_;
    std::unordered_map<std::string, SetHandler> setRoutes_;
    std::unordered_map<std::string, std::function<void()>> subscribeRoutes_;

    TaskScheduler scheduler_{1};  // the sweep and the heart-beat; stopped before the state above
    // Runs the handlers registered with Dispatch::Worker, one at a time (e.g.
    // "close", which waits for the peer agent's answers that may arrive
    // through the asking connection's I/O thread). Last: joined first.
    ThreadPool workerHandlers_{1};
};
