// libFuzzer target for what the hub reads from a WebSocket client (built by
// scripts/checks.d/hub-fuzz.sh): the JSON protocol, the one-string array
// framing and STOMP frames, over two connections (a page and the peer
// agent's link) with a topic, a "set" and a request to the agent registered.
// The input is records split by 0x1e; a record's first byte says what
// happens (0-3 the page sends, 4-5 the agent's link sends, 6 a publish, 7 a
// request to the agent; the higher bits pick the topic), the rest is the text
// (of a request: unused).
// Beyond "no crash": whatever the hub sends is a handshake, a heart-beat, JSON
// or an array-framed STOMP frame; once both connections have closed nothing
// is subscribed and no request waits.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/core/hub/StompFrame.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"

namespace {

using namespace std::chrono_literals;

class FakeConnection : public web::websocket::Connection {
public:
    FakeConnection() : Connection(web::Request{}) {}
    void sendText(std::string message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(std::move(message));
    }
    void sendBinary(std::string message) override { sendText(std::move(message)); }
    void close(std::uint16_t, std::string) override { open_ = false; }
    bool isOpen() const override { return open_; }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
    bool open_ = true;
};

const char* const kTopics[] = {"/topic/fuzz", "/topic/p2p/vpn/connect", "/topic/other", "/topic/heart-beat"};

WebsocketContext& hub() {
    // Heart-beats and the sweep far away: every run sees only what its input caused.
    static WebsocketContext* h = [] {
        WebsocketOptions o;
        o.heartbeatInterval = 24h;
        o.sweepDelay = 24h;
        o.sweepInterval = 24h;
        auto* made = new WebsocketContext(o);
        made->handleMessage("/topic/fuzz", [](web::websocket::Connection& c, const nlohmann::json& m) {
            c.sendText(m.dump());
        });
        made->handleSet("/topic/fuzz/set", [](const nlohmann::json&) {});
        made->onSubscribe("/topic/fuzz", [] {});
        return made;
    }();
    return *h;
}

bool wellFormed(const std::string& text) {
    if (text == "o" || text == "h") return true;
    if (text.size() >= 2 && text[0] == 'a' && text[1] == '[') return unwrapArrayMessage(text.substr(1)).has_value();
    return nlohmann::json::accept(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    hub();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    WebsocketContext& h = hub();
    std::shared_ptr<FakeConnection> conns[2] = {std::make_shared<FakeConnection>(), std::make_shared<FakeConnection>()};
    for (int i = 0; i < 2; ++i) {
        void* slot = nullptr;
        h.onAccept(web::Request{}, &slot, i == 1);
        conns[i]->userData(slot);
        h.onOpen(*conns[i]);
    }
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\x1e', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view record = input.substr(start, end - start);
        start = end + 1;
        if (record.empty()) continue;
        const auto what = static_cast<uint8_t>(record[0]);
        const std::string text(record.substr(1));
        const std::string topic = kTopics[(what >> 3) % 4];
        switch (what & 7) {
            case 6:
                h.publish(topic, text);
                break;
            case 7: {
                // The service's own request (its data is no outside input).
                auto answer = h.sendSocketRequest<nlohmann::json>(topic, nlohmann::json{{"vpnId", "vpn-1"}});
                (void)answer;
                break;
            }
            default:
                h.onMessage(*conns[(what & 7) < 4 ? 0 : 1], text);
        }
    }
    for (auto& c : conns) h.onClose(*c, "end");
    for (auto& c : conns)
        for (const auto& text : c->sent())
            if (!wellFormed(text)) std::abort();
    for (const char* t : kTopics)
        if (h.publish(t, "1")) std::abort();
    if (h.pendingCount() != 0) std::abort();
    return 0;
}
