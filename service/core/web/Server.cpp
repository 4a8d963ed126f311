// Server core: TLS context, listener, HTTP/1.1 connections over TLS, run/stop.
#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>
#include <sched.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <list>
#include <stdexcept>

#include "service/core/log/Logging.h"
#include "service/core/web/AcceptFailureLog.h"
#include "service/core/web/ExclusiveWake.h"
#include "service/core/web/ServerDetail.h"

namespace web {

using namespace detail;

TlsContextPtr makeTlsContext(std::string_view certPem, std::string_view keyPem) {
    auto tls = std::make_shared<TlsContext>();
    auto& ctx = tls->ctx;
    applyServerSettings(ctx.native_handle());
    if (RAND_bytes(tls->ticketKeys.data(), static_cast<int>(tls->ticketKeys.size())) != 1 ||
        SSL_CTX_set_tlsext_ticket_keys(ctx.native_handle(), tls->ticketKeys.data(),
                                       static_cast<long>(tls->ticketKeys.size())) != 1)
        throw std::runtime_error("Cannot make the TLS session ticket keys");
    tls->certPem = std::string(certPem);
    tls->keyPem = std::string(keyPem);
    boost::system::error_code ec;
    ctx.use_certificate(net::buffer(certPem.data(), certPem.size()), net::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("Cannot load the TLS certificate: " + ec.message());
    ctx.use_private_key(net::buffer(keyPem.data(), keyPem.size()), net::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("Cannot load the TLS private key: " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        throw std::runtime_error("The TLS private key does not belong to the certificate");
    return tls;
}

const x509_st* tlsCertificate(TlsContext& tls) { return SSL_CTX_get0_certificate(tls.ctx.native_handle()); }

void applyServerSettings(SSL_CTX* ctx) {
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                 SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // An idle connection (most open WebSockets) gives its record buffers back.
    // The certificate goes out as it is: no chain is looked up in the
    // trust store for it on every full handshake.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    // Resumption goes by tickets, which need no server-side store: the shared
    // session cache only costs a lock per connection and periodic sweeps.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // One TLS 1.3 ticket per handshake is enough for the client's next
    // connection, which gets a fresh one in turn; each ticket costs both ends.
    SSL_CTX_set_num_tickets(ctx, 1);
}

ThreadTls::ThreadTls(const TlsContext& shared) {
    lib_ = OSSL_LIB_CTX_new();
    if (lib_) ctx_ = SSL_CTX_new_ex(lib_, nullptr, TLS_server_method());
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    bool ok = false;
    if (ctx_) {
        applyServerSettings(ctx_);
        BIO* cb = BIO_new_mem_buf(shared.certPem.data(), static_cast<int>(shared.certPem.size()));
        BIO* kb = BIO_new_mem_buf(shared.keyPem.data(), static_cast<int>(shared.keyPem.size()));
        cert = cb ? X509_new_ex(lib_, nullptr) : nullptr;
        if (cert && !PEM_read_bio_X509(cb, &cert, nullptr, nullptr)) {
            X509_free(cert);
            cert = nullptr;
        }
        key = kb ? PEM_read_bio_PrivateKey_ex(kb, nullptr, nullptr, nullptr, lib_, nullptr) : nullptr;
        ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
             SSL_CTX_check_private_key(ctx_) == 1 &&
             SSL_CTX_set_tlsext_ticket_keys(ctx_, const_cast<unsigned char*>(shared.ticketKeys.data()),
                                            static_cast<long>(shared.ticketKeys.size())) == 1;
        BIO_free(cb);
        BIO_free(kb);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx_);
        OSSL_LIB_CTX_free(lib_);
        throw std::runtime_error("Cannot set up TLS for a server thread");
    }
}

std::shared_ptr<ThreadTls> ThreadTls::sharing(TlsContext& shared) {
    std::shared_ptr<ThreadTls> tls(new ThreadTls());
    tls->ctx_ = shared.ctx.native_handle();
    SSL_CTX_up_ref(tls->ctx_);
    return tls;
}

ThreadTls::~ThreadTls() {
    SSL_CTX_free(ctx_);
    OSSL_LIB_CTX_free(lib_);
}

void tuneAllocatorForServer() {
#ifdef __GLIBC__
    // Room for the I/O threads and some handler threads without contention;
    // a burst of blocked handlers no longer opens an arena each.
    ::mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(2u, detail::usableCores())));
#endif
}

namespace detail {

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 2u;
}

namespace {

Method toMethod(http::verb v) {
    switch (v) {
        case http::verb::get: return Method::Get;
        case http::verb::head: return Method::Head;
        case http::verb::post: return Method::Post;
        case http::verb::put: return Method::Put;
        case http::verb::delete_: return Method::Delete;
        case http::verb::options: return Method::Options;
        case http::verb::patch: return Method::Patch;
        default: return Method::Other;
    }
}

bool headerValueSafe(std::string_view v) {
    return v.find_first_of("\r\n") == std::string_view::npos && v.find('\0') == std::string_view::npos;
}

bool headerNameSafe(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n)
        if (static_cast<unsigned char>(c) <= 0x20 || c == ':' || c == 0x7f) return false;
    return true;
}

}  // namespace

bool fillRequest(const BeastRequest& h, Request& out) {
    out.method = toMethod(h.method());
    out.methodName = std::string(h.method_string());
    out.rawUrl = std::string(h.target());
    out.httpVersion = h.version();
    out.keepAlive = h.keep_alive();
    for (const auto& f : h) out.headers.add(std::string(f.name_string()), std::string(f.value()));
    std::string_view target = h.target();
    if (target.empty() || target.front() != '/') return false;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    auto decoded = percentDecode(rawPath, false, true);
    if (!decoded) return false;
    out.path = std::move(*decoded);
    return true;
}

