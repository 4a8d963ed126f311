#pragma once
// Names in this layer: our own are camelCase, types with a capital (Request,
// ServerCore) and everything else without (runAsync, keepAlive). Two kinds
// keep their own form: the middleware's hooks before_handle and after_handle,
// and names that a library defines (Beast's and Asio's, and the stream
// operations that TlsSocket offers in their stead: async_handshake, expires_after, ...).
//
// Local HTTPS server: routes, one middleware with before/after hooks, static
// files, WebSocket rules (WebSocket.h). The networking lives in the .cpp files;
// this header stays free of Asio so that the many files registering routes
// compile quickly.
//
//   web::App<MyMiddleware> app;
//   app.route("/api/v1/x", {web::Method::Post}, [](const web::Request& r) { return web::Response(200, "{}"); });
//   app.route("/api/v1/y", {web::Method::Get}, quickHandler, web::Handling::Inline);
//   app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert, key)).concurrency(4);
//   auto done = app.runAsync();
//   app.waitForServerStart();  ...  app.stop(); done.wait();
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/web/Http.h"
#include "service/core/web/WebSocket.h"

struct x509_st;

namespace web {

// A TLS server context (TLS 1.2 or later, compression off) holding one
// certificate and its key. Opaque here; Server.cpp knows its insides.
class TlsContext;
using TlsContextPtr = std::shared_ptr<TlsContext>;

// Builds a context from PEM bytes: the first certificate of certPem and the
// private key of keyPem. Throws std::runtime_error when either cannot be loaded
// or they do not belong together.
TlsContextPtr makeTlsContext(std::string_view certPem, std::string_view keyPem);
// The certificate a context serves, while the context lives.
const x509_st* tlsCertificate(TlsContext& tls);

// For a process whose main work is this server: allocator arenas bounded by
// the cores rather than by the threads, so that memory freed after a burst
// of handlers on many threads can go back to the system. Call before threads
// are made.
void tuneAllocatorForServer();

struct ServerLimits {
    std::size_t headerLimit = 16 * 1024;   // request line + header fields; more -> 431
    std::uint64_t bodyLimit = 1ull << 20;  // more -> 413, decided on the header when it says so
    std::chrono::milliseconds handshakeTimeout{10'000};
    // From the end of the TLS handshake (or of the previous answer, keep-alive)
    // to a complete request header; a connection that takes longer is closed.
    std::chrono::milliseconds headerTimeout{10'000};
    std::chrono::milliseconds readTimeout{60'000};  // reading one request's body
    // Writing one answer. No limit runs while a handler works on the answer:
    // the read limits end once the request is in.
    std::chrono::milliseconds writeTimeout{60'000};
    // WebSocket: bytes queued for one connection beyond which it is closed
    // with 1008 (it does not read what it is sent), and the time without any
    // frame from the client after which it is dropped; pings go out at half of it.
    std::uint64_t wsSendQueueLimit = 8ull << 20;
    std::chrono::milliseconds wsIdleTimeout{300'000};
};

// Where a route's handler runs. Blocking, the default, is for a handler that
// may wait: a database write, a cloud call, a process start, a file copy, or a
// lock that such work holds. It runs on the handler pool (a few threads with a
// queue), so no I/O thread waits with it. Inline is for a handler that only
// reads memory under short locks: it runs on the I/O thread that read the
// request, without a hand-over to the pool and back.
enum class Handling { Blocking, Inline };

// Thrown by an Inline handler that finds, before it has changed anything, that
// it would have to wait after all (a lock held across slow work): the server
// runs the handler again on the pool.
// Not a std::exception, so handlers that turn those into answers let it pass.
struct WouldBlock {};

// False while an Inline handler runs on an I/O thread; there, a handler
// throws WouldBlock instead of waiting. True on every other thread.
bool mayBlock();
// True while a handler runs on the pool because its run on the I/O thread
// threw WouldBlock: what it did before the throw (its entry log line) was
// done once already.
bool runAgainAfterWouldBlock();

using Handler = std::function<Response(const Request&)>;

// The answer of a route that finishes later, off the handler pool (a change
// queued behind others on a thread of its own). The handler keeps it (copies
// share one answer) and calls answer() once, from any thread; later calls do
// nothing. When the last copy goes unanswered, the client gets 500.
class Responder {
public:
    struct Slot;  // the server's side
    explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    void answer(Response res) const;
    // True once nobody will read the answer: the client closed its connection
    // while waiting, or the server stopped.
    bool clientGone() const;

private:
    std::shared_ptr<Slot> slot_;
};

// Runs on the handler pool like a Blocking handler but returns at once, the
// answer following through the Responder; meanwhile no thread of the server
// waits for it. `req` is valid during the call only. With Handling::Inline it
// runs first on the I/O thread that read the request, where it only hands
// the work on (it must not wait): one that finds it would have to (it throws
// WouldBlock before it has changed anything) runs again on the pool.
using AsyncHandler = std::function<void(const Request& req, Responder responder)>;
// For a pattern with one "<string>" segment; gets the decoded segment.
using ParamHandler = std::function<Response(const Request&, const std::string&)>;
using RouteFn = std::function<void(Request&, Response&)>;

// The middleware as the server core sees it.
class MiddlewarePipeline {
public:
    virtual ~MiddlewarePipeline() = default;
    // Before hook on a request whose header is in and whose body is not read
    // yet; returns the context the after hook gets.
    virtual std::shared_ptr<void> before(Request& req, Response& res) = 0;
    virtual void after(Request& req, Response& res, void* context) = 0;
    // For a WebSocket upgrade request: before hook, and the after hook only when
    // the before hook ended the answer. An ended answer is sent as the refusal
    // and the connection is not upgraded.
    virtual void handleUpgrade(Request& req, Response& res) = 0;
    // For an answer made without routing (malformed or oversized request): the
    // after hook only, with a fresh context.
    virtual void handleRefusal(Request& req, Response& res) = 0;
};

// Non-template core of App. Settings and routes are given before run();
// routes are not changed while the server runs.
class ServerCore {
public:
    ServerCore();
    ~ServerCore();  // stops the server and waits for runAsync's thread
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    void setPipeline(MiddlewarePipeline* pipeline);  // not owned; nullptr: no middleware
    void setBindAddress(std::string address);
    void setPort(std::uint16_t port);
    // Binding takes the port, or when another socket holds it the next one up
    // to `last` (then from `wrapFrom` up to the port, when not 0): the port
    // is chosen by binding it, never probed ahead. Unset: only the port.
    void setPortSearch(std::uint16_t last, std::uint16_t wrapFrom = 0);
    void setTls(TlsContextPtr tls);  // once per run: not changed while running
    void setConcurrency(unsigned n);
    void setLimits(const ServerLimits& limits);
    void setStaticDir(std::filesystem::path dir);

    // Exact path for the given methods. Throws std::invalid_argument on a
    // pattern path here or a path/method pair given twice.
    void addRoute(std::string path, std::vector<Method> methods, Handler handler,
                  Handling handling = Handling::Blocking);
    // Pattern "/prefix/<string>": one path segment after the prefix.
    void addRoute(std::string pattern, std::vector<Method> methods, ParamHandler handler,
                  Handling handling = Handling::Blocking);
    // Exact path whose handler answers later (see AsyncHandler). Same rules as addRoute.
    void addAsyncRoute(std::string path, std::vector<Method> methods, AsyncHandler handler,
                       Handling handling = Handling::Blocking);
    // WebSocket rule for an exact path; its hooks are set on the returned rule
    // before run(). Throws std::invalid_argument on a bad path or one given twice.
    // Upgrade requests for other paths get the plain HTTP handling.
    websocket::Rule& addWebSocket(std::string path);

    // For the next run, before it: connections are accepted and their TLS
    // handshakes done, but no request is read, and routes, rules and
    // middleware may still be given, until openRequests(). The TLS context
    // may then come after run(): the server listens at once and accepts once
    // it has one; "Server is running" is logged at the opening. A program
    // starts its server this way while it builds what the routes need.
    void holdRequests();
    void openRequests();

    // Binds, starts the I/O threads and accepts on the calling thread until
    // stop(). Throws std::runtime_error when the address cannot be bound and
    // std::logic_error when no TLS context was set (and requests are not held)
    // or the server already runs.
    void run();
    // run() on a thread of the core; the future carries run()'s outcome.
    std::future<void> runAsync();
    // Ends all I/O promptly: the listener closes and open connections are
    // dropped (WebSocket ones without a closing frame; their close hooks run on
    // run()'s thread before it returns). Returns at once; run() returns once
    // handlers in progress end.
    // A stop() before run() makes the next run() return at once.
    void stop();
    // True once listening; false when the start failed or the time ran out.
    bool waitForServerStart(std::chrono::milliseconds timeout);
    // The bound port while running (useful with port 0), else the configured one.
    std::uint16_t port() const;

    // Answering one request, in two halves so that the middleware decides on
    // the header before the body is read. admit() runs the before hook; when
    // it ends the answer (a refusal), the body is not read and complete() runs
    // only the after hook. Otherwise the body is read, then complete() routes
    // (routes, static files, 404/405) and runs the after hook. Never throw.
    // Used by the connection code.
    struct Admission {
        std::shared_ptr<void> context;  // empty: no after hook (none set, or the before hook threw)
        bool wouldBlock = false;        // the Inline handler threw WouldBlock on the I/O thread
    };
    Admission admit(Request& req, Response& res);
    // With onIoThread, a Blocking route's handler is not run and neither is a
    // handler that throws WouldBlock: complete() then returns false with the
    // answer untouched, and the caller calls it again on the handler pool.
    bool complete(Request& req, Response& res, Admission& admission, bool onIoThread = false);
    void dispatch(Request& req, Response& res) {
        Admission a = admit(req, res);
        complete(req, res, a);
    }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The application: a thin typed layer over ServerCore with one middleware M
// that has `struct Context`, `before_handle(Request&, Response&, Context&)`
// and `after_handle(Request&, Response&, Context&)`.
template <typename M>
class App {
public:
    using Context = typename M::Context;

    App() { core_.setPipeline(&pipeline_); }

    App& bindAddress(std::string address) {
        core_.setBindAddress(std::move(address));
        return *this;
    }
    App& port(std::uint16_t p) {
        core_.setPort(p);
        return *this;
    }
    std::uint16_t port() const { return core_.port(); }
    App& portSearch(std::uint16_t last, std::uint16_t wrapFrom = 0) {
        core_.setPortSearch(last, wrapFrom);
        return *this;
    }
    App& ssl(TlsContextPtr tls) {
        core_.setTls(std::move(tls));
        return *this;
    }
    App& concurrency(unsigned n) {
        core_.setConcurrency(n);
        return *this;
    }
    App& limits(const ServerLimits& l) {
        core_.setLimits(l);
        return *this;
    }
    App& staticDir(std::filesystem::path dir) {
        core_.setStaticDir(std::move(dir));
        return *this;
    }

    App& route(std::string path, std::vector<Method> methods, Handler handler,
               Handling handling = Handling::Blocking) {
        core_.addRoute(std::move(path), std::move(methods), std::move(handler), handling);
        return *this;
    }
    App& route(std::string pattern, std::vector<Method> methods, ParamHandler handler,
               Handling handling = Handling::Blocking) {
        core_.addRoute(std::move(pattern), std::move(methods), std::move(handler), handling);
        return *this;
    }

    App& routeAsync(std::string path, std::vector<Method> methods, AsyncHandler handler,
                     Handling handling = Handling::Blocking) {
        core_.addAsyncRoute(std::move(path), std::move(methods), std::move(handler), handling);
        return *this;
    }

    websocket::Rule& websocket(std::string path) { return core_.addWebSocket(std::move(path)); }

    App& holdRequests() {
        core_.holdRequests();
        return *this;
    }
    void openRequests() { core_.openRequests(); }
    void run() { core_.run(); }
    std::future<void> runAsync() { return core_.runAsync(); }
    void stop() { core_.stop(); }
    bool waitForServerStart(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return core_.waitForServerStart(timeout);
    }

    M& getMiddleware() { return middleware_; }
    ServerCore& core() { return core_; }

private:
    struct Pipeline final : MiddlewarePipeline {
        explicit Pipeline(M* m) : mw(m) {}
        std::shared_ptr<void> before(Request& req, Response& res) override {
            auto ctx = std::make_shared<Context>();
            mw->before_handle(req, res, *ctx);
            return ctx;
        }
        void after(Request& req, Response& res, void* ctx) override {
            mw->after_handle(req, res, *static_cast<Context*>(ctx));
        }
        void handleUpgrade(Request& req, Response& res) override {
            Context ctx{};
            mw->before_handle(req, res, ctx);
            if (res.isCompleted()) mw->after_handle(req, res, ctx);
        }
        void handleRefusal(Request& req, Response& res) override {
            Context ctx{};
            mw->after_handle(req, res, ctx);
        }
        M* mw;
    };

    M middleware_;
    Pipeline pipeline_{&middleware_};
    ServerCore core_;  // last: stopped and joined before the middleware goes
};

}  // namespace web
