#include "service/core/hub/WebsocketContext.h"

#include <boost/uuid/uuid_io.hpp>

#include "common/JsonText.h"
#include "common/LanguageConfig.h"
#include "common/P2PMessages.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/settings/AppSettings.h"
#include "service/core/db/Database.h"
#include "service/core/startup/ServerContext.h"
#include "service/core/log/Logging.h"

using nlohmann::json;

namespace {

const std::string kSuccessReply = R"({"errorCode":0,"message":"success."})";
const std::string kHeartbeatText = R"({"data":0,"topic":"/topic/heart-beat"})";
const std::string kStompSubscribeBody = R"({"errorCode":0,"message":"success.","result":null})";

ConnectionState* stateOf(const web::websocket::connection& conn) {
    return static_cast<ConnectionState*>(conn.userdata());
}

// The inside of a message framed as a one-string JSON array, unescaped; the
// text itself otherwise. Decides the mode and carries STOMP frames.
std::string framedCopy(const std::string& text) {
    if (text.empty() || text.front() != '[' || text.back() != ']') return text;
    std::string_view inner(text);
    inner = inner.size() >= 4 ? inner.substr(2, inner.size() - 4) : inner.substr(std::min<size_t>(2, inner.size()));
    return unescapeJsonText(inner);
}

// {"data":<dataText as a string>,"topic":<topic>}
std::string pushText(const std::string& topic, const std::string& dataText) {
    json message = json::object();
    message["data"] = dataText;
    message["topic"] = topic;
    return toJsonText(message);
}

std::string topicReply(const std::string& topic, json data) {
    json message = json::object();
    message["data"] = std::move(data);
    message["topic"] = topic;
    return toJsonText(message);
}

json codeMessage(const char* codeKey, int code, const char* text) {
    json data = json::object();
    data[codeKey] = code;
    data["message"] = text;
    return data;
}

bool isOwnTopic(const std::string& topic) {
    return topic == kCloseTopic || topic == kSetLanguageTopic || topic == kGetLanguageTopic;
}

// A received message as a log line: the text itself, except that the session
// token of "set" and the answers of the peer agent (keys, client ids, the VPN
// configuration) are redacted.
std::string messageLogText(const json& value, const std::string& text) {
    if (!value.is_object()) return text;
    auto method = value.find("method");
    auto data = value.find("data");
    if (method == value.end() || data == value.end()) return text;
    auto topic = value.find("topic");
    bool ownTopic = topic != value.end() && topic->is_string() && isOwnTopic(topic->get<std::string>());
    if (*method != "set" && (*method != "message" || ownTopic)) return text;
    json shown = value;
    std::string whole = data->is_string() ? data->get<std::string>() : toLogJsonText(*data);
    if (*method == "set") {
        shown["data"] = redact(whole);
    } else {
        try {
            shown["data"] = toLogText(readP2PRequestResult(*data));
        } catch (...) {
            shown["data"] = redact(whole);
        }
    }
    return toLogJsonText(shown);
}

}  // namespace

WebsocketContext& WebsocketContext::getInstance() {
    static WebsocketContext* hub = new WebsocketContext();
    return *hub;
}

WebsocketContext::WebsocketContext(WebsocketOptions options) : options_(std::move(options)) {
    sweepScheduler_.schedule(options_.sweepDelay, options_.sweepInterval, [this] { cleanupExpiredRequests(); });
}

WebsocketContext::~WebsocketContext() = default;

std::chrono::steady_clock::time_point WebsocketContext::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool WebsocketContext::onAccept(const web::request&, void** userdata, bool peerLink) {
    auto* state = new ConnectionState;
    state->peerLink = peerLink;
    state->serial = nextSerial_.fetch_add(1);
    *userdata = state;
    return true;
}

void WebsocketContext::onOpen(Connection& conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace(&conn, conn.shared_from_this());
    conn.send_text("o");
    QLOG_INFO << "Inser new websocket connection.";
}

void WebsocketContext::onClose(Connection& conn, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* state = stateOf(conn)) {
        {
            std::lock_guard<std::mutex> stateLock(state->mutex);
            state->running = false;
        }
        state->wakeup.notify_all();
        if (state->heartbeatThread.joinable()) state->heartbeatThread.join();
        conn.userdata(nullptr);
        delete state;
    }
    if (connections_.erase(&conn) != 0) QLOG_INFO << "Websocket connection close: " << reason;
}