namespace {

bool isHttpParseError(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class HttpSession;

// Connections that have not yet sent a complete request header (TLS handshake
// included), oldest first. When descriptors run out, the listener closes the
// oldest of them to make room: a client that has sent nothing yet loses least.
class WaitingConnections {
public:
    struct Entry {
        HttpSession* session;  // valid while listed: its destructor unlists it under the shard's mutex
        std::weak_ptr<HttpSession> weak;
        std::uint64_t wait;  // which wait of the session this entry stands for
        std::chrono::steady_clock::time_point since;
    };
    using List = std::list<Entry>;
    struct Taken {
        std::shared_ptr<HttpSession> session;
        std::uint64_t wait;
    };

    // One list per I/O thread: a thread lists and unlists its own
    // connections around every request without meeting the other threads.
    explicit WaitingConnections(std::size_t shards) : shards_(std::max<std::size_t>(shards, 1)) {}

    // Takes up to n of the oldest over all threads; `listed` of each is
    // cleared under its shard's lock.
    std::vector<Taken> takeOldest(std::size_t n);

private:
    friend class HttpSession;
    struct alignas(64) Shard {
        std::mutex mutex;
        List list;
    };
    Shard& shard(std::size_t i) { return shards_[i % shards_.size()]; }
    std::vector<Shard> shards_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // On the I/O thread that accepted it.
    HttpSession(tcp::socket&& socket, IoThread& thread, ServerCore& core, std::shared_ptr<WaitingConnections> waiting)
        : stream_(std::move(socket), thread.tls->get(), thread.tls->bioMethod(), thread.tls),
          executor_(stream_.get_executor()),
          thread_(thread),
          core_(core),
          impl_(core.impl()),
          waiting_(std::move(waiting)) {}

    // A connection settling on `thread` after its first answer, its socket
    // already moved there; counted there as settled by the caller.
    HttpSession(TlsStream&& stream, beast::flat_buffer&& buffer, std::string remote, IoThread& thread,
                ServerCore& core, std::shared_ptr<WaitingConnections> waiting)
        : stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          thread_(thread),
          core_(core),
          impl_(core.impl()),
          waiting_(std::move(waiting)),
          buffer_(std::move(buffer)),
          remote_(std::move(remote)),
          settled_(true),
          settledHere_(true) {}

    ~HttpSession() {
        stopWaiting();
        if (settledHere_) thread_.settled.fetch_sub(1, std::memory_order_relaxed);
    }

    // After the first answer of a connection that stays open: read here, or
    // hand the connection to the thread it settles on.
    void settleAndRead() {
        settled_ = true;
        IoThread& target = settleTarget();
        if (&target == &thread_) {
            thread_.settled.fetch_add(1, std::memory_order_relaxed);
            settledHere_ = true;
            return read();
        }
        target.settled.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<HttpSession> moved;
        try {
            stream_.moveTo(target.ioc);
            moved = std::make_shared<HttpSession>(std::move(stream_), std::move(buffer_), remote_, target, core_,
                                                  waiting_);
        } catch (const std::exception& e) {
            // The connection ends here (its socket closes with what holds it).
            target.settled.fetch_sub(1, std::memory_order_relaxed);
            QLOG_DEBUG << "Connection from " << remote_ << " could not settle: " << e.what();
            return;
        }
        net::post(target.ioc, [moved = std::move(moved)] { moved->read(); });
    }

    // The first thread in order with room below kSettleFill; when every one
    // is full, the one with the fewest (this one on a tie). Only the first
    // settleThreads() threads take kept connections.
    IoThread& settleTarget() {
        const std::size_t threads = settleThreads(impl_.io.size());
        IoThread* fewest = thread_.index < threads ? &thread_ : impl_.io.front().get();
        for (std::size_t i = 0; i < threads; ++i) {
            IoThread* t = impl_.io[i].get();
            const int n = t->settled.load(std::memory_order_relaxed);
            if (n < kSettleFill) return *t;
            if (n < fewest->settled.load(std::memory_order_relaxed)) fewest = t;
        }
        return *fewest;
    }

    void start(const tcp::endpoint& peer) {
        remote_ = peer.address().to_string();
        beginWait();
        net::dispatch(executor_, [self = shared_from_this()] { self->handshake(); });
    }

    // From a listener of any thread, when descriptors run out. The close runs
    // on the connection's strand and only when the connection is still in the
    // wait it was taken in: meanwhile its header may have come, and the
    // connection may be busy with it or taken over as a WebSocket (its stream
    // moved out). The session goes along, so that its last owner, and with it
    // the close of its socket, is on that strand too.
    static void evict(std::shared_ptr<HttpSession> session, std::uint64_t wait) {
        const net::any_io_executor ex = session->executor_;
        net::post(ex, [self = std::move(session), wait] {
            if (!self->waiting_now_ || self->wait_ != wait) return;
            QLOG_DEBUG << "Connection from " << self->remote_ << " closed to free a descriptor";
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().close(ignored);
        });
    }

private:
    friend class WaitingConnections;

    // A wait lasts from the accept (or the end of the previous answer) to a
    // complete request header; each gets a number of its own. Strand only.
    void beginWait() {
        if (waiting_now_) return;
        waiting_now_ = true;
        ++wait_;
        // The entry's node is the session's own, moved between the lists:
        // a wait allocates nothing.
        WaitingConnections::Shard& shard = waiting_->shard(thread_.index);
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (!listed_) {
            auto node = ownNode_.begin();
            *node = {this, weak_from_this(), wait_, std::chrono::steady_clock::now()};
            shard.list.splice(shard.list.end(), ownNode_, node);
            waitingIt_ = node;
            listed_ = true;
            return;
        }
        waitingIt_->wait = wait_;
        waitingIt_->since = std::chrono::steady_clock::now();
        shard.list.splice(shard.list.end(), shard.list, waitingIt_);
    }
    void endWait() {
        waiting_now_ = false;
        stopWaiting();
    }
    // Unlists the session unless takeOldest already did.
    void stopWaiting() {
        WaitingConnections::Shard& shard = waiting_->shard(thread_.index);
        std::lock_guard<std::mutex> lock(shard.mutex);
        unlist(shard);
    }
    // Under the shard's mutex.
    void unlist(WaitingConnections::Shard& shard) {
        if (!listed_) return;
        listed_ = false;
        waitingIt_->weak.reset();
        ownNode_.splice(ownNode_.end(), shard.list, waitingIt_);
    }

    void handshake() {
        beast::get_lowest_layer(stream_).expires_after(impl_.limits.handshakeTimeout);
        stream_.async_handshake(net::ssl::stream_base::server,
                                [self = shared_from_this()](boost::system::error_code ec) {
                                    if (ec) {
                                        self->endWait();
                                        QLOG_DEBUG << "TLS handshake failed: " << ec.message();
                                        return;
                                    }
                                    self->readWhenOpen();
                                });
    }

    // The first request waits while the server holds requests.
    void readWhenOpen() {
        auto resume = [self = shared_from_this()] { net::post(self->executor_, [self] { self->read(); }); };
        if (!impl_.hold(std::move(resume))) read();
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(impl_.limits.headerLimit));
        // The body's size is judged once the middleware has seen the header.
        parser_->body_limit(boost::none);
        beginWait();
        beast::get_lowest_layer(stream_).expires_after(impl_.limits.headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                        std::size_t) {
            self->endWait();
            // Closed to make room after the last bytes came in, but before
            // this ran: the client has seen its connection go and may send
            // the request again, so this one is not acted on.
            if (!ec && !beast::get_lowest_layer(self->stream_).socket().is_open()) ec = net::error::operation_aborted;
            self->onHeader(ec);
        });
    }

