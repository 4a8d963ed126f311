/*
 * Serves the hub's websocket connections. Each accepted connection gets a ConnectionState with a
 * serial number, and its first message fixes JSON or STOMP mode. JSON messages subscribe,
 * unsubscribe, reach registered message and set routes (inline or on a worker queue) and answer
 * requests this side sent; STOMP frames handle CONNECT, SUBSCRIBE and UNSUBSCRIBE. mutex_ guards
 * the open connections, the topic index, per-connection subscriptions and pending requests, while
 * registryMutex_ guards the route tables; handlers and sends mostly run after unlocking. A
 * scheduler sweeps expired requests and sends heartbeats at fixed intervals.
 */
#include "service/core/hub/WebsocketContext.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/JsonText.h"
#include "common/P2PMessages.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

using nlohmann::json;

namespace {

const std::string kSuccessReply = R"({"errorCode":0,"message":"success."})";
const std::string kHeartbeatText = R"({"data":0,"topic":"/topic/heart-beat"})";
const std::string kStompSubscribeBody = R"({"errorCode":0,"message":"success.","result":null})";

ConnectionState* stateOf(const web::websocket::Connection& conn) {
    // Set in onAccept and cleared in onClose, so it is null once a connection has closed.
    return static_cast<ConnectionState*>(conn.userData());
}

// The inside of a message framed as a one-string JSON array, unescaped; the
// text itself otherwise. Decides the mode and carries STOMP frames.
std::string framedCopy(const std::string& text) {
    // Text not bracketed is returned untouched.
    if (text.empty() || text.front() != '[' || text.back() != ']') return text;
    std::string_view inner(text);
    // Drops the two characters at each end, as in `["` and `"]`; a text shorter than four keeps
    // what follows its first two characters.
    inner = inner.size() >= 4 ? inner.substr(2, inner.size() - 4) : inner.substr(std::min<size_t>(2, inner.size()));
    return unescapeJsonText(inner);
}

// {"data":<dataText as a string>,"topic":<topic>}
std::string pushText(const std::string& topic, const std::string& dataText) {
    json message = json::object();
    // dataText goes in as a JSON string, so JSON text in it reaches the client quoted.
    message["data"] = dataText;
    message["topic"] = topic;
    return toJsonText(message);
}

std::string newRequestId() {
    // One generator per thread, so no generator is shared across threads.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

// Text that is not read as a message may still be a "set" carrying the token:
// only its start and length are logged.
std::string unreadLogText(const std::string& text) { return redact(text); }

}  // namespace

// A received message as a log line: the text itself, cut, except that the
// data of every "set" (the session token) and the answers of the peer agent
// (keys, client ids, the VPN configuration) are redacted. Messages on the
// registered topics are the clients' own and are logged as sent.
std::string WebsocketContext::messageLogText(const json& value, const std::string& text) {
    if (!value.is_object()) return qlog::logCut(text);
    auto method = value.find("method");
    auto data = value.find("data");
    if (method == value.end() || data == value.end()) return qlog::logCut(text);
    auto topic = value.find("topic");
    bool ownTopic = topic != value.end() && topic->is_string() && isRegisteredMessageTopic(topic->get<std::string>());
    // Anything other than a "set", or a "message" on a registered topic, is logged as received,
    // only cut.
    if (*method != "set" && (*method != "message" || ownTopic)) return qlog::logCut(text);
    json shown = value;
    // Data that is not a string is rendered as JSON text first, so it can be redacted as a whole.
    std::string whole = data->is_string() ? data->get<std::string>() : toLogJsonText(*data);
    if (*method == "set") {
        shown["data"] = redact(whole);
    } else {
        try {
            // A peer answer that does not parse falls back to plain redaction.
            shown["data"] = toLogText(readP2PRequestResult(*data));
        } catch (...) {
            shown["data"] = redact(whole);
        }
    }
    return qlog::logCut(toLogJsonText(shown));
}

WebsocketContext::WebsocketContext(WebsocketOptions options) : options_(std::move(options)) {
    // Both jobs capture this; they must not outlive the context.
    scheduler_.schedule(options_.sweepDelay, options_.sweepInterval, [this] { cleanupExpiredRequests(); });
    scheduler_.schedule(options_.heartbeatInterval, options_.heartbeatInterval, [this] { sendHeartbeats(); });
}

WebsocketContext::~WebsocketContext() = default;

std::chrono::steady_clock::time_point WebsocketContext::now() const {
    // An injected clock makes expiry testable; otherwise the steady clock is used.
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool WebsocketContext::onAccept(const web::Request&, void** userData, bool peerLink) {
    // The state is owned through userData from here until onClose deletes it.
    auto* state = new ConnectionState;
    state->peerLink = peerLink;
    // The serial, not the address, ties pending requests to a connection, since an address can be
    // reused.
    state->serial = nextSerial_.fetch_add(1);
    *userData = state;
    return true;
}

void WebsocketContext::onOpen(Connection& conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared pointer keeps the connection alive while it is in the set.
    connections_.emplace(&conn, conn.shared_from_this());
    conn.sendText("o");
    QLOG_INFO << "Inser new websocket connection.";
}

void WebsocketContext::onClose(Connection& conn, const std::string& reason) {
    // Requests the connection was asked fail now rather than at the sweep;
    // their handlers go (and their futures break) after unlocking.
    std::vector<PendingRequest> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection closed twice finds no state and only the set removal runs.
        if (auto* state = stateOf(conn)) {
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.connectionSerial == state->serial) {
                    failed.push_back(std::move(it->second));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            // Topics and STOMP destinations share one index, so both are removed.
            for (const auto& topic : state->topics) unindexSubscriber(topic, conn);
            for (const auto& [destination, ids] : state->stompSubscriptions) unindexSubscriber(destination, conn);
            // Cleared before deletion, so later lookups see null instead of freed memory.
            conn.userData(nullptr);
            delete state;
        }
        if (connections_.erase(&conn) != 0) QLOG_INFO << "Websocket connection close: " << qlog::logCut(reason);
    }
    if (!failed.empty()) QLOG_INFO << safeFormat("{} pending socket requests failed: connection closed", failed.size());
    // Fail handlers run after unlocking, so they may call back into the context.
    for (auto& request : failed)
        if (request.fail) request.fail(RequestFailure::LinkClosed);
}

void WebsocketContext::onMessage(Connection& conn, const std::string& text, bool) {
    ConnectionState* state = stateOf(conn);
    if (!state) return;
    std::string copy = framedCopy(text);
    const bool first = !state->started.load();
    // The mode is decided on the first message only: STOMP when the unwrapped text begins with
    // "CONNECT".
    if (first) state->stompMode = copy.size() > 6 && copy.compare(0, 7, "CONNECT") == 0;
    if (state->stompMode.load()) {
        StompFrame frame = parseStompFrame(copy);
        const bool known = frame.command == "CONNECT" || frame.command == "SUBSCRIBE" || frame.command == "UNSUBSCRIBE";
        // Known commands are logged cut; others are redacted, as they may carry a token.
        QLOG_INFO << "Websocket recevie message " << (known ? qlog::logCut(text) : unreadLogText(text));
        handleStompFrame(conn, *state, copy);
    } else {
        // JSON mode parses the received text itself, not the unwrapped copy.
        handleJsonMessage(conn, *state, text);
    }
    // Beats start once the first message is answered, so none goes before its answer.
    if (first) state->started = true;
}

void WebsocketContext::handleJsonMessage(Connection& conn, ConnectionState& state, const std::string& text) {
    bool logged = false;
    try {
        json value = parseJsonText(text);
        QLOG_INFO << "Websocket recevie message " << messageLogText(value, text);
        logged = true;
        if (!value.is_object()) return;
        auto methodIt = value.find("method");
        if (methodIt == value.end()) return;
        // A method that is not a string throws type_error, caught below as std::exception.
        const std::string method = methodIt->get<std::string>();
        auto topicIt = value.find("topic");
        if (method == "connect") {
            conn.sendText(kSuccessReply);
        } else if (method == "subscribe") {
            if (topicIt != value.end()) subscribe(conn, state, topicIt->get<std::string>());
        } else if (method == "unSubscribe") {
            if (topicIt != value.end()) unsubscribe(conn, topicIt->get<std::string>(), state);
        } else if (method == "message") {
            if (topicIt != value.end()) dispatchMessage(conn, state, topicIt->get<std::string>(), value);
        } else if (method == "set") {
            if (topicIt != value.end()) {
                // Copied under the registry lock and called after it, so a handler may change the
                // routes.
                SetHandler handler;
                {
                    std::lock_guard<std::mutex> lock(registryMutex_);
                    auto it = setRoutes_.find(topicIt->get<std::string>());
                    if (it != setRoutes_.end()) handler = it->second;
                }
                if (handler) handler(value);
            }
        }
    } catch (const json::parse_error& e) {
        if (!logged) QLOG_INFO << "Websocket recevie message " << unreadLogText(text);
        QLOG_ERROR << "JSON parse error: " << e.what();
    } catch (const std::exception& e) {
        QLOG_ERROR << "std::exception: " << e.what();
    } catch (...) {
        QLOG_ERROR << "Unknown exception in JSON parse.";
    }
}

void WebsocketContext::indexSubscriber(const std::string& topic, Connection& conn) {
    // Only an open connection is pushed to, as before it is in the set.
    auto open = connections_.find(&conn);
    // Must be called with mutex_ held; a connection already closed is not indexed.
    if (open == connections_.end()) return;
    subscribers_[topic].emplace(&conn, open->second);
}

void WebsocketContext::unindexSubscriber(const std::string& topic, Connection& conn) {
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return;
    it->second.erase(&conn);
    // Empty entries are removed, so publish sees no subscribers for the topic.
    if (it->second.empty()) subscribers_.erase(it);
}

void WebsocketContext::subscribe(Connection& conn, ConnectionState& state, const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeated subscribe is not indexed again but is still answered, and the on-subscribe
        // handler runs each time.
        if (state.topics.insert(topic).second) indexSubscriber(topic, conn);
        // Under the mutex: no push of the topic can reach the client before this reply.
        conn.sendText(kSuccessReply);
    }
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        auto it = subscribeRoutes_.find(topic);
        if (it != subscribeRoutes_.end()) handler = it->second;
    }
    // Runs after the reply and outside both locks, so it can publish to the new subscriber.
    if (handler) handler();
}