void WebsocketContext::onMessage(Connection& conn, const std::string& text, bool) {
    ConnectionState* state = stateOf(conn);
    if (!state) return;
    std::string copy = framedCopy(text);
    if (!state->started.load()) {
        state->stompMode = copy.size() > 6 && copy.compare(0, 7, "CONNECT") == 0;
        state->started = true;
        state->heartbeatThread = std::thread(&WebsocketContext::heartbeatLoop, this, conn.shared_from_this(), state);
    }
    if (state->stompMode.load()) {
        QLOG_INFO << "Websocket recevie message " << text;
        handleStompFrame(conn, *state, copy);
        return;
    }
    handleJsonMessage(conn, *state, text);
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
        const std::string method = methodIt->get<std::string>();
        auto topicIt = value.find("topic");
        if (method == "connect") {
            conn.send_text(kSuccessReply);
        } else if (method == "subscribe") {
            if (topicIt != value.end()) subscribe(conn, state, topicIt->get<std::string>());
        } else if (method == "unSubscribe") {
            if (topicIt != value.end()) unsubscribe(topicIt->get<std::string>(), state);
        } else if (method == "message") {
            if (topicIt != value.end()) dispatchMessage(conn, state, topicIt->get<std::string>(), value);
        } else if (method == "set") {
            if (topicIt == value.end() || topicIt->get<std::string>() != kSetCookieTopic) return;
            auto dataIt = value.find("data");
            AppSettings::getInstance().setSessionToken(dataIt == value.end() ? std::string()
                                                                            : dataIt->get<std::string>());
        }
    } catch (const json::parse_error& e) {
        if (!logged) QLOG_INFO << "Websocket recevie message " << text;
        QLOG_ERROR << "JSON parse error: " << e.what();
    } catch (const std::exception& e) {
        QLOG_ERROR << "std::exception: " << e.what();
    } catch (...) {
        QLOG_ERROR << "Unknown exception in JSON parse.";
    }
}

void WebsocketContext::subscribe(Connection& conn, ConnectionState& state, const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    state.topics.insert(topic);
    conn.send_text(kSuccessReply);
    if (topic == kSetLanguageTopic) sendLanguageToSubscribersLocked();
}

void WebsocketContext::unsubscribe(const std::string& topic, ConnectionState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state.topics.erase(topic);
}

void WebsocketContext::dispatchMessage(Connection& conn, ConnectionState& state, const std::string& topic,
                                       const json& message) {
    if (topic == kCloseTopic) {
        handleCloseMessage(conn);
    } else if (topic == kSetLanguageTopic) {
        handleSetLanguageMsg(conn, message);
    } else if (topic == kGetLanguageTopic) {
        handleGetLanguageMsg(conn);
    } else if (message.is_object() && message.contains("requestId")) {
        completeRequest(state, message);
    }
}

bool WebsocketContext::publish(const std::string& topic, const std::string& dataText) {
    std::string text;
    try {
        text = pushText(topic, dataText);
    } catch (const std::exception& e) {
        QLOG_ERROR << "Websocket publish failed: " << e.what();
        return false;
    }
    bool sent = false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [address, conn] : connections_) {
        ConnectionState* state = stateOf(*conn);
        if (!state) continue;
        if (state->stompMode.load()) {
            auto it = state->stompSubscriptions.find(topic);
            if (it == state->stompSubscriptions.end() || it->second.empty()) continue;
            sendStompMessage(*conn, topic, dataText, *state);
            sent = true;
        } else if (state->topics.count(topic) != 0) {
            conn->send_text(text);
            QLOG_INFO << "Websocket send message " << text;
            sent = true;
        }
    }
    return sent;
}

void WebsocketContext::heartbeatLoop(std::shared_ptr<Connection> conn, ConnectionState* state) {
    const std::string text = state->stompMode.load() ? std::string("h") : kHeartbeatText;
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->running) {
        if (state->wakeup.wait_for(lock, options_.heartbeatInterval, [state] { return !state->running; })) break;
        conn->send_text(text);
    }
}

// ---- requests to peers ----