    void onHeader(boost::system::error_code ec) {
        if (ec == http::error::end_of_stream) return shutdown();
        if (ec == http::error::header_limit) return refuse(431, false);
        if (isHttpParseError(ec)) return refuse(400, parser_->is_header_done());
        if (ec) {
            // Time-out, reset, truncated TLS: nothing sensible to answer.
            QLOG_DEBUG << "Connection from " << remote_ << " ended: " << ec.message();
            return;
        }

        req_ = Request();
        req_.remoteIpAddress = remote_;
        if (!fillRequest(parser_->get(), req_)) {
            // Answered like other malformed requests, through the after hook only.
            Response res(400);
            res.end();
            finishRefusal(req_, res);
            return write(std::move(res), req_, true, true);
        }

        if (beast::websocket::is_upgrade(parser_->get()) && impl_.upgrade.accepts && impl_.upgrade.take &&
            impl_.upgrade.accepts(req_)) {
            Response res;
            try {
                if (impl_.pipeline) impl_.pipeline->handleUpgrade(req_, res);
            } catch (...) {
                logUncaught(std::current_exception());
                res = Response(500);
                res.end();
            }
            // The middleware refused (a gate checking cookie, Origin or Host) or
            // failed: its answer goes out and the connection is not upgraded.
            if (res.isCompleted()) return write(std::move(res), req_, true, true);
            beast::get_lowest_layer(stream_).expires_never();
            impl_.upgrade.take(std::move(req_), parser_->release(), std::move(stream_), std::move(buffer_));
            return;
        }

        // The gate decides on the header: a refused request's body is never read.
        Response res;
        admission_ = core_.admit(req_, res);
        // A refusal of a request without a body leaves the connection usable.
        if (res.isCompleted()) return parser_->is_done() ? answer(std::move(res)) : answerUnread(std::move(res));
        auto length = parser_->content_length();
        if (length && *length > impl_.limits.bodyLimit) {
            res = Response(413);
            res.end();
            return answerUnread(std::move(res));
        }
        if (parser_->is_done()) return answer(std::move(res));
        parser_->body_limit(impl_.limits.bodyLimit);
        beast::get_lowest_layer(stream_).expires_after(impl_.limits.readTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this(), res = std::move(res)](boost::system::error_code ec,
                                                                           std::size_t) mutable {
                             self->onBody(ec, std::move(res));
                         });
    }

    void onBody(boost::system::error_code ec, Response res) {
        if (ec == http::error::body_limit || isHttpParseError(ec)) {
            res = Response(ec == http::error::body_limit ? 413 : 400);
            res.end();
            return answerUnread(std::move(res));
        }
        if (ec) {
            QLOG_DEBUG << "Connection from " << remote_ << " ended: " << ec.message();
            return;
        }
        answer(std::move(res));
    }

    void answer(Response res) {
        // The request is in: its read limits end here. A handler may take as
        // long as its work does; the answer's write has a limit of its own.
        beast::get_lowest_layer(stream_).expires_never();
        req_.body = std::move(parser_->get().body());
        Handling handling = Handling::Blocking;
        if (impl_.handlers && impl_.answers && !res.isCompleted())
            if (const AsyncHandler* handler = impl_.asyncRoute(req_, handling)) return answerLater(*handler, handling);
        if (core_.complete(req_, res, admission_, impl_.handlers != nullptr)) {
            admission_ = {};
            return write(std::move(res), req_, !req_.keepAlive);
        }
        // A handler that may block runs on the pool, and the answer comes back
        // to this connection's thread. Nothing else touches the session
        // meanwhile (no read is pending).
        pending_ = std::move(res);
        // The session goes back along with the answer: a pool thread never
        // holds it last, so its socket closes on its own strand.
        impl_.handlers->post([self = shared_from_this()]() mutable {
            self->core_.complete(self->req_, self->pending_, self->admission_);
            self->admission_ = {};
            const net::any_io_executor ex = self->executor_;
            net::post(ex, [self = std::move(self)] {
                self->write(std::move(self->pending_), self->req_, !self->req_.keepAlive);
            });
        });
    }

    // An async route: its handler runs on the pool and returns; the answer
    // comes back through the Responder whenever it is ready. Meanwhile the
    // connection is watched, so that the handler can tell a client that has
    // gone (closed or reset its connection) from one that still waits.
    void answerLater(const AsyncHandler& handler, Handling handling) {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto slot = impl_.answers->open(
            [self = shared_from_this()](Response res) {
                const net::any_io_executor ex = self->executor_;
                net::post(ex, [self, res = std::move(res)]() mutable { self->answered(std::move(res)); });
            },
            gone);
        if (!slot) return;  // the server stops: the connection goes with it
        gone_ = std::move(gone);
        watchClient();
        Responder responder(std::move(slot));
        bool again = false;
        if (handling == Handling::Inline) {
            try {
                if (runInline([&] { handler(req_, responder); })) return;
                again = true;
            } catch (...) {
                logUncaught(std::current_exception());
                return responder.answer(Response(500));
            }
        }
        // The handler reads a copy: the connection's own request may be reused
        // for the next one as soon as the answer is out, while the handler still runs.
        auto req = std::make_shared<const Request>(req_);
        impl_.handlers->post([req, &handler, responder = std::move(responder), again] {
            try {
                if (again)
                    runAgain([&] { handler(*req, responder); });
                else
                    handler(*req, responder);
            } catch (...) {
                logUncaught(std::current_exception());
                responder.answer(Response(500));
            }
        });
    }

    // Reads what the client sends while its answer is being made: a reset
    // tells that it has gone; bytes (a pipelined request) are kept for the
    // next read, up to a limit past which the watch ends. The end of its input
    // alone does not: a client may half-close its side and wait for the
    // answer (see inputEnded).
    void watchClient() {
        if (buffer_.size() >= kWatchLimit) return;
        watching_ = true;
        stream_.setEndAsClose(true);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec,
                                                                                 std::size_t n) {
            self->watched(ec, n);
        });
    }

    void watched(boost::system::error_code ec, std::size_t n) {
        watching_ = false;
        if (ec == net::error::eof) return inputEnded();
        stream_.setEndAsClose(false);
        if (!ec) buffer_.commit(n);
        if (ec && ec != net::error::operation_aborted) return clientGone(ec);
        if (pendingAnswer_) return sendPending();
        if (!ec) watchClient();
    }

    // The client's input ended: it has half-closed its side and still reads,
    // or it has closed its socket. A TLS record that a reading client takes
    // silently tells them apart: a closed socket answers it with a reset,
    // which the wait for an error event then sees.
    void inputEnded() {
        boost::system::error_code failed;
        stream_.probe(failed);
        if (failed) return clientGone(failed);
        if (pendingAnswer_) return sendPending();
        watching_ = true;
        beast::get_lowest_layer(stream_).socket().async_wait(
            tcp::socket::wait_error, [self = shared_from_this()](boost::system::error_code ec) {
                self->watching_ = false;
                // With its input ended, only a reset or a broken connection wakes this.
                if (!ec) return self->clientGone(net::error::connection_reset);
                if (self->pendingAnswer_) self->sendPending();
            });
    }

    void clientGone(boost::system::error_code ec) {
        QLOG_DEBUG << "Connection from " << remote_ << " ended while its answer was being made: " << ec.message();
        gone_->store(true);
        pendingAnswer_.reset();
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void sendPending() {
        Response res = std::move(*pendingAnswer_);
        pendingAnswer_.reset();
        sendLater(std::move(res));
    }

    // The Responder's answer, on the connection's strand. A watch under way
    // is cancelled first and hands the answer on when it completes, so that
    // bytes it has read are never lost.
    void answered(Response res) {
        if (watching_) {
            pendingAnswer_ = std::move(res);
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream_).socket().cancel(ignored);
            return;
        }
        sendLater(std::move(res));
    }

    void sendLater(Response res) {
        if (gone_->load() || !beast::get_lowest_layer(stream_).socket().is_open()) return;
        res.end();
        core_.complete(req_, res, admission_);  // the after hook
        admission_ = {};
        write(std::move(res), req_, !req_.keepAlive);
    }

    static constexpr std::size_t kWatchLimit = 64 * 1024;

    // An answer given while the rest of the request is unread: after hook, then
    // the connection closes since the remaining bytes are unknown.
    void answerUnread(Response res) {
        core_.complete(req_, res, admission_);
        admission_ = {};
        write(std::move(res), req_, true, true);
    }

    // A request that cannot be routed: answered with the code, after hook only,
    // and the connection closed since the rest of its bytes are unknown.
    void refuse(int code, bool headerKnown) {
        Request req;
        req.remoteIpAddress = remote_;
        if (headerKnown) {
            if (fillRequest(parser_->get(), req) == false) req.path.clear();
        }
        Response res(code);
        res.end();
        finishRefusal(req, res);
        write(std::move(res), req, true, true);
    }

    void finishRefusal(Request& req, Response& res) {
        if (!impl_.pipeline) return;
        try {
            impl_.pipeline->handleRefusal(req, res);
        } catch (...) {
            // The refusal goes out as it is.
        }
    }

    void write(Response res, const Request& req, bool close, bool linger = false) {
        auto msg = std::make_shared<http::response<http::string_body>>();
        msg->version(req.httpVersion == 10 ? 10 : 11);
        int code = (res.code >= 100 && res.code <= 999) ? res.code : 500;
        msg->result(static_cast<unsigned>(code));
        for (const auto& [name, value] : res.headers) {
            if (!headerNameSafe(name) || !headerValueSafe(value)) {
                QLOG_WARNING << "Dropped a response header with a line break or bad name";
                continue;
            }
            if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
            msg->insert(name, value);
        }
        // Text without a declared type is never sniffed into markup.
        if (!res.body.empty() && !res.headers.has("Content-Type"))
            msg->set(http::field::content_type, "text/plain; charset=utf-8");
        if (equalsIgnoreCase(res.getHeaderValue("Connection"), "close")) close = true;
        if (req.method == Method::Head) {
            msg->content_length(res.body.size());
        } else {
            msg->body() = std::move(res.body);
            msg->prepare_payload();
        }
        msg->keep_alive(!close);
        // An answer before the close_notify leaves with it.
        stream_.setMoreFollows(close && !linger);
        beast::get_lowest_layer(stream_).expires_after(impl_.limits.writeTimeout);
        if (msg->body().size() <= kDirectWriteLimit) return writeDirect(*msg, close, linger);
        http::async_write(stream_, *msg,
                          [self = shared_from_this(), msg, close, linger](boost::system::error_code ec, std::size_t) {
                              if (ec) return;
                              self->written(close, linger);
                          });
    }

    void written(bool close, bool linger) {
        if (linger) return lingerClose();
        if (close) return shutdown();
        if (!settled_) return settleAndRead();
        read();
    }

    // A small answer goes out in one piece at once, most often without
    // waiting for the socket; only what the socket does not take now is
    // written asynchronously.
    void writeDirect(http::response<http::string_body>& msg, bool close, bool linger) {
        auto wire = std::make_shared<std::string>();
        wire->reserve(msg.body().size() + 512);
        http::serializer<false, http::string_body> sr{msg};
        boost::system::error_code ec;
        do {
            sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
                std::size_t n = net::buffer_size(buffers);
                std::size_t old = wire->size();
                wire->resize(old + n);
                net::buffer_copy(net::buffer(wire->data() + old, n), buffers);
                sr.consume(n);
            });
        } while (!ec && !sr.is_done());
        if (ec) return;
        std::size_t done = stream_.writeNow(net::buffer(*wire), ec);
        if (ec) return;
        if (done == wire->size()) return written(close, linger);
        net::async_write(stream_, net::buffer(wire->data() + done, wire->size() - done),
                         [self = shared_from_this(), wire, close, linger](boost::system::error_code ec, std::size_t) {
                             if (ec) return;
                             self->written(close, linger);
                         });
    }

    static constexpr std::size_t kDirectWriteLimit = 16 * 1024;

    // After a refusal the client may still be sending the rest of its request;
    // closing at once would reset the connection and could destroy the answer
    // before the client reads it. Send FIN, then discard input for a short while.
    void lingerClose() {
        auto& sock = beast::get_lowest_layer(stream_);
        boost::system::error_code ignored;
        sock.socket().shutdown(tcp::socket::shutdown_send, ignored);
        sock.expires_after(std::min<std::chrono::milliseconds>(impl_.limits.readTimeout, std::chrono::seconds(2)));
        drain(0);
    }

    void drain(std::size_t total) {
        auto scratch = std::make_shared<std::array<char, 16384>>();
        stream_.socket().async_read_some(
            net::buffer(*scratch), [self = shared_from_this(), scratch, total](boost::system::error_code ec, std::size_t n) {
                if (ec || total + n > (4u << 20)) {
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(self->stream_).socket().close(ignored);
                    return;
                }
                self->drain(total + n);
            });
    }

    // Sends our close_notify and closes, without waiting for the client's:
    // the answer is complete, and waiting costs a wake-up per connection.
    void shutdown() {
        SSL_set_shutdown(stream_.native_handle(), SSL_get_shutdown(stream_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
        if (stream_.tryShutdown()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        beast::get_lowest_layer(stream_).expires_after(impl_.limits.handshakeTimeout);
        stream_.async_shutdown([self = shared_from_this()](boost::system::error_code) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().close(ignored);
        });
    }

    TlsStream stream_;  // moved out when the connection becomes a WebSocket
    const net::any_io_executor executor_;  // the connection's strand; fixed, so any thread may post to it
    IoThread& thread_;
    ServerCore& core_;
    ServerCore::Impl& impl_;
    std::shared_ptr<WaitingConnections> waiting_;
    WaitingConnections::List ownNode_{1};  // the entry's node while not listed
    WaitingConnections::List::iterator waitingIt_;
    bool listed_ = false;  // under the shard's mutex
    bool waiting_now_ = false;  // strand only: a wait is under way
    std::uint64_t wait_ = 0;    // strand only: number of the current or last wait
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request req_;
    ServerCore::Admission admission_;
    Response pending_;  // the answer while a pool thread makes it
    // An async answer: whether the client went meanwhile (shared with the
    // Responder), a watch read under way, and an answer waiting for it to end.
    std::shared_ptr<std::atomic<bool>> gone_;
    bool watching_ = false;
    std::optional<Response> pendingAnswer_;
    std::string remote_;
    bool settled_ = false;      // strand only: past its first answer
    bool settledHere_ = false;  // counted in thread_.settled
};

std::vector<WaitingConnections::Taken> WaitingConnections::takeOldest(std::size_t n) {
    std::vector<Taken> out;
    // Every shard at once, in order (a session takes one lock only), so
    // that the oldest over all threads go first.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(shards_.size());
    for (auto& s : shards_) locks.emplace_back(s.mutex);
    while (out.size() < n) {
        Shard* oldest = nullptr;
        for (auto& s : shards_)
            if (!s.list.empty() && (!oldest || s.list.front().since < oldest->list.front().since)) oldest = &s;
        if (!oldest) break;
        Entry& e = oldest->list.front();
        const std::uint64_t wait = e.wait;
        // A session already going is only unlisted; its destructor waits for this lock.
        std::shared_ptr<HttpSession> session = e.weak.lock();
        e.session->unlist(*oldest);
        if (session) out.push_back({std::move(session), wait});
    }
    return out;
}

// How long an I/O thread that has just handled work keeps looking for more
// before it sleeps, while kept connections are settled on it. The next
// request of a kept connection mostly comes within a round trip of the
// answer; found while looking, it costs no wake-up of the thread (the most of
// a round trip's time at one connection). Connections that close after their
// answer bring nothing more to look for. A thread without work for this long
// sleeps as before: an idle server uses no CPU.
constexpr auto kIoSpin = std::chrono::microseconds(150);

// Runs handlers as they come; after each run of them, with connections
// settled here, looks (without waiting, yielding the CPU to other threads
// between looks) for more until kIoSpin has gone by without any, then waits.
void runIoThread(IoThread& thread) {
    using clock = std::chrono::steady_clock;
    net::io_context& ioc = thread.ioc;
    while (ioc.run_one() > 0) {
        if (thread.settled.load(std::memory_order_relaxed) == 0) continue;
        auto until = clock::now() + kIoSpin;
        for (;;) {
            if (ioc.poll() > 0) {
                until = clock::now() + kIoSpin;
                continue;
            }
            if (ioc.stopped() || clock::now() >= until) break;
            ::sched_yield();
        }
    }
}

void runLoop(net::io_context& ioc, const char* what, IoThread* spinning = nullptr) {
    for (;;) {
        try {
            if (spinning)
                runIoThread(*spinning);
            else
                ioc.run();
            return;
        } catch (const std::exception& e) {
            QLOG_ERROR << "Exception on a server " << what << " thread: " << qlog::logCut(e.what());
        } catch (...) {
            QLOG_ERROR << "Unknown exception on a server " << what << " thread";
        }
    }
}

class Listener;

// Takes new connections on one I/O thread, from a descriptor of its own for
// the shared listening socket. A thread only accepts while it waits for work,
// so a new connection goes to a thread that is free, and no handshake waits
// behind another thread's signatures while a thread idles; the connection
// starts where it was accepted, without a hand-over that wakes a second thread.
class ThreadAcceptor : public std::enable_shared_from_this<ThreadAcceptor> {
public:
    ThreadAcceptor(IoThread& thread, ServerCore& core, std::shared_ptr<WaitingConnections> waiting,
                   std::shared_ptr<Listener> listener)
        : thread_(thread), acceptor_(thread.ioc), core_(core), waiting_(std::move(waiting)),
          listener_(std::move(listener)) {}

    // Throws when the descriptor cannot be copied or registered.
    void open(tcp::acceptor& shared) {
        const int fd = ::fcntl(shared.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
        boost::system::error_code ec;
        acceptor_.assign(shared.local_endpoint().protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            throw boost::system::system_error(ec);
        }
        acceptor_.non_blocking(true, ec);
    }

    void accept();

    // Once the thread has stopped, and before the accepting thread's context
    // goes: the listener, with its timer on that context, is let go here, not
    // with the last accept still pending on this thread's context.
    void close() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        listener_.reset();
    }

private:
    void take(tcp::socket socket) {
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        IoThread& thread = thread_;
        std::shared_ptr<HttpSession> session;
        try {
            // The other threads' TLS contexts are made with their first
            // connection, which keeps them off the start-up.
            if (!thread.tls) thread.tls = std::make_shared<ThreadTls>(*core_.impl().tls);
            session = std::make_shared<HttpSession>(std::move(socket), thread, core_, waiting_);
        } catch (const std::exception& e) {
            // That connection is lost (its socket closes with it); the others go on.
            QLOG_ERROR << "Cannot take a connection: " << qlog::logCut(e.what());
            return;
        }
        try {
            session->start(peer_);
        } catch (const std::exception& e) {
            // The session counts itself off as it goes.
            QLOG_ERROR << "Cannot take a connection: " << qlog::logCut(e.what());
        }
    }

    IoThread& thread_;
    tcp::acceptor acceptor_;
    tcp::endpoint peer_;  // of the connection being accepted
    ServerCore& core_;
    std::shared_ptr<WaitingConnections> waiting_;
    std::shared_ptr<Listener> listener_;
    bool failed_ = false;  // this thread's last accept failed
    bool exclusive_ = false;  // wakes alone for a new connection
};

// The listening socket, on the accepting thread, which binds it and answers
// for the threads' accepts when they fail: out of descriptors and the like,
// connections that have not sent a request header yet make room, oldest
// first, and the threads that failed try again after a pause instead of
// spinning. Logged once per run of failures.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& acceptCtx, std::shared_ptr<WaitingConnections> waiting)
        : ctx_(acceptCtx), acceptor_(acceptCtx), retry_(acceptCtx), waiting_(std::move(waiting)) {}

    tcp::acceptor& acceptor() { return acceptor_; }

    // Once the I/O threads have descriptors of their own for the socket,
    // which keep it open: the accepting thread, which takes no connection
    // from it, lets its own go, so a new connection does not wake it too.
    // Released first: a plain close would leave the socket in this thread's
    // epoll set while the other descriptors keep it open.
    void unwatch() {
        boost::system::error_code ec;
        const int fd = acceptor_.release(ec);
        if (!ec) ::close(fd);
    }

    // From an I/O thread whose accept failed: it accepts again when told.
    void failed(boost::system::error_code ec, std::shared_ptr<ThreadAcceptor> paused) {
        net::post(ctx_, [self = shared_from_this(), ec, paused = std::move(paused)]() mutable {
            if (self->closed_) return;
            if (!self->starved_) {
                self->starved_ = true;
                for (const auto& line : self->failures_.failed(AcceptFailureLog::Clock::now(), ec.message()))
                    QLOG_WARNING << line;
            }
            self->paused_.push_back(std::move(paused));
            if (self->retrying_) return;
            self->retrying_ = true;
            auto evicted = self->waiting_->takeOldest(kEvictBatch);
            for (auto& taken : evicted) HttpSession::evict(std::move(taken.session), taken.wait);
            self->retry_.expires_after(evicted.empty() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(5));
            self->retry_.async_wait([self](boost::system::error_code e) {
                self->retrying_ = false;
                if (e || self->closed_) return;
                for (auto& a : std::exchange(self->paused_, {})) a->accept();
            });
        });
    }

    // From an I/O thread that accepted after a failure.
    void recovered() {
        net::post(ctx_, [self = shared_from_this()] {
            if (!self->starved_) return;
            self->starved_ = false;
            if (auto line = self->failures_.recovered(AcceptFailureLog::Clock::now())) QLOG_WARNING << *line;
        });
    }

    // On the accepting thread, or once it has stopped.
    void close() {
        closed_ = true;
        paused_.clear();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
    }

private:
    static constexpr std::size_t kEvictBatch = 32;

    net::io_context& ctx_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<WaitingConnections> waiting_;
    // Accepting thread only:
    std::vector<std::shared_ptr<ThreadAcceptor>> paused_;
    bool retrying_ = false;
    bool starved_ = false;
    bool closed_ = false;
    AcceptFailureLog failures_;
};

