// WebSocket connections: the hand-over from the HTTP side, the hooks of a
// path, a per-connection send queue drained on the connection's strand, and the
// end of every connection (closing handshake, error, or server stop).
#include <malloc.h>

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>

#include "service/core/log/Logging.h"
#include "service/core/web/ServerDetail.h"

namespace web {
namespace detail {

namespace ws = beast::websocket;

class WsSession;

// The handle users see. Sends go through the session while it is attached:
// from the end of the handshake until the connection ends or the server drops it.
class WsConnection final : public websocket::Connection {
public:
    explicit WsConnection(Request req) : Connection(std::move(req)) {}

    void sendText(std::string message) override { post(std::move(message), false); }
    void sendBinary(std::string message) override { post(std::move(message), true); }
    void close(std::uint16_t code, std::string reason) override;
    bool isOpen() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !session_.expired();
    }

    void attach(const std::shared_ptr<WsSession>& session) {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
    }
    // After this nothing is posted to the session's executor any more, so the
    // I/O context may go.
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        session_.reset();
    }

private:
    void post(std::string message, bool binary);

    mutable std::mutex mutex_;
    std::weak_ptr<WsSession> session_;
};

class WebSocketService : public std::enable_shared_from_this<WebSocketService> {
public:
    explicit WebSocketService(ServerCore::Impl& impl) : impl_(impl) {}

    bool accepts(const Request& req) const { return rules.count(req.path) != 0; }
    void take(Request&& req, BeastRequest&& raw, TlsStream&& stream);
    void dropAll();
    // The close hook runs for whoever removes the connection first.
    void closed(const std::shared_ptr<WsConnection>& conn, const std::string& reason);

    std::map<std::string, websocket::Rule> rules;  // fixed while running

private:
    struct Live {
        std::shared_ptr<WsConnection> conn;
        const websocket::Rule* rule = nullptr;
    };
    void runCloseHook(const Live& live, const std::string& reason);

    static constexpr std::size_t kBurst = 64;

    ServerCore::Impl& impl_;
    std::mutex mutex_;
    std::map<const WsConnection*, Live> live_;
    std::size_t peak_ = 0;  // most connections open at once since the last burst ended
};

namespace {

void giveBackMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

template <typename F>
bool guardedHook(const char* what, const std::string& path, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in the WebSocket " << what << " hook of " << qlog::logCut(path) << ": " << qlog::logCut(e.what());
    } catch (...) {
        QLOG_ERROR << "Unknown exception in the WebSocket " << what << " hook of " << qlog::logCut(path);
    }
    return false;
}

}  // namespace

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(std::shared_ptr<WebSocketService> service, const websocket::Rule& rule,
              std::shared_ptr<WsConnection> conn, BeastRequest&& raw, TlsStream&& stream, const ServerLimits& limits)
        : service_(std::move(service)),
          rule_(rule),
          conn_(std::move(conn)),
          raw_(std::move(raw)),
          ws_(std::move(stream)),
          executor_(ws_.get_executor()),
          limits_(limits),
          closeTimer_(executor_) {}

    // The connection's strand; fixed, so other threads may post to it.
    const net::any_io_executor& executor() const { return executor_; }

    // Answers the upgrade request with an HTTP error and closes.
    void refuse(http::status status) {
        auto res = std::make_shared<http::response<http::string_body>>(status, raw_.version());
        res->keep_alive(false);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = std::string(http::obsolete_reason(status));
        res->prepare_payload();
        beast::get_lowest_layer(ws_).expires_after(limits_.writeTimeout);
        http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](boost::system::error_code ec, std::size_t) {
            if (ec) return self->closeSocket();
            beast::get_lowest_layer(self->ws_).expires_after(self->limits_.handshakeTimeout);
            self->ws_.next_layer().async_shutdown([self](boost::system::error_code) { self->closeSocket(); });
        });
    }

    void accept() {
        ws_.set_option(ws::stream_base::timeout{limits_.handshakeTimeout, ws::stream_base::none(), false});
        ws_.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
        ws_.read_message_max(rule_.maxPayload);
        ws_.async_accept(raw_, [self = shared_from_this()](boost::system::error_code ec) { self->onAccepted(ec); });
    }

    // The rest runs on the connection's strand.
    void enqueue(std::string data, bool binary) {
        if (finished_ || closeWanted_) return;
        if (queuedBytes_ + data.size() > limits_.wsSendQueueLimit) return fallenBehind();
        queuedBytes_ += data.size();
        queue_.push_back(Outgoing{std::move(data), binary});
        if (!writing_) writeNext();
    }

    void requestClose(std::uint16_t code, std::string reason) {
        if (finished_ || closeWanted_) return;
        closeWanted_ = true;
        closeCode_ = code;
        // A close frame holds at most 123 bytes of reason; cut on a UTF-8 boundary.
        if (reason.size() > 123) {
            std::size_t n = 123;
            while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
            reason.resize(n);
        }
        closeReason_ = std::move(reason);
        // A client that reads nothing never lets a write in flight end: the
        // socket goes when the closing handshake has not ended in time.
        closeTimer_.expires_after(limits_.handshakeTimeout + limits_.writeTimeout);
        closeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec && !self->finished_) self->finish(self->closeReason_);
        });
        if (!writing_) sendClose();
    }