void WebsocketContext::unsubscribe(Connection& conn, const std::string& topic, ConnectionState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index changes only when the connection held the topic.
    if (state.topics.erase(topic) != 0) unindexSubscriber(topic, conn);
}

void WebsocketContext::dispatchMessage(Connection& conn, ConnectionState& state, const std::string& topic,
                                       const json& message) {
    MessageRoute route;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        auto it = messageRoutes_.find(topic);
        if (it != messageRoutes_.end()) route = it->second;
    }
    if (route.handler && route.dispatch == Dispatch::Worker) {
        // The job holds the connection and a copy of the message, so both outlive this call.
        auto self = conn.shared_from_this();
        try {
            workerHandlers_.enqueue([self, handler = route.handler, message] { handler(*self, message); });
        } catch (const std::exception& e) {
            // enqueue can throw, and only the notQueued handler hears of it.
            if (route.notQueued) route.notQueued(conn, e.what());
        }
    } else if (route.handler) {
        route.handler(conn, message);
    } else if (message.is_object() && message.contains("requestId")) {
        // A message on an unrouted topic carrying a requestId is an answer to a request this side
        // sent.
        completeRequest(state, message);
    }
}

// ---- topic registry ----

void WebsocketContext::handleMessage(const std::string& topic, MessageHandler handler, Dispatch dispatch,
                                     NotQueuedHandler notQueued) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // A null handler removes the route; handleSet and onSubscribe work the same way.
    if (!handler) {
        messageRoutes_.erase(topic);
        return;
    }
    messageRoutes_[topic] = MessageRoute{std::move(handler), dispatch, std::move(notQueued)};
}