// Posted to the acceptor's thread from elsewhere: it may run there only.
void ThreadAcceptor::accept() {
    if (thread_.ioc.get_executor().running_in_this_thread()) {
        acceptor_.async_accept(peer_, [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
            if (ec) {
                self->failed_ = true;
                return self->listener_->failed(ec, self);
            }
            if (self->failed_) {
                self->failed_ = false;
                self->listener_->recovered();
            }
            // After the work that was already due here (the next steps of
            // this thread's other connections, which then go on at once
            // instead of after the new one's signature); the next accept
            // only after the new handshake's first step.
            net::post(self->thread_.ioc, [self, socket = std::move(socket)]() mutable {
                self->take(std::move(socket));
                // Once it has taken a connection, a new connection wakes one
                // waiting thread, not all that wait: the others would only find
                // nothing to accept, and fight over the socket's lock doing so.
                // Threads that do not accept yet (during a held start) keep the
                // plain registration, and the first connection, often the
                // start's only one, does not wait for the lookup.
                if (!self->exclusive_) {
                    self->exclusive_ = true;
                    if (!wakeOneWaiterOnly(self->acceptor_.native_handle()))
                        QLOG_DEBUG << "Every waiting I/O thread wakes for a new connection";
                }
                self->accept();
            });
        });
        return;
    }
    net::post(thread_.ioc, [self = shared_from_this()] { self->accept(); });
}

}  // namespace
}  // namespace detail