private:
    struct Outgoing {
        std::string data;
        bool binary;
    };

    // The client does not read what it is sent: what waits is dropped and the
    // connection closes with 1008 once a write in flight ends.
    void fallenBehind() {
        QLOG_WARNING << "WebSocket client " << conn_->getRemoteIp() << " on " << qlog::logCut(conn_->path())
                     << " does not keep up with its messages; closing it";
        dropQueued();
        requestClose(websocket::closePolicy, "send queue full");
    }

    // A write in flight still reads the front message; it goes when the write ends.
    void dropQueued() {
        queue_.erase(writing_ && !queue_.empty() ? queue_.begin() + 1 : queue_.begin(), queue_.end());
        queuedBytes_ = queue_.empty() ? 0 : queue_.front().data.size();
    }

    void onAccepted(boost::system::error_code ec) {
        raw_ = {};  // the handshake is over: its request goes
        if (ec) return finish("handshake failed: " + ec.message());
        // A silent or half-open client: pinged at half the idle time, dropped at its end.
        ws_.set_option(ws::stream_base::timeout{limits_.handshakeTimeout, limits_.wsIdleTimeout, true});
        conn_->attach(shared_from_this());
        bool ok = guardedHook("open", conn_->path(), [&] {
            if (rule_.open) rule_.open(*conn_);
        });
        read();
        if (!ok) requestClose(websocket::closeInternalError, "internal error");
    }

    void read() {
        ws_.async_read(readBuffer_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->onRead(ec);
        });
    }

    void onRead(boost::system::error_code ec) {
        if (ec) return finish(reasonFor(ec));
        std::string data = beast::buffers_to_string(readBuffer_.data());
        readBuffer_.consume(readBuffer_.size());
        // Once closing, further messages are read only to reach the peer's close frame.
        if (!closeWanted_) {
            bool binary = !ws_.got_text();
            bool ok = guardedHook("message", conn_->path(), [&] {
                if (rule_.message) rule_.message(*conn_, data, binary);
            });
            if (!ok) requestClose(websocket::closeInternalError, "internal error");
        }
        read();
    }

    void writeNext() {
        if (finished_ || queue_.empty()) {
            writing_ = false;
            queue_.clear();
            queuedBytes_ = 0;
            if (!finished_ && closeWanted_ && !closeSent_) sendClose();
            return;
        }
        writing_ = true;
        ws_.text(!queue_.front().binary);
        ws_.async_write(net::buffer(queue_.front().data), [self = shared_from_this()](boost::system::error_code ec,
                                                                                     std::size_t) {
            if (ec) {
                self->writing_ = false;
                return self->finish(self->reasonFor(ec));
            }
            self->queuedBytes_ -= self->queue_.front().data.size();
            self->queue_.pop_front();
            self->writeNext();
        });
    }

    void sendClose() {
        closeSent_ = true;
        ws::close_reason reason(static_cast<ws::close_code>(closeCode_), closeReason_);
        ws_.async_close(reason, [self = shared_from_this()](boost::system::error_code ec) {
            // Success: the pending read ends with "closed" and finishes.
            if (ec) self->finish(self->reasonFor(ec));
        });
    }

    std::string reasonFor(boost::system::error_code ec) const {
        // After our close frame the pending read ends either way; the reason is ours.
        if (closeSent_) return closeReason_;
        if (ec == ws::error::closed) {
            const auto& r = ws_.reason();
            return std::string(r.reason.data(), r.reason.size());
        }
        if (ec == ws::error::message_too_big) return "message too big";
        return ec.message();
    }

    void finish(const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        dropQueued();
        closeTimer_.cancel();
        conn_->detach();
        closeSocket();
        service_->closed(conn_, reason);
    }

    void closeSocket() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    std::shared_ptr<WebSocketService> service_;
    const websocket::Rule& rule_;
    std::shared_ptr<WsConnection> conn_;
    BeastRequest raw_;  // read by the handshake until it completes, then emptied
    ws::stream<TlsStream> ws_;
    const net::any_io_executor executor_;
    ServerLimits limits_;
    beast::flat_buffer readBuffer_;
    net::steady_timer closeTimer_;
    std::deque<Outgoing> queue_;
    std::uint64_t queuedBytes_ = 0;  // of queue_, the message in flight included
    bool writing_ = false;
    bool closeWanted_ = false;
    bool closeSent_ = false;
    bool finished_ = false;
    std::uint16_t closeCode_ = websocket::closeNormal;
    std::string closeReason_;
};

