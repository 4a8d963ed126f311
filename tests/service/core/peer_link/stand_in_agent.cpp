// Stand-in peer agent for tests: connects to the peer-link path of the service
// on 127.0.0.1 ("-p <port>") presenting the secret from its environment,
// subscribes to the peer topics with the agent's own texts, answers requests as
// the scenario file named by $QUON_AGENT_SCENARIO says, appends what it receives
// and sends to $QUON_AGENT_LOG, and runs until the link closes or it is killed.
//
// Scenario (JSON; no file: both topics, every request answered at once with
// errorCode 0):
//   {"topics": ["connect", "disconnect"]   (the topics subscribed, in this order),
//    "connect": [step, ...], "disconnect": [step, ...]}
// For each request the first step of its topic whose "match" (if any) equals
// the request's data.encryptInfo is used; a topic without a matching step gets
// the default answer. A step:
//   "data":          the answer's "data" as given (any JSON value)
//   "noData":        true: the answer has no "data" member
//   "silent":        true: no answer at all
//   "requestId":     sent instead of the request's requestId
//   "delayMs":       wait this long before answering
//   "afterRequests": hold the answer until this many requests have arrived
//                    (answered right after the request that completes the count)
// Journal lines: "connected pid=<pid> port=<port>", "message <text>" for each
// text received, "sent <text>" for each answer, "ended <reason>".
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/WsTestClient.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kConnectTopic = "/topic/p2p/vpn/connect";
constexpr const char* kDisconnectTopic = "/topic/p2p/vpn/disconnect";
// The agent's subscription texts, blanks as the agent writes them.
constexpr const char* kSubscribeConnect = "{\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/connect\"}";
constexpr const char* kSubscribeDisconnect = "{\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/disconnect\"}";

class Agent {
public:
    Agent(WsTestClient& ws, json scenario, std::ofstream& journal)
        : ws_(ws), scenario_(std::move(scenario)), journal_(journal) {}

    // Reads and answers until the link ends; answers given a delay go out on time.
    [[noreturn]] void run() {
        for (;;) {
            auto wait = std::chrono::milliseconds(1000);
            for (const auto& d : delayed_)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(d.at - Clock::now()));
            if (auto text = ws_.tryRead(std::max(wait, std::chrono::milliseconds(0)))) {
                journal_ << "message " << *text << std::endl;
                handle(*text);
            } else if (!ws_.connected()) {
                end(ws_.lastError());
            }
            for (auto it = delayed_.begin(); it != delayed_.end();) {
                if (it->at <= Clock::now()) {
                    send(it->text);
                    it = delayed_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

private:
    struct Held {
        long afterRequests;
        std::string text;
    };
    struct Delayed {
        Clock::time_point at;
        std::string text;
    };

    void handle(const std::string& text) {
        json message = json::parse(text, nullptr, false);
        if (!message.is_object()) return;
        auto topic = message.find("topic");
        if (topic == message.end() || !topic->is_string()) return;
        std::string name = *topic == kConnectTopic ? "connect" : *topic == kDisconnectTopic ? "disconnect" : "";
        if (name.empty() || !message.contains("requestId")) return;

        ++requests_;
        json step = stepFor(name, message);
        if (!step.value("silent", false)) {
            json answer = {{"method", "message"}, {"topic", *topic}};
            answer["requestId"] = step.contains("requestId") ? step["requestId"] : message["requestId"];
            if (!step.value("noData", false)) answer["data"] = step.contains("data") ? step["data"] : defaultResult();
            std::string out = answer.dump();
            long after = step.value("afterRequests", 0L);
            long delayMs = step.value("delayMs", 0L);
            if (after > requests_) {
                held_.push_back({after, out});
            } else if (delayMs > 0) {
                delayed_.push_back({Clock::now() + std::chrono::milliseconds(delayMs), out});
            } else {
                send(out);
            }
        }
        // Answers held for a count of requests go out after this request's own.
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->afterRequests <= requests_) {
                send(it->text);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    json stepFor(const std::string& name, const json& message) const {
        auto steps = scenario_.find(name);
        if (steps == scenario_.end() || !steps->is_array()) return json::object();
        std::string encryptInfo;
        auto data = message.find("data");
        if (data != message.end() && data->is_object()) {
            auto info = data->find("encryptInfo");
            if (info != data->end() && info->is_string()) encryptInfo = *info;
        }
        for (const auto& step : *steps)
            if (!step.contains("match") || step["match"] == encryptInfo) return step;
        return json::object();
    }

    static json defaultResult() {
        return json{{"cloudErrorResult", nullptr}, {"errorCode", 0}, {"eventTracking", nullptr}, {"msg", ""},
                    {"punchResult", nullptr}};
    }

    void send(const std::string& text) {
        journal_ << "sent " << text << std::endl;
        if (!ws_.sendText(text)) end(ws_.lastError());
    }

    [[noreturn]] void end(const std::string& reason) {
        journal_ << "ended " << reason << std::endl;
        std::exit(1);
    }

    WsTestClient& ws_;
    json scenario_;
    std::ofstream& journal_;
    long requests_ = 0;
    std::vector<Held> held_;
    std::vector<Delayed> delayed_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 8400;
    for (int i = 0; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-p") port = std::atoi(argv[i + 1]);
    const char* secret = std::getenv("QUON_PEER_SECRET");
    const char* logPath = std::getenv("QUON_AGENT_LOG");
    const char* scenarioPath = std::getenv("QUON_AGENT_SCENARIO");
    std::ofstream log(logPath ? logPath : "/dev/null", std::ios::app);

    json scenario = json::object();
    if (scenarioPath && *scenarioPath) {
        std::ifstream in(scenarioPath);
        std::stringstream text;
        text << in.rdbuf();
        scenario = json::parse(text.str(), nullptr, false);
        if (!in || !scenario.is_object()) {
            std::cerr << "stand-in agent: cannot read the scenario " << scenarioPath << std::endl;
            return 2;
        }
    }
    auto listed = [&](const char* name) {
        auto topics = scenario.find("topics");
        if (topics == scenario.end() || !topics->is_array()) return true;
        for (const auto& t : *topics)
            if (t == name) return true;
        return false;
    };

    // Generous: the service may be slow to answer on a loaded machine.
    WsTestClient ws(static_cast<std::uint16_t>(port), {}, std::chrono::seconds(60));
    WsTestClient::HeaderList headers;
    if (secret && *secret) headers.emplace_back("X-Quon-Peer-Secret", secret);
    if (!ws.connect("/api/app/quon/veskvpn/p2p/websocket", headers)) {
        log << "ended " << ws.lastError() << std::endl;
        return 1;
    }
    log << "connected pid=" << getpid() << " port=" << port << std::endl;
    if ((listed("connect") && !ws.sendText(kSubscribeConnect)) ||
        (listed("disconnect") && !ws.sendText(kSubscribeDisconnect))) {
        log << "ended " << ws.lastError() << std::endl;
        return 1;
    }
    Agent(ws, std::move(scenario), log).run();

}