ServerCore::ServerCore() : impl_(std::make_unique<Impl>()) {}

ServerCore::~ServerCore() {
    stop();
    std::thread t;
    {
        std::unique_lock<std::mutex> lock(impl_->mutex);
        t = std::move(impl_->asyncThread);
    }
    if (t.joinable()) t.join();
    // run() on a thread of the caller's own must leave before the core goes.
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return !impl_->running(); });
}

void ServerCore::setPipeline(MiddlewarePipeline* pipeline) { impl_->pipeline = pipeline; }
void ServerCore::setBindAddress(std::string address) { impl_->bindAddress = std::move(address); }
void ServerCore::setPort(std::uint16_t port) { impl_->port = port; }
void ServerCore::setPortSearch(std::uint16_t last, std::uint16_t wrapFrom) {
    impl_->portSearchLast = last;
    impl_->portSearchWrap = wrapFrom;
}
void ServerCore::setTls(TlsContextPtr tls) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->running() && impl_->tls) throw std::logic_error("the TLS context cannot change while the server runs");
    impl_->tls = std::move(tls);
    impl_->cv.notify_all();
}
void ServerCore::setConcurrency(unsigned n) { impl_->concurrency = n; }
void ServerCore::setLimits(const ServerLimits& limits) { impl_->limits = limits; }
void ServerCore::setStaticDir(std::filesystem::path dir) { impl_->staticDir = std::move(dir); }