void WsConnection::post(std::string message, bool binary) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = session_.lock();
    if (!session) return;
    // Never run inline: the caller may hold locks a hook also takes. The
    // session goes along, so that this thread never holds it last and its
    // socket closes on its own strand.
    const net::any_io_executor ex = session->executor();
    net::post(ex, [session = std::move(session), message = std::move(message), binary]() mutable {
        session->enqueue(std::move(message), binary);
    });
}

void WsConnection::close(std::uint16_t code, std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = session_.lock();
    if (!session) return;
    const net::any_io_executor ex = session->executor();
    net::post(ex, [session = std::move(session), code, reason = std::move(reason)]() mutable {
        session->requestClose(code, std::move(reason));
    });
}

void WebSocketService::take(Request&& req, BeastRequest&& raw, TlsStream&& stream) {
    auto it = rules.find(req.path);
    if (it == rules.end()) return;  // accepts() said yes; nothing else reaches here
    const websocket::Rule& rule = it->second;

    void* userData = nullptr;
    bool accepted = false;
    http::status refusal = http::status::forbidden;
    if (!guardedHook("accept", req.path, [&] { accepted = !rule.accept || rule.accept(req, &userData); }))
        refusal = http::status::internal_server_error;

    auto conn = std::make_shared<WsConnection>(std::move(req));
    auto session = std::make_shared<WsSession>(shared_from_this(), rule, conn, std::move(raw), std::move(stream),
                                               impl_.limits);
    if (!accepted) return session->refuse(refusal);
    conn->userData(userData);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.emplace(conn.get(), Live{conn, &rule});
    }
    session->accept();
}

void WebSocketService::closed(const std::shared_ptr<WsConnection>& conn, const std::string& reason) {
    Live live;
    bool burstOver = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(conn.get());
        if (it == live_.end()) return;
        live = std::move(it->second);
        live_.erase(it);
        peak_ = std::max(peak_, live_.size() + 1);
        // Once most of a burst of connections has gone, the memory they
        // held goes back to the system rather than stay in the allocator.
        if (peak_ >= kBurst && live_.size() <= peak_ / 4) {
            burstOver = true;
            peak_ = live_.size();
        }
    }
    runCloseHook(live, reason);
    live = {};
    if (burstOver) giveBackMemory();
}

void WebSocketService::dropAll() {
    std::map<const WsConnection*, Live> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(live_);
    }
    // No closing frame: the sockets go with the I/O context right after this.
    for (auto& [key, live] : all) {
        live.conn->detach();
        runCloseHook(live, "server stopped");
    }
}

void WebSocketService::runCloseHook(const Live& live, const std::string& reason) {
    QLOG_DEBUG << "WebSocket connection on " << qlog::logCut(live.conn->path()) << " closed: " << qlog::logCut(reason);
    guardedHook("close", live.conn->path(), [&] {
        if (live.rule->close) live.rule->close(*live.conn, reason);
    });
}

}  // namespace detail

websocket::Rule& ServerCore::addWebSocket(std::string path) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->fixed()) throw std::logic_error("WebSocket rules cannot change while the server runs");
    if (path.empty() || path.front() != '/') throw std::invalid_argument("WebSocket path must begin with '/': " + path);
    if (!impl_->websockets) {
        auto service = std::make_shared<detail::WebSocketService>(*impl_);
        impl_->websockets = service;
        impl_->upgrade.accepts = [service](const Request& req) { return service->accepts(req); };
        impl_->upgrade.take = [service](Request&& req, detail::BeastRequest&& raw, detail::TlsStream&& stream,
                                        detail::beast::flat_buffer&&) {
            // The client waits for the handshake answer before it sends frames,
            // so nothing buffered past the request belongs to the connection.
            service->take(std::move(req), std::move(raw), std::move(stream));
        };
        impl_->upgrade.dropAll = [service] { service->dropAll(); };
    }
    auto [it, inserted] = impl_->websockets->rules.try_emplace(std::move(path));
    if (!inserted) throw std::invalid_argument("WebSocket path given twice: " + it->first);
    return it->second;
}

}  // namespace web
