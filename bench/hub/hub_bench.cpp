// Publish fan-out of the WebSocket hub: one publisher, N subscribers over TLS
// on loopback, each reading on its own thread. A batch of messages is
// published per iteration and the iteration ends when every subscriber has
// read the whole batch.
//
// Run:  cmake --build build --target hub_bench && ./build/bench/hub_bench
//       delivered_per_s: messages read by subscribers per second (all of them);
//       published_per_s: publish calls per second;
//       p50_us / p99_us / max_us: publish-to-read latency of single messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"
#include "test_support/TestCert.h"
#include "test_support/WsTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 100;
const std::string kTopic = "/topic/vpn/speed";

struct PassGate {
    struct context {};
    void before_handle(web::request&, web::response&, context&) {}
    void after_handle(web::request&, web::response&, context&) {}
};

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// {"data":"<send time in ns>","topic":...}
long long sentAt(const std::string& message) {
    auto at = message.find("\"data\":\"");
    if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(message[at + 8]))) return -1;
    return std::atoll(message.c_str() + at + 8);
}

struct Subscriber {
    std::unique_ptr<WsTestClient> client;
    std::atomic<long> received{0};
    std::vector<long long> latencies;  // ns, written by the reader thread only
    std::thread reader;
};

void fanOut(benchmark::State& state) {
    web::logger::setLogLevel(web::LogLevel::Critical);
    const int n = static_cast<int>(state.range(0));
    TestCert cert = makeTestCert();
    WebsocketOptions options;
    options.heartbeatInterval = std::chrono::hours(1);
    WebsocketContext hub(options);
    web::App<PassGate> app;
    WebsocketRoute().registerRoutes(app, hub, PeerLinkPolicy{[](const std::string&) { return false; }, [] {}});
    app.bindaddr("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(8);
    auto done = app.run_async();
    app.wait_for_server_start();

    std::vector<std::unique_ptr<Subscriber>> subs;
    std::atomic<bool> stop{false};
    bool connected = true;
    for (int i = 0; i < n && connected; ++i) {
        auto s = std::make_unique<Subscriber>();
        s->client = std::make_unique<WsTestClient>(app.port(), cert.certPem, std::chrono::seconds(10));
        if (!s->client->connect("/websocket") || s->client->read() != "o") {
            connected = false;
            break;
        }
        s->client->sendText(R"({"method":"subscribe","topic":")" + kTopic + "\"}");
        s->client->read();
        Subscriber* raw = s.get();
        s->reader = std::thread([raw, &stop] {
            while (!stop.load()) {
                auto m = raw->client->read();
                if (!m) break;
                long long t = sentAt(*m);
                if (t < 0) continue;
                raw->latencies.push_back(nowNs() - t);
                raw->received.fetch_add(1, std::memory_order_release);
            }
        });
        subs.push_back(std::move(s));
    }

    if (!connected) state.SkipWithError("connect failed");
    long target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) hub.publish(kTopic, std::to_string(nowNs()));
        target += kBatch;
        for (auto& s : subs)
            while (s->received.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }

    stop = true;
    hub.publish(kTopic, "stop");  // wakes every reader
    for (auto& s : subs) s->reader.join();
    std::vector<long long> all;
    for (auto& s : subs) all.insert(all.end(), s->latencies.begin(), s->latencies.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))] / 1000.0; };
    state.counters["delivered_per_s"] = benchmark::Counter(double(target) * n, benchmark::Counter::kIsRate);
    state.counters["published_per_s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = all.empty() ? 0.0 : all.back() / 1000.0;
    for (auto& s : subs) s->client->drop();
    app.stop();
    done.wait();
}

}  // namespace

BENCHMARK(fanOut)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