std::uint16_t ServerCore::port() const {
    std::uint16_t bound = impl_->boundPort.load();
    return bound ? bound : impl_->port;
}

void ServerCore::holdRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->running()) throw std::logic_error("the server is already running");
    impl_->holding.store(true, std::memory_order_relaxed);
}

void ServerCore::openRequests() {
    std::vector<std::function<void()>> resume;
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->holding.store(false, std::memory_order_release);
        resume.swap(impl_->held);
        announce = impl_->state == Impl::State::Running && impl_->announce();
    }
    if (announce) impl_->logRunning();
    for (auto& r : resume) r();
}

bool ServerCore::Impl::announce() {
    if (announced || holding.load(std::memory_order_relaxed)) return false;
    announced = true;
    return true;
}

void ServerCore::Impl::logRunning() const {
    QLOG_INFO << "Server is running at https://" << bindAddress << ":" << boundPort.load() << " using "
              << ioThreads() + 1 << " threads and up to " << handlerThreads() << " for handlers";
}

namespace {

using detail::IoThread;
using detail::Listener;
using detail::ThreadAcceptor;
using detail::WaitingConnections;
using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

// What one run holds on the stack of run(), in the order its end lets go of it.
struct RunParts {
    std::unique_ptr<net::io_context> acceptCtx;  // run() accepts on it until stop
    std::shared_ptr<WaitingConnections> waiting;
    std::shared_ptr<Listener> listener;
    std::vector<WorkGuard> work;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<ThreadAcceptor>> acceptors;
};

// Idle to starting; throws when the core runs, or has no TLS context and
// holds no requests (with requests held the context may come while it listens).
void claimStart(ServerCore::Impl& I) {
    std::lock_guard<std::mutex> lock(I.mutex);
    if (I.running()) throw std::logic_error("the server is already running");
    if (!I.tls && !I.holding.load(std::memory_order_relaxed)) {
        I.state = ServerCore::Impl::State::Failed;
        I.cv.notify_all();
        throw std::logic_error("no TLS context set");
    }
    I.state = ServerCore::Impl::State::Starting;
}

// The static folder, the I/O threads, the handler pool and the answer book,
// fixed until the run ends.
void makeWorkers(ServerCore::Impl& I) {
    std::error_code fec;
    std::filesystem::path root = std::filesystem::canonical(std::filesystem::absolute(I.staticDir, fec), fec);
    I.staticRoot = fec ? std::filesystem::path() : root;
    std::vector<std::unique_ptr<IoThread>> io;
    for (unsigned i = 0; i < I.ioThreads(); ++i) {
        io.push_back(std::make_unique<IoThread>());
        io.back()->index = i;
    }
    {
        std::lock_guard<std::mutex> lock(I.mutex);
        I.io = std::move(io);
        I.handlers = std::make_unique<detail::HandlerPool>(I.handlerThreads(), std::chrono::seconds(30));
        I.answers = std::make_shared<AnswerBook>();
    }
    I.staticCache.clear();
}

// The ports to try, in order: the port, then the search's.
std::vector<std::uint16_t> portsToTry(const ServerCore::Impl& I) {
    std::vector<std::uint16_t> ports{I.port};
    if (I.portSearchLast > I.port || I.portSearchWrap) {
        for (unsigned p = I.port + 1u; p <= I.portSearchLast; ++p) ports.push_back(static_cast<std::uint16_t>(p));
        if (I.portSearchWrap)
            for (unsigned p = I.portSearchWrap; p < I.port; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    }
    return ports;
}

// Listens on the first port of the search that no other socket holds;
// throws the last port's error.
void listen(const ServerCore::Impl& I, tcp::acceptor& a) {
    const auto address = net::ip::make_address(I.bindAddress);
    const std::vector<std::uint16_t> ports = portsToTry(I);
    for (std::size_t i = 0;; ++i) {
        tcp::endpoint ep(address, ports[i]);
        a.open(ep.protocol());
        // A port whose last connections are in TIME_WAIT is free to listen on.
        a.set_option(net::socket_base::reuse_address(true));
        boost::system::error_code ec;
        a.bind(ep, ec);
        if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) return;
        a.close();
        // Another socket holds it (listening, or bound without the reuse
        // option): the next one, while the search has one.
        if (ec != net::error::address_in_use || i + 1 == ports.size()) throw boost::system::system_error(ec);
    }
}

// A start that could not listen: back to no run, with the reason.
[[noreturn]] void failStart(ServerCore::Impl& I, RunParts& run, const boost::system::system_error& e) {
    run.listener.reset();
    run.acceptCtx.reset();
    std::lock_guard<std::mutex> lock(I.mutex);
    I.io.clear();
    I.handlers.reset();
    I.answers.reset();
    I.state = ServerCore::Impl::State::Failed;
    I.stopRequested = false;
    I.cv.notify_all();
    throw std::runtime_error("Cannot listen on " + I.bindAddress + ":" + std::to_string(I.port) + ": " +
                             e.code().message());
}

// Starting to running, once the socket listens; a stop asked for meanwhile
// takes effect now. Logs "Server is running" unless requests are held.
void markRunning(ServerCore::Impl& I, RunParts& run) {
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(I.mutex);
        I.acceptCtx = run.acceptCtx.get();
        I.boundPort = run.listener->acceptor().local_endpoint().port();
        I.state = ServerCore::Impl::State::Running;
        if (I.stopRequested) {
            for (auto& t : I.io) t->ioc.stop();
            run.acceptCtx->stop();
        }
        announce = I.announce();
        I.cv.notify_all();
    }
    if (announce) I.logRunning();
}

