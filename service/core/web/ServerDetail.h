#pragma once
// Insides of the server core, shared by the HTTP and WebSocket halves of this
// folder. Include only from .cpp files here: it pulls in Asio and Beast.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/core/web/HandlerPool.h"
#include "service/core/web/Server.h"
#include "service/core/web/StaticFiles.h"
#include "service/core/web/TlsSocket.h"
#include "service/core/web/WebPch.h"

namespace web {

class TlsContext {
public:
    TlsContext() : ctx(boost::asio::ssl::context::tls_server) {}
    boost::asio::ssl::context ctx;
    // For the I/O threads' own contexts (ThreadTls), which must accept the
    // session tickets any of them issued.
    std::string certPem;
    std::string keyPem;
    std::array<unsigned char, 80> ticketKeys{};
};

// The TLS context of one I/O thread, in an OpenSSL library context of its
// own: the handshakes of different threads then share no OpenSSL locks or
// reference counts (algorithm look-ups, the context, the certificate and
// key), as handshakes in separate processes would. Set up like the shared
// context, with the same certificate, key and session ticket keys. Every
// connection holds it, so it outlives the last TLS object made from it.
//
// The first I/O thread takes the shared context itself instead (sharing()):
// it is ready from the start, with the library context's look-ups already
// made, so the first connection after a start waits for no set-up.
class ThreadTls {
public:
    explicit ThreadTls(const TlsContext& shared);
    static std::shared_ptr<ThreadTls> sharing(TlsContext& shared);
    ~ThreadTls();
    ThreadTls(const ThreadTls&) = delete;
    ThreadTls& operator=(const ThreadTls&) = delete;
    SSL_CTX* get() const { return ctx_; }
    // The socket BIO's method table of this thread's connections.
    const BIO_METHOD* bioMethod() const { return bioMethod_.get(); }

private:
    ThreadTls() = default;
    OSSL_LIB_CTX* lib_ = nullptr;  // null when sharing the process's
    SSL_CTX* ctx_ = nullptr;
    detail::TlsSocket::BioMethod bioMethod_;
};

// The settings both kinds of context get: TLS 1.2 or later, no compression,
// released buffers, tickets only, no chain look-up.
void applyServerSettings(SSL_CTX* ctx);

// Answers owed by AsyncHandlers of one run of a server. Each slot holds what
// delivers its answer to the connection (which keeps the connection); at the
// stop, after the I/O threads and the handler pool, close() takes those away,
// so that no answer reaches a connection once its I/O context goes. Lock order:
// this mutex, then nothing: a delivery only posts to the connection's strand.
class AnswerBook : public std::enable_shared_from_this<AnswerBook> {
public:
    using Deliver = std::function<void(Response)>;
    // Nothing when the book is closed (the server stops).
    std::shared_ptr<Responder::Slot> open(Deliver deliver, std::shared_ptr<std::atomic<bool>> gone);
    void close();
    // Delivers the slot's answer unless it already was (or the book is closed).
    void deliver(Responder::Slot& slot, Response res);
    // The slot goes: an unanswered one answers 500.
    void forget(Responder::Slot& slot);

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<Responder::Slot*, Deliver> open_;
};

struct Responder::Slot {
    std::shared_ptr<AnswerBook> book;
    std::shared_ptr<std::atomic<bool>> gone;  // shared with the connection
    ~Slot() {
        if (book) book->forget(*this);
    }
};

namespace detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

using TlsStream = TlsSocket;
using BeastRequest = http::request<http::string_body>;

// Where a WebSocket upgrade request goes. When `accepts` says yes for a request
// (after the TLS handshake and parsing), the server runs the middleware's
// upgrade hook; when that ends the answer, the answer is sent and the
// connection closes. Otherwise everything goes to `take`, which owns the
// connection from then on. A request `accepts` declines is plain HTTP.
// `dropAll` runs on the thread of run() once the I/O threads have ended and
// before the I/O context goes: connections held by `take`'s side end there.
struct UpgradeHook {
    std::function<bool(const Request&)> accepts;
    std::function<void(Request&& req, BeastRequest&& raw, TlsStream&& stream, beast::flat_buffer&& buffer)> take;
    std::function<void()> dropAll;
};

class WebSocketService;

// One I/O thread with a context of its own. Each thread accepts new
// connections while it waits for work and makes their handshake and first
// request. A connection that stays open after its first answer then settles
// on one thread for good, filling the threads in order (kSettleFill each,
// over settleThreads() of them) before the next one gets any: requests of a
// few connections then wake one thread, not one each. Reading, handling and
// answering a request take no hand-over.
struct IoThread {
    // Connections settled here (kept open after their first answer).
    std::atomic<int> settled{0};
    std::shared_ptr<ThreadTls> tls;  // own thread only; made with its first connection
    unsigned index = 0;  // its place among the server's I/O threads
    boost::asio::io_context ioc{1};  // last: goes first, with the connections that count above
};

// Settled connections a thread takes before the next thread gets any.
inline constexpr int kSettleFill = 4;

// Of `ioThreads` I/O threads, the first this many take kept connections: a
// quarter of them (rounded down) take none. The clients of this loopback
// server share its machine, and a full load of kept connections on every
// core leaves them, and new connections' handshakes, only the cores that
// the I/O threads are preempted from.
inline std::size_t settleThreads(std::size_t ioThreads) { return std::max<std::size_t>(1, ioThreads - ioThreads / 4); }

// Cores this process may run on (its CPU affinity, else the machine's).
unsigned usableCores();

// Translates a parsed header into a web::Request; false when the target is not
// an origin-form path or does not decode.
bool fillRequest(const BeastRequest& message, Request& out);

// Runs an Inline handler's call on the I/O thread (mayBlock() false there):
// false when it threw WouldBlock. Other exceptions pass.
bool runInline(const std::function<void()>& call);
// Logs an exception a handler or hook let out; the caller answers 500.
void logUncaught(const std::exception_ptr& failure);
// Runs a handler's call on the pool after its run on the I/O thread threw
// WouldBlock (runAgainAfterWouldBlock() true there).
void runAgain(const std::function<void()>& call);

}  // namespace detail

