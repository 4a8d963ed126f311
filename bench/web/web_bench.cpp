// Requests per second of the local HTTPS server over keep-alive TLS: a small
// static file and a small JSON route, one connection per benchmark thread.
// The argument is the server's concurrency: 2 as on the peer-link server, 256
// as on the API server (many I/O threads on one context cost thread hand-offs).
//
// Run:  cmake --build build --target web_bench && ./build/bench/web_bench
//       (items_per_second is requests per second; add --benchmark_filter=Json
//        to run one case, --benchmark_min_time=3 for steadier numbers)
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "service/core/web/Server.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"

namespace {

struct StampMiddleware {
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response& res, Context&) { res.addHeader("X-Frame-Options", "SAMEORIGIN"); }
};

// One server per concurrency for the whole run, started on first use.
struct BenchServer {
    explicit BenchServer(unsigned concurrency) : cert(makeTestCert()) {
        std::ofstream(tmp.path() / "app.js") << std::string(1024, 'x');
        app.route("/api/v1/vpn/getOutbound", {web::Method::Get}, [](const web::Request&) {
            return web::Response(200, R"({"errorCode":0,"message":"success.","result":{"mode":0}})");
        });
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(concurrency)
            .staticDir(tmp.path());
        done = app.runAsync();
        app.waitForServerStart();
    }
    ~BenchServer() {
        app.stop();
        done.wait();
    }
    TempDir tmp;
    TestCert cert;
    web::App<StampMiddleware> app;
    std::future<void> done;
};

BenchServer& server(unsigned concurrency) {
    static std::mutex mutex;
    static std::map<unsigned, std::unique_ptr<BenchServer>> servers;
    std::lock_guard<std::mutex> lock(mutex);
    auto& s = servers[concurrency];
    if (!s) s = std::make_unique<BenchServer>(concurrency);
    return *s;
}

void runRequests(benchmark::State& state, const char* target) {
    BenchServer& s = server(static_cast<unsigned>(state.range(0)));
    HttpsTestClient client(s.app.port(), s.cert.certPem);
    if (!client.connect()) {
        state.SkipWithError(client.lastError().c_str());
        return;
    }
    for (auto _ : state) {
        auto r = client.request("GET", target);
        if (!r || r->status != 200) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(r->body.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StaticFile1KiB(benchmark::State& state) { runRequests(state, "/app.js"); }
void BM_JsonRoute(benchmark::State& state) { runRequests(state, "/api/v1/vpn/getOutbound"); }

BENCHMARK(BM_StaticFile1KiB)->Arg(2)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_JsonRoute)->Arg(2)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
