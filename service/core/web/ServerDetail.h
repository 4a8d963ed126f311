#pragma once
// Insides of the server core, shared by the HTTP and WebSocket halves of this
// folder. Include only from .cpp files here: it pulls in Asio and Beast.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/core/web/Server.h"
#include "service/core/web/WebPch.h"

namespace web {

class TlsContext {
public:
    TlsContext() : ctx(boost::asio::ssl::context::tls_server) {}
    boost::asio::ssl::context ctx;
};

namespace detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using BeastRequest = http::request<http::string_body>;

// Where a WebSocket upgrade request goes. When `accepts` says yes for a request
// (after the TLS handshake and parsing), the server runs the middleware's
// upgrade hook; when that ends the answer, the answer is sent and the
// connection closes. Otherwise everything goes to `take`, which owns the
// connection from then on. A request `accepts` declines is plain HTTP.
// `dropAll` runs on the thread of run() once the I/O threads have ended and
// before the I/O context goes: connections held by `take`'s side end there.
struct UpgradeHook {
    std::function<bool(const request&)> accepts;
    std::function<void(request&& req, BeastRequest&& raw, TlsStream&& stream, beast::flat_buffer&& buffer)> take;
    std::function<void()> dropAll;
};

class WebSocketService;

// Translates a parsed header into a web::request; false when the target is not
// an origin-form path or does not decode.
bool fillRequest(const BeastRequest& message, request& out);

}  // namespace detail

struct ServerCore::Impl {
    // Settings, fixed while running.
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 80;
    TlsContextPtr tls;
    unsigned concurrency = 2;
    ServerLimits limits;
    std::filesystem::path staticDir = "static";
    MiddlewarePipeline* pipeline = nullptr;
    detail::UpgradeHook upgrade;
    std::shared_ptr<detail::WebSocketService> websockets;  // made by the first WebSocket rule

    struct ParamRoute {
        std::string prefix;  // text before "<string>"
        std::string suffix;  // text after it
        std::vector<std::pair<Method, ParamHandler>> handlers;
    };
    std::unordered_map<std::string, std::vector<std::pair<Method, Handler>>> exactRoutes;
    std::vector<ParamRoute> paramRoutes;

    // Run state.
    enum class State { Idle, Pending, Starting, Running, Failed };
    mutable std::mutex mutex;
    std::condition_variable cv;
    State state = State::Idle;
    bool stopRequested = false;
    boost::asio::io_context* ioc = nullptr;        // connections
    boost::asio::io_context* acceptCtx = nullptr;  // the listener
    std::atomic<std::uint16_t> boundPort{0};
    std::filesystem::path staticRoot;  // canonical, empty when the folder is missing
    std::thread asyncThread;

    unsigned ioThreads() const { return concurrency > 1 ? concurrency - 1 : 1; }
    void route(request& req, response& res);
    void serveStatic(const request& req, response& res);
    bool running() const { return state == State::Starting || state == State::Running; }
};

}  // namespace web
