#include "peeragent/P2PManager.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "common/P2PMessages.h"
#include "common/Redact.h"
#include "platform/ardcommon/ArdLog.h"

using nlohmann::json;

namespace {

std::string subscribeText(const char* topic) {
    return std::string("{\"method\": \"subscribe\", \"topic\":\"") + topic + "\"}";
}

constexpr int kModule = 6;
constexpr int kLevel = 5;
constexpr int kConnectFailed = -1000006;
constexpr int kDisconnectFailed = -1000001;

// A request message for a log line: the secrets of "data" redacted.
std::string requestLogText(const json& message) {
    json copy = message;
    if (copy.is_object()) {
        auto data = copy.find("data");
        if (data != copy.end() && data->is_object()) {
            for (const char* key : {"clientId", "encryptInfo"}) {
                auto it = data->find(key);
                if (it != data->end()) *it = it->is_string() ? redact(it->get<std::string>()) : "(redacted)";
            }
        }
    }
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An answer for a log line: its result with the secrets redacted.
std::string answerLogText(const json& answer, const P2PRequestResult& result) {
    json copy = answer;
    json data = json::parse(toLogText(result), nullptr, false);
    copy["data"] = data.is_discarded() ? json("(redacted)") : data;
    return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

json answerFor(const json& message, const char* topic) {
    json answer = json::object();
    answer["method"] = "message";
    auto id = message.find("requestId");
    answer["requestId"] = id != message.end() ? *id : json();
    answer["topic"] = topic;
    return answer;
}

}  // namespace

P2PManager::P2PManager(std::string host, std::string port, p2p_engine* engine, P2PManagerOptions options)
    : WssClient(host, port, kPeerLinkSocketPath, true, std::move(options.client)),
      taskService(engine, options.sessionLimit) {
    size_t workers = options.workers;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    messagePool.emplace(workers);
    topicHandlers.emplace(kP2PConnectTopic, [this](const json& m) { onVpnConnect(m); });
    topicHandlers.emplace(kP2PDisconnectTopic, [this](const json& m) { onVpnDisconnect(m); });

    setMessageHandler([this](const std::string& text) { handleMsg(text); });
    setConnectionHandler([this](bool connected) { onConnectionChanged(connected); });

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + options.retryFor;
    for (int attempts = 1; !connect(); ++attempts) {
        if (std::chrono::steady_clock::now() + options.retryEvery > deadline) {
            // The link's own lines go nowhere in this program: its reason goes to the agent's log.
            linkFailure_ = lastError();
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            long long ms = took.count();
            ArdWLog(kModule, kLevel, "websocket connect to %s:%s failed %d times in %lld ms, giving up: %s\n",
                    host.c_str(), port.c_str(), attempts, ms, linkFailure_->c_str());
            return;
        }
        std::this_thread::sleep_for(options.retryEvery);
    }
    // WssClient reports the connection before its I/O thread runs, so a write
    // from the connection handler would wait for a thread not yet there.
    if (subscribePending.exchange(false)) {
        for (const char* topic : {kP2PConnectTopic, kP2PDisconnectTopic})
            if (std::string text = subscribeText(topic); send(text))
                ArdWLog(kModule, kLevel, "websocket subscribe sent %s\n", text.c_str());
    }
}

P2PManager::~P2PManager() {
    // The link goes first, so no handler runs into members being released;
    // then the workers finish their requests (none waits for a session: the
    // sessions still open end with the task service, unanswered).
    close();
    messagePool.reset();
    topicHandlers.clear();
}

void P2PManager::run() {
    std::unique_lock<std::mutex> lock(linkMutex);
    linkChanged.wait(lock, [this] { return !linkUp; });
}

std::optional<std::string> P2PManager::linkFailure() const { return linkFailure_; }

void P2PManager::onConnectionChanged(bool connected) {
    if (connected) subscribePending = true;
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        linkUp = connected;
    }
    if (!connected) linkChanged.notify_all();
}

// On the I/O thread: parsing is cheap; the work goes to the pools.
void P2PManager::handleMsg(const std::string& text) {
    json message;
    try {
        message = json::parse(text);
    } catch (const std::exception& e) {
        ArdWLog(kModule, kLevel, "websocket parse error %s exception(%s)\n", text.c_str(), e.what());
        return;
    }
    if (!message.is_object()) return;
    auto topic = message.find("topic");
    if (topic == message.end() || !topic->is_string()) return;
    const std::string& name = topic->get_ref<const std::string&>();
    if (!topicHandlers.contains(name)) return;
    try {
        messagePool->enqueue([this, message = std::move(message)] { dispatch(message); });
    } catch (const std::exception&) {
        // pool already stopped: the agent is ending
    }
}

void P2PManager::reply(const json& answer) {
    if (!send(answer.dump()))
        ArdWLog(kModule, kLevel, "websocket answer to %s not sent\n",
                answer.value("topic", std::string()).c_str());
}

void P2PManager::dispatch(const json& message) {
    try {
        topicHandlers.at(message["topic"].get<std::string>())(message);
    } catch (const std::exception& e) {
        ArdWLog(kModule, kLevel, "websocket parse error %s exception(%s)\n", requestLogText(message).c_str(), e.what());
    }
}

void P2PManager::onVpnConnect(const json& message) {
    auto data = message.find("data");
    if (data == message.end()) {
        ArdWLog(kModule, kLevel, "websocket parse error %s .due to no data.\n", requestLogText(message).c_str());
        return;
    }
    json answer = answerFor(message, kP2PConnectTopic);
    try {
        P2PTaskRequest request = readP2PTaskRequest(*data);
        std::string copy = toLogText(request) + "\n";
        std::fwrite(copy.data(), 1, copy.size(), stdout);
        std::fflush(stdout);
        // The session's end answers (on the thread that ends it); this worker goes back to the pool.
        P2PSumbitResult submitted =
            taskService.runP2PTask(request, [this, answer](P2PRequestResult result) { answerConnect(answer, result); });
        if (submitted.code != 0) {
            P2PRequestResult result;
            result.errorCode = submitted.code;
            answer["data"] = result;
            reply(answer);
        }
    } catch (const std::exception&) {
        ArdWLog(kModule, kLevel, "start p2p normal error.request %s\n", requestLogText(message).c_str());
        P2PRequestResult result;
        result.errorCode = kConnectFailed;
        answer["data"] = result;
        ArdWLog(kModule, kLevel, "start p2p normal error.request %s\n", answerLogText(answer, result).c_str());
        reply(answer);
    }
}

void P2PManager::answerConnect(json answer, const P2PRequestResult& result) {
    try {
        answer["data"] = result;
        ArdWLog(kModule, kLevel, "start p2p normal error.request %s\n", answerLogText(answer, result).c_str());
        reply(answer);
    } catch (const std::exception& e) {
        // Out of memory while writing the answer: the service's wait ends by its own limit.
        ArdWLog(kModule, kLevel, "start p2p normal error.request answer lost (%s)\n", e.what());
    }
}

void P2PManager::onVpnDisconnect(const json& message) {
    auto data = message.find("data");
    if (data == message.end()) return;
    json answer = answerFor(message, kP2PDisconnectTopic);
    P2PRequestResult result;
    try {
        P2PTaskRequest request = readP2PTaskRequest(*data);
        result.errorCode = taskService.stopP2PTask(request.encryptInfo).code;
    } catch (const std::exception&) {
        ArdWLog(kModule, kLevel, "stop p2p normal error.request %s\n", requestLogText(message).c_str());
        result.errorCode = kDisconnectFailed;
    }
    answer["data"] = result;
    reply(answer);
}