void WebsocketContext::handleSet(const std::string& topic, SetHandler handler) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    if (!handler) {
        setRoutes_.erase(topic);
        return;
    }
    setRoutes_[topic] = std::move(handler);
}

void WebsocketContext::onSubscribe(const std::string& topic, std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    if (!handler) {
        subscribeRoutes_.erase(topic);
        return;
    }
    subscribeRoutes_[topic] = std::move(handler);
}

void WebsocketContext::stopWorker() { workerHandlers_.shutdown(); }

bool WebsocketContext::isRegisteredMessageTopic(const std::string& topic) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    return messageRoutes_.count(topic) != 0;
}

bool WebsocketContext::publish(const std::string& topic, const std::string& dataText) {
    std::string text;
    try {
        text = pushText(topic, dataText);
    } catch (const std::exception& e) {
        QLOG_ERROR << "Websocket publish failed: " << e.what();
        return false;
    }
    // The subscribers are looked up under the mutex and sent to after it: the
    // text is made once, and a publish costs what its topic has subscribers.
    struct Delivery {
        std::shared_ptr<Connection> conn;
        std::vector<int32_t> stompIds;  // empty: JSON mode
    };
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto subscribed = subscribers_.find(topic);
        // No entry for the topic means no subscribers, so nothing is sent and the result is false.
        if (subscribed == subscribers_.end()) return false;
        deliveries.reserve(subscribed->second.size());
        for (const auto& [address, conn] : subscribed->second) {
            ConnectionState* state = stateOf(*conn);
            if (!state) continue;
            if (state->stompMode.load()) {
                auto it = state->stompSubscriptions.find(topic);
                // STOMP subscribers need at least one id for the destination; the ids are copied
                // for use after unlocking.
                if (it == state->stompSubscriptions.end() || it->second.empty()) continue;
                deliveries.push_back({conn, std::vector<int32_t>(it->second.begin(), it->second.end())});
            } else if (state->topics.count(topic) != 0) {
                deliveries.push_back({conn, {}});
            }
        }
    }
    // Sends run outside the mutex; the shared pointers keep each connection alive meanwhile.
    for (const auto& d : deliveries) {
        if (!d.stompIds.empty()) {
            sendStompMessage(*d.conn, topic, dataText, d.stompIds);
        } else {
            d.conn->sendText(text);
            QLOG_DEBUG << "Websocket send message " << qlog::logCut(text);
        }
    }
    return !deliveries.empty();
}