bool WebsocketContext::sendRequest(const std::string& topic, json data, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool peerTopic = topic.rfind(kPeerTopicPrefix, 0) == 0;
    Connection* chosen = nullptr;
    ConnectionState* chosenState = nullptr;
    for (auto& [address, conn] : connections_) {
        ConnectionState* state = stateOf(*conn);
        if (!state || state->stompMode.load()) continue;
        // Requests to the peer agent carry keys: only the admitted agent gets them.
        if (peerTopic && !state->peerLink) continue;
        if (state->topics.count(topic) != 0) {
            chosen = conn.get();
            chosenState = state;
            break;
        }
    }
    if (!chosen) return false;
    std::string id = boost::uuids::to_string(requestIdGenerator_());
    json message = json::object();
    message["data"] = std::move(data);
    message["requestId"] = id;
    message["topic"] = topic;
    std::string text = toJsonText(message);
    pendingHandlers_[id] = PendingRequest{std::move(handler), chosenState->serial};
    pendingSince_[id] = now();
    chosen->send_text(std::move(text));
    return true;
}

void WebsocketContext::completeRequest(ConnectionState& state, const json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = message.at("requestId").get<std::string>();
    auto it = pendingHandlers_.find(id);
    if (it == pendingHandlers_.end()) return;
    if (it->second.connectionSerial != state.serial) {
        QLOG_WARNING << "Websocket answer from a connection that was not asked ignored: " << id;
        return;
    }
    auto dataIt = message.find("data");
    Handler handler = std::move(it->second.handler);
    pendingHandlers_.erase(it);
    handler(dataIt == message.end() ? json(nullptr) : *dataIt);
}

void WebsocketContext::cleanupExpiredRequests() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto t = now();
    for (auto it = pendingSince_.begin(); it != pendingSince_.end();) {
        if (t - it->second >= options_.requestLifetime) {
            QLOG_INFO << "erase expire socket request info " << it->first;
            pendingHandlers_.erase(it->first);
            it = pendingSince_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t WebsocketContext::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingHandlers_.size();
}

size_t WebsocketContext::trackedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingSince_.size();
}

// ---- topics the service answers itself ----

void WebsocketContext::setVpnSeams(HubVpnSeams seams) {
    std::lock_guard<std::mutex> lock(seamsMutex_);
    vpnSeams_ = std::move(seams);
}

void WebsocketContext::handleCloseMessage(Connection& conn) {
    QLOG_INFO << "Handling client close request";
    try {
        HubVpnSeams seams;
        {
            std::lock_guard<std::mutex> lock(seamsMutex_);
            seams = vpnSeams_;
        }
        std::vector<std::string> ids;
        if (seams.activeVpnIds) ids = seams.activeVpnIds();
        QLOG_INFO << safeFormat("Found {} active VPN connections to disconnect", ids.size());
        for (const auto& id : ids) {
            QLOG_INFO << "Disconnecting VPN: " << id;
            if (seams.disconnectVpn) seams.disconnectVpn(id);
        }
        refreshSessionCookie();
        std::string reply =
            topicReply(kCloseTopic, codeMessage("errcode", 0, "All VPN connections closed and cookie updated"));
        conn.send_text(reply);
        QLOG_INFO << "Close response sent: " << reply;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in handleCloseMessage: " << e.what();
        conn.send_text(topicReply(kCloseTopic, codeMessage("errcode", 1, "Failed to close VPN connections")));
    }
}

void WebsocketContext::refreshSessionCookie() {
    try {
        std::string token = keepNewSessionToken();
        QLOG_INFO << "Cookie updated on exit: " << redact(token);
    } catch (const std::exception& e) {
        QLOG_ERROR << "Failed to update cookie on exit: " << e.what();
    }
}

void WebsocketContext::handleSetLanguageMsg(Connection& conn, const json& message) {
    try {
        auto data = message.find("data");
        if (data == message.end() || !data->is_object() || !data->contains("language")) {
            conn.send_text(topicReply(kSetLanguageTopic, codeMessage("errorCode", 1, "Missing language field")));
            return;
        }
        const std::string language = data->at("language").get<std::string>();
        if (!Database::getInstance().setLanguage(language)) {
            conn.send_text(topicReply(kSetLanguageTopic, codeMessage("errorCode", 1, "Failed to save language")));
            return;
        }
        LanguageConfig::getInstance().setCurrentLanguage(language);
        publish(kSetLanguageTopic, toJsonText(json{{"language", language}}));
        conn.send_text(topicReply(kSetLanguageTopic, codeMessage("errorCode", 0, "success")));
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in handleSetLanguageMsg: " << e.what();
        conn.send_text(topicReply(kSetLanguageTopic, codeMessage("errorCode", 1, "Internal error")));
    }
}

