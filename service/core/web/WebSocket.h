#pragma once
// WebSocket rules of the local server, free of Asio like Server.h.
//
//   app.websocket("/websocket")
//       .onAccept([](const web::Request& req, void** userData) { *userData = new State; return true; })
//       .onOpen([](web::websocket::Connection& c) { c.sendText("o"); })
//       .onMessage([](web::websocket::Connection& c, const std::string& data, bool isBinary) { ... })
//       .onClose([](web::websocket::Connection& c, const std::string& reason) { delete ...; });
//
// Hooks of one connection never run at the same time; hooks of different
// connections do. Open, message and close run on the server's I/O threads; the
// close hook of a connection still open when the server stops runs on the
// thread that ran the server, after the I/O threads have ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/core/web/Http.h"

namespace web {
namespace websocket {

// Close codes a server sends.
inline constexpr std::uint16_t closeNormal = 1000;
inline constexpr std::uint16_t closePolicy = 1008;  // e.g. a client that does not read what it is sent
inline constexpr std::uint16_t closeTooBig = 1009;
inline constexpr std::uint16_t closeInternalError = 1011;

// Handle of one WebSocket connection. Shared: a holder may keep it after the
// connection has closed; sends then do nothing. Subclassed by the server and,
// in tests of code that uses connections, by fakes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queue a message. Safe from any thread, also while the caller holds its own
    // locks: it never blocks on the network and never calls back into a hook.
    // Messages queued from one thread are sent in that thread's order. Dropped
    // once the connection has closed or is closing.
    virtual void sendText(std::string message) = 0;
    virtual void sendBinary(std::string message) = 0;
    // Closing handshake with this code and reason after the messages queued so
    // far; the close hook follows when it ends. Safe from any thread.
    virtual void close(std::uint16_t code = closeNormal, std::string reason = {}) = 0;
    // False once the connection has closed (or was never opened).
    virtual bool isOpen() const = 0;

    // Of the upgrade request: its path, headers and remote address.
    const std::string& path() const { return request_.path; }
    const std::string& getHeaderValue(std::string_view name) const { return request_.getHeaderValue(name); }
    const std::string& getRemoteIp() const { return request_.remoteIpAddress; }

    // The user-data slot filled by the accept hook; the owner of what it points
    // to frees it, typically in the close hook.
    void* userData() const { return userdata_.load(std::memory_order_acquire); }
    void userData(void* data) { userdata_.store(data, std::memory_order_release); }

protected:
    explicit Connection(Request upgradeRequest) : request_(std::move(upgradeRequest)) { request_.body.clear(); }

private:
    Request request_;
    std::atomic<void*> userdata_{nullptr};
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Hooks of one path. Every hook may be left empty. An exception from a hook is
// logged; from accept it refuses the upgrade (500), from open or message it
// closes the connection (1011), from close it is only logged.
struct Rule {
    // The upgrade request has passed the middleware. True accepts it; false
    // refuses it with 403. *userData starts as nullptr.
    using AcceptHook = std::function<bool(const Request& req, void** userData)>;
    using OpenHook = std::function<void(Connection& conn)>;
    using MessageHook = std::function<void(Connection& conn, const std::string& data, bool isBinary)>;
    // Runs exactly once for every accepted connection, whether it closes by a
    // closing handshake, by an error, or because the server stops; the reason
    // text is for logs.
    using CloseHook = std::function<void(Connection& conn, const std::string& reason)>;

    Rule& onAccept(AcceptHook h) {
        accept = std::move(h);
        return *this;
    }
    Rule& onOpen(OpenHook h) {
        open = std::move(h);
        return *this;
    }
    Rule& onMessage(MessageHook h) {
        message = std::move(h);
        return *this;
    }
    Rule& onClose(CloseHook h) {
        close = std::move(h);
        return *this;
    }

    AcceptHook accept;
    OpenHook open;
    MessageHook message;
    CloseHook close;
    // Largest message taken; a larger one closes the connection with 1009.
    std::uint64_t maxPayload = 1u << 20;
};

}  // namespace websocket
}  // namespace web