// One timer for all connections: each that has spoken gets a beat per interval.
void WebsocketContext::sendHeartbeats() {
    std::vector<std::pair<std::shared_ptr<Connection>, bool>> beats;  // connection, STOMP mode
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beats.reserve(connections_.size());
        for (auto& [address, conn] : connections_) {
            ConnectionState* state = stateOf(*conn);
            // Connections that have not yet had their first message answered get no beat.
            if (!state || !state->started.load()) continue;
            beats.emplace_back(conn, state->stompMode.load());
        }
    }
    const std::string stompBeat = "h";
    for (const auto& [conn, stomp] : beats) conn->sendText(stomp ? stompBeat : kHeartbeatText);
}

// ---- requests to peers ----

PeerRequestError::PeerRequestError(RequestFailure why)
    : std::runtime_error(why == RequestFailure::LinkClosed ? "the link closed before the answer"
                         : why == RequestFailure::Expired  ? "no answer within the request lifetime"
                                                           : "the answer does not read"),
      why_(why) {}

bool WebsocketContext::sendRequest(const std::string& topic, json data, Handler handler, FailHandler fail) {
    // rfind from position 0 tests whether the topic starts with the prefix.
    const bool peerTopic = topic.rfind(kPeerTopicPrefix, 0) == 0;
    std::shared_ptr<Connection> chosen;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto subscribed = subscribers_.find(topic);
        if (subscribed == subscribers_.end()) return false;
        ConnectionState* chosenState = nullptr;
        for (const auto& [address, conn] : subscribed->second) {
            ConnectionState* state = stateOf(*conn);
            // Only JSON-mode subscribers are asked, the first one found in the index.
            if (!state || state->stompMode.load()) continue;
            // Requests to the peer agent carry keys: only the admitted agent gets them.
            if (peerTopic && !state->peerLink) continue;
            if (state->topics.count(topic) != 0) {
                chosen = conn;
                chosenState = state;
                break;
            }
        }
        if (!chosen) return false;
        std::string id = newRequestId();
        json message = json::object();
        message["data"] = std::move(data);
        message["requestId"] = id;
        message["topic"] = topic;
        text = toJsonText(message);
        // Stored before it is sent: the answer always finds it.
        pending_[id] = PendingRequest{std::move(handler), std::move(fail), chosenState->serial, now()};
    }
    chosen->sendText(std::move(text));
    return true;
}

void WebsocketContext::completeRequest(ConnectionState& state, const json& message) {
    // Called only when the message has a requestId; a non-string id throws, which the JSON handler
    // catches.
    const std::string id = message.at("requestId").get<std::string>();
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        // An answer from another connection leaves the entry in place for the asked one or the
        // sweep.
        if (it->second.connectionSerial == state.serial) {
            handler = std::move(it->second.handler);
            pending_.erase(it);
        }
    }
    if (!handler) {
        QLOG_WARNING << "Websocket answer from a connection that was not asked ignored: " << qlog::logCut(id, 64);
        return;
    }
    auto dataIt = message.find("data");
    // An answer with no data reaches the handler as JSON null.
    handler(dataIt == message.end() ? json(nullptr) : *dataIt);
}

void WebsocketContext::cleanupExpiredRequests() {
    std::vector<PendingRequest> expired;  // their handlers go after unlocking
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto t = now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            // With a lifetime of 30 s, a request sent at t0 expires at the first sweep at or after
            // t0 + 30 s.
            if (t - it->second.since >= options_.requestLifetime) {
                QLOG_INFO << "erase expire socket request info " << it->first;
                expired.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : expired)
        if (request.fail) request.fail(RequestFailure::Expired);
}

size_t WebsocketContext::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