struct ServerCore::Impl {
    // Settings, fixed while running.
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 80;
    std::uint16_t portSearchLast = 0;  // 0: no search
    std::uint16_t portSearchWrap = 0;
    TlsContextPtr tls;
    unsigned concurrency = 2;
    ServerLimits limits;
    std::filesystem::path staticDir = "static";
    MiddlewarePipeline* pipeline = nullptr;
    detail::UpgradeHook upgrade;
    std::shared_ptr<detail::WebSocketService> websockets;  // made by the first WebSocket rule

    template <typename H>
    struct Entry {
        Method method;
        H handler;
        Handling handling;
        AsyncHandler async = {};  // set: an async route (handler empty)
    };
    struct ParamRoute {
        std::string prefix;  // text before "<string>"
        std::string suffix;  // text after it
        std::vector<Entry<ParamHandler>> handlers;
        // The parameter when `path` is prefix, one non-empty segment, suffix.
        std::optional<std::string> match(const std::string& path) const {
            if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
            if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
            if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
            std::string param = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            if (param.find('/') != std::string::npos) return std::nullopt;
            return param;
        }
    };
    std::unordered_map<std::string, std::vector<Entry<Handler>>> exactRoutes;
    std::vector<ParamRoute> paramRoutes;

    // Run state.
    enum class State { Idle, Pending, Starting, Running, Failed };
    mutable std::mutex mutex;
    std::condition_variable cv;
    State state = State::Idle;
    bool stopRequested = false;
    std::vector<std::unique_ptr<detail::IoThread>> io;  // connections; set while running
    boost::asio::io_context* acceptCtx = nullptr;        // run() waits on it until stop
    std::unique_ptr<detail::HandlerPool> handlers;       // route handlers; set while running
    std::shared_ptr<AnswerBook> answers;                 // async answers; set while running
    std::atomic<std::uint16_t> boundPort{0};
    std::filesystem::path staticRoot;  // canonical, empty when the folder is missing
    StaticCache staticCache;
    std::thread asyncThread;

    // concurrency - 1 threads serve connections and as many run blocking
    // handlers, each bounded by the cores: I/O needs no more threads, and
    // blocking handlers mostly wait (a few more than the cores, so that a
    // small machine still runs a connect, a disconnect and a database call at
    // once). Further blocking handlers queue for a free thread.
    unsigned workers() const { return concurrency > 1 ? concurrency - 1 : 1; }
    unsigned ioThreads() const { return std::max(1u, std::min(workers(), detail::usableCores())); }
    unsigned handlerThreads() const { return std::max(1u, std::min(workers(), std::max(4u, detail::usableCores()))); }
    // Answers the request from its route, a static file or 404/405. With
    // onIoThread, returns false without answering when the handler must run
    // on the pool instead.
    bool route(Request& req, Response& res, bool onIoThread);
    // The async route for the request's path and method, if it has one, and
    // where it runs.
    const AsyncHandler* asyncRoute(const Request& req, Handling& handling) const;
    void serveStatic(const Request& req, Response& res);
    bool running() const { return state == State::Starting || state == State::Running; }
    // Routes, rules and middleware are fixed from the start of a run, or from
    // openRequests() when the run began with requests held.
    bool fixed() const { return running() && !holding.load(std::memory_order_relaxed); }

    // Requests held (see ServerCore::holdRequests): set under the mutex, read
    // without it on the I/O threads.
    std::atomic<bool> holding{false};
    std::vector<std::function<void()>> held;  // resumes of connections waiting for the opening; under the mutex
    // False when requests are open (the caller goes on); otherwise keeps
    // `resume` for openRequests() and returns true.
    template <typename Resume>
    bool hold(Resume&& resume) {
        if (!holding.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(mutex);
        if (!holding.load(std::memory_order_relaxed)) return false;
        held.emplace_back(std::forward<Resume>(resume));
        return true;
    }
    // "Server is running" is logged once a run listens and serves requests:
    // with requests held, at the opening. announce() says whether the caller
    // logs it now (under the mutex); logRunning() logs it.
    bool announced = false;
    bool announce();
    void logRunning() const;
};

}  // namespace web