void WebsocketContext::handleGetLanguageMsg(Connection& conn) {
    try {
        std::string language = Database::getInstance().getLanguage().value_or("en_US");
        json data = codeMessage("errorCode", 0, "success");
        data["language"] = language;
        conn.send_text(topicReply(kGetLanguageTopic, std::move(data)));
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in handleGetLanguageMsg: " << e.what();
        conn.send_text(topicReply(kGetLanguageTopic, codeMessage("errorCode", 1, "Internal error")));
    }
}

// Under the hub mutex: the one place where the hub reads the database.
void WebsocketContext::sendLanguageToSubscribersLocked() {
    try {
        auto language = Database::getInstance().getLanguage();
        if (!language) return;
        const std::string text = pushText(kSetLanguageTopic, toJsonText(json{{"language", *language}}));
        for (auto& [address, conn] : connections_) {
            ConnectionState* state = stateOf(*conn);
            if (!state || state->stompMode.load()) continue;
            if (state->topics.count(kSetLanguageTopic) != 0) conn->send_text(text);
        }
        QLOG_INFO << "Language pushed to subscribers: " << *language;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in sendLanguageToSubscribers: " << e.what();
    }
}

// ---- STOMP mode ----

void WebsocketContext::handleStompFrame(Connection& conn, ConnectionState& state, const std::string& frameText) {
    StompFrame frame = parseStompFrame(frameText);
    if (frame.command == "CONNECT") {
        handleStompConnect(conn, frame);
    } else if (frame.command == "SUBSCRIBE") {
        handleStompSubscribe(conn, frame, state);
    } else if (frame.command == "UNSUBSCRIBE") {
        handleStompUnsubscribe(frame, state);
    }
}

void WebsocketContext::handleStompConnect(Connection& conn, const StompFrame& frame) {
    StompFrame reply;
    reply.command = "CONNECTED";
    if (auto it = frame.headers.find("accept-version"); it != frame.headers.end())
        reply.headers["version"] = it->second.substr(0, it->second.find(','));
    if (frame.headers.count("heart-beat") != 0) reply.headers["heart-beat"] = "0,0";
    conn.send_text(serializeStompFrame(reply));
}

void WebsocketContext::handleStompSubscribe(Connection& conn, const StompFrame& frame, ConnectionState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    StompFrame reply;
    reply.command = "MESSAGE";
    if (auto dest = frame.headers.find("destination"); dest != frame.headers.end()) {
        reply.headers["destination"] = dest->second;
        if (auto idIt = frame.headers.find("id"); idIt != frame.headers.end()) {
            auto id = parseStompId(idIt->second);
            if (!id) {
                // Neither recorded nor answered; the connection stays usable.
                QLOG_ERROR << "STOMP SUBSCRIBE with an unreadable id ignored: " << idIt->second;
                return;
            }
            state.stompSubscriptions[dest->second].insert(*id);
            reply.headers["subscription"] = idIt->second;
        }
    }
    reply.headers["content-type"] = "text/plain;charset=UTF-8";
    reply.headers["message-id"] = generateMessageId();
    reply.body = kStompSubscribeBody;
    reply.headers["content-length"] = std::to_string(reply.body.size());
    conn.send_text(serializeStompFrame(reply));
}

void WebsocketContext::handleStompUnsubscribe(const StompFrame& frame, ConnectionState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto idIt = frame.headers.find("id");
    if (idIt == frame.headers.end()) return;
    auto id = parseStompId(idIt->second);
    if (!id) {
        QLOG_ERROR << "STOMP UNSUBSCRIBE with an unreadable id ignored: " << idIt->second;
        return;
    }
    for (auto it = state.stompSubscriptions.begin(); it != state.stompSubscriptions.end(); ++it) {
        if (it->second.erase(*id) == 0) continue;
        if (it->second.empty()) state.stompSubscriptions.erase(it);
        break;
    }
}

// Runs inside publish, under the hub mutex.
void WebsocketContext::sendStompMessage(Connection& conn, const std::string& destination, const std::string& body,
                                        ConnectionState& state) {
    auto it = state.stompSubscriptions.find(destination);
    if (it == state.stompSubscriptions.end()) return;
    StompFrame frame;
    frame.command = "MESSAGE";
    frame.headers["destination"] = destination;
    frame.headers["content-type"] = "application/json";
    frame.headers["message-id"] = generateMessageId();
    frame.headers["content-length"] = std::to_string(body.size());
    frame.body = body;
    for (int32_t id : it->second) {
        frame.headers["subscription"] = std::to_string(id);
        conn.send_text(serializeStompFrame(frame));
    }
}