// Unlike publish, STOMP subscribers are skipped and an exception from pushText reaches the caller.
bool WebsocketContext::publishToJsonSubscribers(const std::string& topic, const std::string& dataText) {
    const std::string text = pushText(topic, dataText);
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto subscribed = subscribers_.find(topic); subscribed != subscribers_.end()) {
            for (const auto& [address, conn] : subscribed->second) {
                ConnectionState* state = stateOf(*conn);
                if (!state || state->stompMode.load()) continue;
                if (state->topics.count(topic) != 0) targets.push_back(conn);
            }
        }
    }
    for (const auto& conn : targets) conn->sendText(text);
    return !targets.empty();
}

// ---- STOMP mode ----

void WebsocketContext::handleStompFrame(Connection& conn, ConnectionState& state, const std::string& frameText) {
    // Other commands are ignored without any reply.
    StompFrame frame = parseStompFrame(frameText);
    if (frame.command == "CONNECT") {
        handleStompConnect(conn, frame);
    } else if (frame.command == "SUBSCRIBE") {
        handleStompSubscribe(conn, frame, state);
    } else if (frame.command == "UNSUBSCRIBE") {
        handleStompUnsubscribe(conn, frame, state);
    }
}

void WebsocketContext::handleStompConnect(Connection& conn, const StompFrame& frame) {
    StompFrame reply;
    reply.command = "CONNECTED";
    if (auto it = frame.headers.find("accept-version"); it != frame.headers.end())
        reply.headers["version"] = it->second.substr(0, it->second.find(','));
    // A client asking for heart-beats is told "0,0", so STOMP negotiates none.
    if (frame.headers.count("heart-beat") != 0) reply.headers["heart-beat"] = "0,0";
    conn.sendText(serializeStompFrame(reply));
}

void WebsocketContext::handleStompSubscribe(Connection& conn, const StompFrame& frame, ConnectionState& state) {
    auto idIt = frame.headers.find("id");
    auto dest = frame.headers.find("destination");
    std::optional<int32_t> id;
    // The id is checked only when both headers are present; without them the reply is sent but
    // nothing is recorded.
    if (dest != frame.headers.end() && idIt != frame.headers.end()) {
        id = parseStompId(idIt->second);
        if (!id) {
            // Neither recorded nor answered; the connection stays usable.
            QLOG_ERROR << "STOMP SUBSCRIBE with an unreadable id ignored: " << qlog::logCut(idIt->second, 64);
            return;
        }
    }
    // Held while replying, so no publish to the destination can come before the answer.
    std::lock_guard<std::mutex> lock(mutex_);
    StompFrame reply;
    reply.command = "MESSAGE";
    if (dest != frame.headers.end()) {
        reply.headers["destination"] = dest->second;
        if (id) {
            state.stompSubscriptions[dest->second].insert(*id);
            indexSubscriber(dest->second, conn);
            // The reply echoes the id text as sent, not the parsed number.
            reply.headers["subscription"] = idIt->second;
        }
    }
    reply.headers["content-type"] = "text/plain;charset=UTF-8";
    reply.headers["message-id"] = generateMessageId();
    reply.body = kStompSubscribeBody;
    reply.headers["content-length"] = std::to_string(reply.body.size());
    conn.sendText(serializeStompFrame(reply));
}

void WebsocketContext::handleStompUnsubscribe(Connection& conn, const StompFrame& frame, ConnectionState& state) {
    auto idIt = frame.headers.find("id");
    if (idIt == frame.headers.end()) return;
    auto id = parseStompId(idIt->second);
    if (!id) {
        QLOG_ERROR << "STOMP UNSUBSCRIBE with an unreadable id ignored: " << qlog::logCut(idIt->second, 64);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is removed from the first destination in map order that holds it; an emptied
    // destination leaves the index.
    for (auto it = state.stompSubscriptions.begin(); it != state.stompSubscriptions.end(); ++it) {
        if (it->second.erase(*id) == 0) continue;
        if (it->second.empty()) {
            unindexSubscriber(it->first, conn);
            state.stompSubscriptions.erase(it);
        }
        break;
    }
}

// Runs inside publish, after the hub mutex.
void WebsocketContext::sendStompMessage(Connection& conn, const std::string& destination, const std::string& body,
                                        const std::vector<int32_t>& subscriptionIds) {
    StompFrame frame;
    frame.command = "MESSAGE";
    frame.headers["destination"] = destination;
    frame.headers["content-type"] = "application/json";
    // One message id serves every copy; only the subscription header changes between them.
    frame.headers["message-id"] = generateMessageId();
    frame.headers["content-length"] = std::to_string(body.size());
    frame.body = body;
    for (int32_t id : subscriptionIds) {
        frame.headers["subscription"] = std::to_string(id);
        conn.sendText(serializeStompFrame(frame));
    }
}
