// Publish fan-out of the WebSocket hub over TLS on loopback, subscribers
// reading on threads of their own. A batch of messages is published per
// iteration and the iteration ends when every subscriber has read the batch.
//
// fanOut: one publisher, N subscribers.
// Then, beside idle connections: one subscriber beside 0, 300, 1,000 and 3,000
// idle connections (open, each subscribed to another topic), one hub each, all
// measured in turn over several rounds: a publish must cost what its topic has
// subscribers, not what the hub has connections. Printed as a ratio of the
// rate beside none (target: at least 0.80 beside 3,000).
//
// Run:  cmake --build build --target hub_bench && ./build/bench/hub_bench [--idle_rounds=N]
//       (--benchmark_filter=none --idle_rounds=7 runs only the comparison)
//       delivered_per_s: messages read by subscribers per second (all of them);
//       published_per_s: publish calls per second;
//       publish_us: the time inside one publish call, on average;
//       p50_us / p99_us / max_us: publish-to-read latency of single messages.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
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
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response&, Context&) {}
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
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    const int n = static_cast<int>(state.range(0));
    TestCert cert = makeTestCert();
    WebsocketOptions options;
    options.heartbeatInterval = std::chrono::hours(1);
    WebsocketContext hub(options);
    web::App<PassGate> app;
    WebsocketRoute().registerRoutes(app, hub, PeerLinkPolicy{[](const std::string&) { return false; }, [] {}});
    app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(8);
    auto done = app.runAsync();
    app.waitForServerStart();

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

namespace {

// A hub behind its own server with `idleCount` idle connections (open, each
// subscribed to another topic) and one subscriber of kTopic reading on its own
// thread, for the whole comparison.
struct IdleBench {
    explicit IdleBench(const TestCert& cert) : cert(cert), hub(quiet()) {
        WebsocketRoute().registerRoutes(app, hub, PeerLinkPolicy{[](const std::string&) { return false; }, [] {}});
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(8);
        done = app.runAsync();
        app.waitForServerStart();
    }
    ~IdleBench() {
        stop = true;
        if (sub.reader.joinable()) {
            hub.publish(kTopic, "stop");  // wakes the reader
            sub.reader.join();
        }
        if (sub.client) sub.client->drop();
        for (auto& c : idle) c->drop();
        app.stop();
        done.wait();
    }
    static WebsocketOptions quiet() {
        WebsocketOptions o;
        o.heartbeatInterval = std::chrono::hours(1);
        return o;
    }
    // Opens the idle connections, several at a time, then the subscriber.
    bool open(size_t idleCount) {
        std::mutex m;
        std::atomic<bool> ok{true};
        std::atomic<size_t> left{idleCount};
        std::vector<std::thread> openers;
        for (int t = 0; t < 8; ++t) {
            openers.emplace_back([&] {
                while (ok.load()) {
                    size_t n = left.load();
                    if (n == 0) return;
                    if (!left.compare_exchange_weak(n, n - 1)) continue;
                    auto c = std::make_unique<WsTestClient>(app.port(), cert.certPem, std::chrono::seconds(30));
                    if (!c->connect("/websocket") || c->read() != "o" ||
                        !c->sendText(R"({"method":"subscribe","topic":"/topic/vpn/winToast"})") || !c->read()) {
                        ok = false;
                        return;
                    }
                    std::lock_guard<std::mutex> lock(m);
                    idle.push_back(std::move(c));
                }
            });
        }
        for (auto& t : openers) t.join();
        if (!ok.load()) return false;
        sub.client = std::make_unique<WsTestClient>(app.port(), cert.certPem, std::chrono::seconds(30));
        if (!sub.client->connect("/websocket") || sub.client->read() != "o") return false;
        sub.client->sendText(R"({"method":"subscribe","topic":")" + kTopic + "\"}");
        sub.client->read();
        sub.reader = std::thread([this] {
            while (!stop.load()) {
                auto m = sub.client->read();
                if (!m) break;
                if (sentAt(*m) < 0) continue;
                sub.received.fetch_add(1, std::memory_order_release);
            }
        });
        return true;
    }
    // Publishes batches for about `window`, each batch read before the next;
    // publishes per second and the mean time inside one publish call (µs).
    std::pair<double, double> measure(std::chrono::milliseconds window) {
        long published = 0;
        long long insideNs = 0;
        long target = sub.received.load(std::memory_order_acquire);
        const auto started = Clock::now();
        while (Clock::now() - started < window) {
            for (int i = 0; i < kBatch; ++i) {
                auto a = Clock::now();
                hub.publish(kTopic, std::to_string(nowNs()));
                insideNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count();
            }
            published += kBatch;
            target += kBatch;
            while (sub.received.load(std::memory_order_acquire) < target) std::this_thread::yield();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return {published / seconds, insideNs / 1000.0 / published};
    }

    const TestCert& cert;
    WebsocketContext hub;
    web::App<PassGate> app;
    std::future<void> done;
    std::vector<std::unique_ptr<WsTestClient>> idle;
    Subscriber sub;
    std::atomic<bool> stop{false};
};

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 10, '\n');
    }
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One hub per idle count, all open at once; the measurements go round the
// hubs in turn, so that the machine's load drifts over all of them alike.
int compareIdle(int rounds) {
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    const std::vector<size_t> counts = {0, 300, 1000, 3000};
    TestCert cert = makeTestCert();
    std::vector<std::unique_ptr<IdleBench>> benches;
    for (size_t n : counts) {
        benches.push_back(std::make_unique<IdleBench>(cert));
        if (!benches.back()->open(n)) {
            std::fprintf(stderr, "hub_bench: could not open %zu idle connections\n", n);
            return 1;
        }
    }
    std::printf("\npublish beside idle connections: one subscriber, %zu hubs open at once (%ld MiB resident), "
                "%d rounds of 0.3 s each\n",
                counts.size(), rssKiB() / 1024, rounds);
    std::vector<std::vector<double>> rates(counts.size()), inside(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) benches[i]->measure(std::chrono::milliseconds(100));  // warm-up
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < counts.size(); ++i) {
            auto [rate, us] = benches[i]->measure(std::chrono::milliseconds(300));
            rates[i].push_back(rate);
            inside[i].push_back(us);
        }
    }
    const double none = median(rates[0]);
    std::printf("  %6s %16s %12s %12s %12s %8s\n", "idle", "published_per_s", "min", "max", "publish_us", "ratio");
    for (size_t i = 0; i < counts.size(); ++i) {
        const double rate = median(rates[i]);
        std::printf("  %6zu %16.0f %12.0f %12.0f %12.2f %8.2f\n", counts[i], rate,
                    *std::min_element(rates[i].begin(), rates[i].end()),
                    *std::max_element(rates[i].begin(), rates[i].end()), median(inside[i]), rate / none);
    }
    const double ratio = median(rates.back()) / none;
    std::printf("  beside 3000 idle: %.2f of the rate beside none (target 0.80: %s)\n", ratio,
                ratio >= 0.80 ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Two descriptors per idle connection (both ends live in this process).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // --idle_rounds=N: rounds of the comparison beside idle connections (0: none).
    int rounds = 7;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--idle_rounds=", 0) == 0)
            rounds = std::atoi(a.c_str() + 14);
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return rounds > 0 ? compareIdle(rounds) : 0;
}