void startIoThreads(ServerCore::Impl& I, RunParts& run) {
    run.threads.reserve(I.io.size());
    for (auto& t : I.io) {
        run.work.push_back(net::make_work_guard(t->ioc));
        run.threads.emplace_back([&thread = *t] { detail::runLoop(thread.ioc, "I/O", &thread); });
    }
}

// Once there is a TLS context (connections wait in the backlog until then),
// each I/O thread accepts from a descriptor of its own; none when the run
// was stopped first.
void startAccepting(ServerCore& core, ServerCore::Impl& I, RunParts& run) {
    {
        std::unique_lock<std::mutex> lock(I.mutex);
        I.cv.wait(lock, [&] { return I.tls || I.stopRequested; });
        if (!I.tls) return;
        I.io.front()->tls = ThreadTls::sharing(*I.tls);
    }
    for (auto& t : I.io) {
        auto a = std::make_shared<ThreadAcceptor>(*t, core, run.waiting, run.listener);
        try {
            a->open(run.listener->acceptor());
        } catch (const std::exception& e) {
            // That thread takes no new connections; the others do.
            QLOG_ERROR << "An I/O thread cannot accept: " << qlog::logCut(e.what());
            continue;
        }
        run.acceptors.push_back(a);
        // The first thread serves from the start, with the process's own
        // context. The others, whose contexts are made with their first
        // connection, take connections once requests are open: no
        // connection made during the start-up waits for such a context.
        if (t == I.io.front() || !I.hold([a] { a->accept(); })) a->accept();
    }
    if (!run.acceptors.empty()) run.listener->unwatch();
}

