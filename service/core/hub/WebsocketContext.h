#pragma once
// The service's one WebSocket hub. Every WebSocket path of both local servers
// hands its connection events here. The hub keeps the open connections and
// their subscriptions, answers the JSON protocol (and STOMP frames for clients
// that open with CONNECT), pushes events to the subscribers of a topic, sends
// requests to the peer agent and matches their answers, and sends heart-beats.
//
// Under the hub mutex run only the hub's own bookkeeping, the replies to a
// connection's own subscribe (they never block: the connection queues them)
// and INFO lines; pushes, heart-beats and requests are sent after unlocking,
// and request handlers, the database and the VPN side are called then too.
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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ThreadPool.h"
#include "service/core/hub/StompFrame.h"
#include "service/core/util/TaskScheduler.h"
#include "service/core/web/WebSocket.h"

inline constexpr const char* kHeartbeatTopic = "/topic/heart-beat";
inline constexpr const char* kCloseTopic = "close";
inline constexpr const char* kSetLanguageTopic = "/topic/vpn/setLanguage";
inline constexpr const char* kGetLanguageTopic = "/topic/vpn/getLanguage";
inline constexpr const char* kSetCookieTopic = "/topic/vpn/setCookie";
// Topics of requests to the peer agent begin with this.
inline constexpr const char* kPeerTopicPrefix = "/topic/p2p/";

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

// What "close" needs from the VPN side: the ids of the watched VPNs and the
// disconnect of one, true when that VPN was disconnected. Until filled, no VPN
// is found.
struct HubVpnSeams {
    std::function<std::vector<std::string>()> activeVpnIds;
    std::function<bool(const std::string& vpnId)> disconnectVpn;
};

class WebsocketContext {
public:
    using Connection = web::websocket::connection;
    using Handler = std::function<void(const nlohmann::json& data)>;

    // The process-wide hub, created on first use and never destroyed.
    static WebsocketContext& getInstance();

    // A hub of its own (tests); the sweep is scheduled at once.
    explicit WebsocketContext(WebsocketOptions options = {});
    ~WebsocketContext();
    WebsocketContext(const WebsocketContext&) = delete;
    WebsocketContext& operator=(const WebsocketContext&) = delete;

    // Connection hooks. onAccept fills the slot with a fresh state and accepts;
    // `peerLink` marks a connection admitted as the peer agent.
    bool onAccept(const web::request& req, void** userdata, bool peerLink = false);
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
    // broken-promise error when the answer does not read or the request expires.
    template <typename Answer, typename Request>
    std::optional<std::future<Answer>> sendSocketRequest(const std::string& topic, const Request& request) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        nlohmann::json data = request;
        Handler handler = [promise](const nlohmann::json& answer) {
            try {
                Answer value{};
                answer.get_to(value);
                promise->set_value(std::move(value));
            } catch (...) {
                // Unread answer: the promise goes with the handler, unset.
            }
        };
        if (!sendRequest(topic, std::move(data), std::move(handler))) return std::nullopt;
        return future;
    }

    // Fails requests older than the lifetime.
    void cleanupExpiredRequests();

    void setVpnSeams(HubVpnSeams seams);

    // For tests: requests still waiting for an answer.
    size_t pendingCount();

private:
    struct PendingRequest {
        Handler handler;  // dropped unset when the request fails: its future breaks
        uint64_t connectionSerial;
        std::chrono::steady_clock::time_point since;
    };

    std::chrono::steady_clock::time_point now() const;
    bool sendRequest(const std::string& topic, nlohmann::json data, Handler handler);

    void handleJsonMessage(Connection& conn, ConnectionState& state, const std::string& text);
    void subscribe(Connection& conn, ConnectionState& state, const std::string& topic);
    void unsubscribe(Connection& conn, const std::string& topic, ConnectionState& state);
    void dispatchMessage(Connection& conn, ConnectionState& state, const std::string& topic,
                         const nlohmann::json& message);
    void completeRequest(ConnectionState& state, const nlohmann::json& message);
    void sendHeartbeats();

    // Topics the service answers itself.
    void handleCloseMessage(Connection& conn);
    // False when the new token could not be saved; the old one then stays.
    bool refreshSessionCookie();
    void handleSetLanguageMsg(Connection& conn, const nlohmann::json& message);
    void handleGetLanguageMsg(Connection& conn);
    void sendLanguageToSubscribers();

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

    std::mutex seamsMutex_;
    HubVpnSeams vpnSeams_;

    TaskScheduler scheduler_{1};  // the sweep and the heart-beat; stopped before the state above
    // "close" disconnects VPNs, which waits for the peer agent's answers; that
    // agent's connection may be served by the asking connection's I/O thread,
    // so the work runs here. Last: joined first.
    ThreadPool closeWorker_{1};
};
