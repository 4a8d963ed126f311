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

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kConnectTopic = "/topic/p2p/vpn/connect";
constexpr const char* kDisconnectTopic = "/topic/p2p/vpn/disconnect";
// The agent's subscription texts, blanks as the agent writes them.
constexpr const char* kSubscribeConnect = "{\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/connect\"}";
constexpr const char* kSubscribeDisconnect = "{\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/disconnect\"}";

using Stream = beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

class Agent {
public:
    Agent(Stream& ws, json scenario, std::ofstream& journal)
        : ws_(ws), scenario_(std::move(scenario)), journal_(journal), timerContext_(ws.get_executor()) {}

    void start() { read(); }

private:
    struct Held {
        long afterRequests;
        std::string text;
    };

    void read() {
        ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
            if (ec) {
                journal_ << "ended " << ec.message() << std::endl;
                std::exit(1);
            }
            std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            journal_ << "message " << text << std::endl;
            handle(text);
            read();
        });
    }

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
                auto timer = std::make_shared<asio::steady_timer>(timerContext_, std::chrono::milliseconds(delayMs));
                timer->async_wait([this, timer, out](beast::error_code) { send(out); });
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

    // One write at a time on the stream; the rest wait in order.
    void send(const std::string& text) {
        journal_ << "sent " << text << std::endl;
        outbox_.push_back(text);
        if (outbox_.size() == 1) writeNext();
    }

    void writeNext() {
        ws_.async_write(asio::buffer(outbox_.front()), [this](beast::error_code ec, size_t) {
            if (ec) {
                journal_ << "ended " << ec.message() << std::endl;
                std::exit(1);
            }
            outbox_.pop_front();
            if (!outbox_.empty()) writeNext();
        });
    }

    Stream& ws_;
    json scenario_;
    std::ofstream& journal_;
    asio::any_io_executor timerContext_;
    beast::flat_buffer buffer_;
    long requests_ = 0;
    std::vector<Held> held_;
    std::deque<std::string> outbox_;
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

    try {
        asio::io_context ioc;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_none);
        Stream ws(ioc, tls);
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        beast::get_lowest_layer(ws).connect(ep);
        ws.next_layer().handshake(asio::ssl::stream_base::client);
        std::string header = secret ? secret : "";
        ws.set_option(beast::websocket::stream_base::decorator([header](beast::websocket::request_type& req) {
            if (!header.empty()) req.set("X-Quon-Peer-Secret", header);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/api/app/quon/veskvpn/p2p/websocket");
        log << "connected pid=" << getpid() << " port=" << port << std::endl;
        if (listed("connect")) ws.write(asio::buffer(std::string(kSubscribeConnect)));
        if (listed("disconnect")) ws.write(asio::buffer(std::string(kSubscribeDisconnect)));
        Agent agent(ws, std::move(scenario), log);
        agent.start();
        ioc.run();
    } catch (const std::exception& e) {
        log << "ended " << e.what() << std::endl;
        return 1;
    }
    return 1;
}