// The I/O threads leave as soon as their current handler returns, the
// listener closes, and what still runs of the requests ends; the connections
// still open are dropped with the contexts in releaseRun().
void stopServing(ServerCore::Impl& I, RunParts& run) {
    run.work.clear();
    for (auto& t : I.io) t->ioc.stop();
    for (auto& t : run.threads) t.join();
    for (auto& a : run.acceptors) a->close();
    run.acceptors.clear();
    // Connections still waiting for the opening end with the run.
    std::vector<std::function<void()>> unopened;
    {
        std::lock_guard<std::mutex> lock(I.mutex);
        I.holding.store(false, std::memory_order_relaxed);
        I.announced = false;
        unopened.swap(I.held);
    }
    unopened.clear();
    run.listener->close();
    // Handlers in progress end; those not started are dropped with their connections.
    I.handlers->stop();
    // Answers still owed go nowhere: their connections end with the contexts below.
    I.answers->close();
    // Upgraded connections live outside the sessions above; they end here,
    // while their I/O context still exists.
    if (I.upgrade.dropAll) {
        try {
            I.upgrade.dropAll();
        } catch (const std::exception& e) {
            QLOG_ERROR << "Exception while dropping upgraded connections: " << qlog::logCut(e.what());
        }
    }
}

// Lets go of the run's parts, the listener and what the accepting context
// still holds for the I/O threads before the I/O contexts, and goes back to
// idle.
void releaseRun(ServerCore::Impl& I, RunParts& run) {
    run.listener.reset();
    {
        std::lock_guard<std::mutex> lock(I.mutex);
        I.acceptCtx = nullptr;
    }
    run.acceptCtx.reset();
    std::vector<std::unique_ptr<IoThread>> ending;
    {
        std::lock_guard<std::mutex> lock(I.mutex);
        ending.swap(I.io);
    }
    ending.clear();
    I.handlers.reset();
    I.answers.reset();
    I.staticCache.clear();
    QLOG_INFO << "Server on port " << I.boundPort.load() << " stopped";
    std::lock_guard<std::mutex> lock(I.mutex);
    I.state = ServerCore::Impl::State::Idle;
    I.stopRequested = false;
    I.boundPort = 0;
    I.cv.notify_all();
}

}  // namespace

void ServerCore::run() {
    Impl& I = *impl_;
    claimStart(I);
    makeWorkers(I);
    RunParts run;
    run.acceptCtx = std::make_unique<net::io_context>(1);
    run.waiting = std::make_shared<WaitingConnections>(I.io.size());
    run.listener = std::make_shared<Listener>(*run.acceptCtx, run.waiting);
    try {
        listen(I, run.listener->acceptor());
    } catch (const boost::system::system_error& e) {
        failStart(I, run, e);
    }
    markRunning(I, run);
    startIoThreads(I, run);
    startAccepting(*this, I, run);
    {
        auto waitForStop = net::make_work_guard(*run.acceptCtx);
        detail::runLoop(*run.acceptCtx, "accepting");
    }
    stopServing(I, run);
    releaseRun(I, run);
}

std::future<void> ServerCore::runAsync() {
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->running() || impl_->state == Impl::State::Pending)
            throw std::logic_error("the server is already running");
        old = std::move(impl_->asyncThread);
    }
    if (old.joinable()) old.join();
    auto promise = std::make_shared<std::promise<void>>();
    auto fut = promise->get_future();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->state = Impl::State::Pending;
    impl_->asyncThread = std::thread([this, promise] {
        try {
            run();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return fut;
}

void ServerCore::stop() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopRequested = true;
    impl_->cv.notify_all();
    if (impl_->acceptCtx) impl_->acceptCtx->stop();
    for (auto& t : impl_->io) t->ioc.stop();
}

bool ServerCore::waitForServerStart(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->cv.wait_for(lock, timeout, [&] {
        return impl_->state == Impl::State::Running || impl_->state == Impl::State::Failed;
    });
    return impl_->state == Impl::State::Running;
}

}  // namespace web
