#pragma once
// A TLS connection whose OpenSSL object writes the TCP socket itself and reads
// what the socket's reads brought in. Asio's TLS stream keeps two zeroed
// 17 KiB buffers and a BIO pair per connection and copies every record
// through them; here records go straight from OpenSSL to the socket, and in
// through a small buffer held only while a read is due, OpenSSL's own
// buffers being given back while a connection is idle
// (SSL_MODE_RELEASE_BUFFERS on the context). An operation tries first; when
// OpenSSL asks for more input, the socket is read as Asio reads it: at once
// unless its last read found it empty, then when it becomes ready. A read
// that follows an answer thus costs neither a failed read nor a re-arm of
// the socket's readiness watch.
//
// All operations of a connection, its close included, run on its one I/O
// thread. A read and a write may be pending at once (a WebSocket does that). Include only from .cpp
// files of this folder: it pulls in Asio and Beast.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "service/core/web/WebPch.h"

namespace web::detail {

class TlsSocket {
    struct State;

public:
    using executor_type = boost::asio::any_io_executor;
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;
    using clock = std::chrono::steady_clock;

    // OpenSSL's method table of the connections' socket BIO. Made by the
    // owner of the TLS context the connections use (ThreadTls) and freed with
    // it; read-only in between.
    class BioMethod {
    public:
        BioMethod() {
            m_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "connection socket");
            if (!m_) throw std::bad_alloc();
            BIO_meth_set_write(m_, &TlsSocket::bioWrite);
            BIO_meth_set_read(m_, &TlsSocket::bioRead);
            BIO_meth_set_ctrl(m_, &TlsSocket::bioCtrl);
        }
        ~BioMethod() { BIO_meth_free(m_); }
        BioMethod(const BioMethod&) = delete;
        BioMethod& operator=(const BioMethod&) = delete;
        const BIO_METHOD* get() const { return m_; }

    private:
        BIO_METHOD* m_ = nullptr;
    };

    // `owner` keeps what `ctx` and `method` belong to alive as long as the connection.
    TlsSocket(tcp::socket&& socket, SSL_CTX* ctx, const BIO_METHOD* method, std::shared_ptr<const void> owner = {})
        : s_(std::make_shared<State>(std::move(socket))) {
        s_->owner = std::move(owner);
        s_->ssl = SSL_new(ctx);
        if (!s_->ssl) throw std::bad_alloc();
        error_code ec;
        s_->sock.non_blocking(true, ec);
        BIO* bio = BIO_new(method);
        if (!bio) throw std::bad_alloc();
        BIO_set_data(bio, s_.get());
        BIO_set_init(bio, 1);
        SSL_set_bio(s_->ssl, bio, bio);
        SSL_set_mode(s_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A record is read with one system call instead of two (header, then body).
        SSL_set_read_ahead(s_->ssl, 1);
        SSL_set_accept_state(s_->ssl);
    }
    TlsSocket(TlsSocket&&) noexcept = default;
    TlsSocket& operator=(TlsSocket&&) noexcept = default;

    executor_type get_executor() noexcept { return s_->sock.get_executor(); }
    tcp::socket& socket() { return s_->sock; }
    SSL* native_handle() { return s_->ssl; }

    void close() {
        error_code ignored;
        s_->deadline = clock::time_point::max();
        s_->sock.close(ignored);
    }

    // The connection closes when it is still open after `d`, whatever is
    // pending then. The timer is moved only when the deadline comes earlier
    // than it is set for, so a deadline renewed per request costs no system call.
    template <class Rep, class Period>
    void expires_after(std::chrono::duration<Rep, Period> d) {
        auto when = clock::now() + std::chrono::duration_cast<clock::duration>(d);
        s_->deadline = when;
        if (s_->timerArmed && s_->timer.expiry() <= when) return;
        arm(s_, when);
    }
    void expires_never() { s_->deadline = clock::time_point::max(); }

    // Marks what is written next as followed at once by more output (an
    // answer after which the connection closes): the kernel keeps it back
    // until the next write without the mark, so both leave in one segment and
    // the peer wakes once. Cleared by the next close_notify or by passing false.
    void setMoreFollows(bool more) { s_->moreFollows = more; }

    // Moves the connection to another I/O context, between operations (none
    // pending): the socket is registered there, the OpenSSL object goes along
    // with its session, and a deadline set before is dropped. Called on the
    // thread of the context it leaves; from then on only `ioc`'s thread uses it.
    void moveTo(boost::asio::io_context& ioc) {
        error_code ec;
        const auto protocol = s_->sock.local_endpoint(ec).protocol();
        if (ec) throw boost::system::system_error(ec);
        auto moved = std::make_shared<State>(tcp::socket(ioc));
        int fd = s_->sock.release(ec);
        if (ec) throw boost::system::system_error(ec);
        moved->sock.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            throw boost::system::system_error(ec);
        }
        moved->sock.non_blocking(true, ec);
        moved->owner = s_->owner;
        moved->ssl = s_->ssl;
        s_->ssl = nullptr;
        moved->in = std::move(s_->in);
        moved->inCap = s_->inCap;
        moved->inPos = s_->inPos;
        moved->inEnd = s_->inEnd;
        moved->inLarge = s_->inLarge;
        moved->inEof = s_->inEof;
        BIO_set_data(SSL_get_rbio(moved->ssl), moved.get());
        s_ = std::move(moved);  // the old state's timer goes with it
    }

    // Sends our close_notify without waiting for the peer's, if the socket
    // takes it now; false when it has to wait (then use async_shutdown).
    bool tryShutdown() {
        s_->moreFollows = false;
        ERR_clear_error();
        if (SSL_shutdown(s_->ssl) >= 0) return true;
        ERR_clear_error();
        return false;
    }

    // With `on`, the peer's end without a close_notify reads as its close
    // (eof) instead of a cut, and the connection stays usable for writing:
    // a peer may half-close its side and still read (OpenSSL otherwise ends
    // the connection with an alert). Off, the two are told apart.
    void setEndAsClose(bool on) {
        if (on)
            SSL_set_options(s_->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
        else
            SSL_clear_options(s_->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }

    // TLS 1.3 only: sends a KeyUpdate (none asked of the peer) now, when the
    // socket takes it at once. A peer that still reads takes it silently; one
    // whose socket is closed answers the bytes with a reset. False when
    // nothing was sent; `ec` holds the error of a write that failed (the peer
    // has gone). A KeyUpdate the socket did not take goes with the next write.
    bool probe(error_code& ec) {
        ec = {};
        if (SSL_version(s_->ssl) != TLS1_3_VERSION) return false;
        ERR_clear_error();
        if (SSL_key_update(s_->ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
            ERR_clear_error();
            return false;
        }
        s_->moreFollows = false;
        int ret = SSL_do_handshake(s_->ssl);
        if (ret == 1) return true;
        int err = SSL_get_error(s_->ssl, ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return false;
        }
        ec = errorOf(*s_, ret);
        return false;
    }

    // Sends our close_notify without waiting for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<void(error_code)>(Shutdown{}, std::forward<Token>(token));
    }
    // Sends our close_notify and FIN, then waits for the peer's FIN.
    template <class Token>
    auto async_teardown(Token&& token) {
        return start<void(error_code)>(CloseExchange{}, std::forward<Token>(token));
    }

    // Writes as much of `data` as the socket takes now, without waiting:
    // the bytes written (all of them, as a rule). Whatever is left goes with
    // async_write_some, starting at the first byte not written.
    std::size_t writeNow(boost::asio::const_buffer data, error_code& ec) {
        ec = {};
        std::size_t total = 0;
        while (total < data.size()) {
            std::size_t n = 0;
            ERR_clear_error();
            int ret = SSL_write_ex(s_->ssl, static_cast<const char*>(data.data()) + total, data.size() - total, &n);
            if (ret > 0) {
                total += n;
                continue;
            }
            int err = SSL_get_error(s_->ssl, ret);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return total;
            }
            ec = errorOf(*s_, ret);
            return total;
        }
        return total;
    }

    // Blocking write, for a connection taken over by code without a handler.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        boost::asio::const_buffer c;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            c = *it;
            if (c.size()) break;
        }
        ec = {};
        if (!c.size()) return 0;
        for (;;) {
            std::size_t n = 0;
            ERR_clear_error();
            int ret = SSL_write_ex(s_->ssl, c.data(), c.size(), &n);
            if (ret > 0) return n;
            int err = SSL_get_error(s_->ssl, ret);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                ec = errorOf(*s_, ret);
                return 0;
            }
            if (err == SSL_ERROR_WANT_WRITE) {
                s_->sock.wait(tcp::socket::wait_write, ec);
                if (ec) return 0;
                continue;
            }
            for (;;) {
                s_->sock.wait(tcp::socket::wait_read, ec);
                if (ec) return 0;
                if (receiveNow(*s_) >= 0) break;
                if (!retryable(errno)) {
                    ec = error_code(errno, boost::asio::error::get_system_category());
                    return 0;
                }
            }
        }
    }
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        return start<void(error_code)>(Handshake{}, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        boost::asio::mutable_buffer b;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer c = *it;
            if (c.size()) {
                b = c;
                break;
            }
        }
        return start<void(error_code, std::size_t)>(Read{b}, std::forward<Token>(token));
    }

    // Several small buffers (a header and its body, a frame header and its
    // payload) go out as one record, copied together.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        Write w;
        std::size_t total = 0, count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer c = *it;
            if (!c.size()) continue;
            if (count++ == 0) w.data = c;
            total += c.size();
        }
        if (count > 1 && w.data.size() < kCoalesceLimit) {
            total = std::min(total, kCoalesceLimit);
            w.copy = std::make_unique<char[]>(total);
            std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(w.copy.get(), total), buffers);
            w.data = boost::asio::const_buffer(w.copy.get(), n);
        }
        return start<void(error_code, std::size_t)>(std::move(w), std::forward<Token>(token));
    }

private:
    static constexpr std::size_t kCoalesceLimit = 16384;
    // Input buffer sizes: small while reads bring requests; large (a whole
    // record) after a read that filled the small one.
    static constexpr std::size_t kInSmall = 1024;
    static constexpr std::size_t kInLarge = 16384 + 512;

    // The socket as OpenSSL's transport. The descriptor is looked up at each
    // call, never kept: once the socket has been closed (a time-out, room made
    // for a new connection), its number may already belong to another
    // connection, and a late read, write or close_notify of this one must fail
    // rather than reach that one. Writes go with MSG_NOSIGNAL: a peer gone away
    // is an error to report, not a SIGPIPE for the whole process.
    static State* stateOf(BIO* b) { return static_cast<State*>(BIO_get_data(b)); }
    static bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

    // What the socket's reads brought in; when that is all read, a retry
    // (OpenSSL asks for more, and the operation reads the socket).
    static int bioRead(BIO* b, char* out, int len) {
        BIO_clear_retry_flags(b);
        State* st = stateOf(b);
        if (!st || !st->sock.is_open()) {
            errno = EBADF;
            return -1;
        }
        if (!out || len <= 0) return 0;
        if (st->inPos < st->inEnd) {
            const std::size_t n = std::min(static_cast<std::size_t>(len), st->inEnd - st->inPos);
            std::memcpy(out, st->in.get() + st->inPos, n);
            st->inPos += n;
            if (st->inPos == st->inEnd) st->releaseInput();
            return static_cast<int>(n);
        }
        if (st->inEof) {
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // an end without close_notify is reported by this
            return 0;
        }
        errno = EAGAIN;
        BIO_set_retry_read(b);
        return -1;
    }

    // Reads the socket into the input buffer now: > 0 bytes, 0 at its end,
    // < 0 with errno.
    static int receiveNow(State& s) {
        s.prepareInput();
        ssize_t n = ::recv(s.sock.native_handle(), s.in.get(), s.inCap, 0);
        s.received(n);
        return static_cast<int>(n);
    }

    // Session tickets of TLS 1.3 follow the handshake, and the client needs
    // none to go on. When its first request has already come in with its
    // Finished, they are written with MSG_MORE and leave with the answer in
    // one segment instead of waking the client once more on their own (the
    // kernel sends them anyway after a short while if nothing follows). With
    // no request yet they go at once: they carry the acknowledgement a client
    // with Nagle's algorithm waits for before it sends its request.
    static int bioWrite(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        State* st = stateOf(b);
        if (!st || !st->sock.is_open()) {
            errno = EBADF;
            return -1;
        }
        if (len <= 0) return 0;
        int flags = MSG_NOSIGNAL;
        if (st->moreFollows || (SSL_get_state(st->ssl) == TLS_ST_SW_SESSION_TICKET &&
                                SSL_version(st->ssl) == TLS1_3_VERSION && SSL_has_pending(st->ssl)))
            flags |= MSG_MORE;
        errno = 0;
        ssize_t n = ::send(st->sock.native_handle(), data, static_cast<std::size_t>(len), flags);
        if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
        return static_cast<int>(n);
    }

    static long bioCtrl(BIO* b, int cmd, long, void* ptr) {
        switch (cmd) {
            case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
            case BIO_C_GET_FD: {
                State* st = stateOf(b);
                int fd = st && st->sock.is_open() ? static_cast<int>(st->sock.native_handle()) : -1;
                if (ptr) *static_cast<int*>(ptr) = fd;
                return fd;
            }
            case BIO_CTRL_FLUSH:
            case BIO_CTRL_DUP: return 1;
            default: return 0;
        }
    }

    struct State {
        explicit State(tcp::socket&& s) : sock(std::move(s)), timer(sock.get_executor()) {}
        ~State() {
            if (ssl) SSL_free(ssl);
        }
        std::shared_ptr<const void> owner;  // released after SSL_free
        tcp::socket sock;
        SSL* ssl = nullptr;
        boost::asio::steady_timer timer;
        clock::time_point deadline = clock::time_point::max();
        bool timerArmed = false;
        bool timedOut = false;
        bool moreFollows = false;  // see setMoreFollows
        // Input read from the socket, not yet read by OpenSSL: [inPos, inEnd)
        // of `in` (inCap bytes), held only while a read is due or input waits.
        std::unique_ptr<char[]> in;
        std::size_t inCap = 0, inPos = 0, inEnd = 0;
        bool inLarge = false;  // the last read filled its buffer
        bool inEof = false;    // the peer's FIN has been read

        void prepareInput() {
            const std::size_t want = inLarge ? kInLarge : kInSmall;
            if (!in || inCap != want) {
                in = std::make_unique<char[]>(want);
                inCap = want;
            }
            inPos = inEnd = 0;
        }
        void received(ssize_t n) {
            if (n > 0) {
                inPos = 0;
                inEnd = static_cast<std::size_t>(n);
                inLarge = inEnd == inCap;
            } else {
                if (n == 0) inEof = true;
                releaseInput();
            }
        }
        void releaseInput() {
            in.reset();
            inCap = inPos = inEnd = 0;
        }
    };

    static void arm(const std::shared_ptr<State>& s, clock::time_point when) {
        s->timerArmed = true;
        s->timer.expires_at(when);
        s->timer.async_wait([w = std::weak_ptr<State>(s)](error_code ec) {
            auto st = w.lock();
            if (!st || ec == boost::asio::error::operation_aborted) return;
            st->timerArmed = false;
            if (st->deadline == clock::time_point::max() || !st->sock.is_open()) return;
            if (clock::now() < st->deadline) return arm(st, st->deadline);
            st->timedOut = true;
            error_code ignored;
            st->sock.close(ignored);
        });
    }

    // One step of an operation: > 0 done (n set), otherwise an SSL_get_error code.
    struct Handshake {
        int step(State& s, std::size_t&) { return SSL_do_handshake(s.ssl); }
    };
    // Step results besides OpenSSL's: wait for the socket without asking OpenSSL.
    static constexpr int kWantRead = -1000;
    static constexpr int kWantWrite = -1001;

    struct Shutdown {
        int step(State& s, std::size_t&) {
            s.moreFollows = false;
            int r = SSL_shutdown(s.ssl);
            return r >= 0 ? 1 : r;  // 0: ours is sent, the peer's is not awaited
        }
    };
    // Our close_notify and FIN, then input is discarded until the peer's FIN:
    // closing with unread input would reset the connection, and the peer
    // could lose what we sent last (a WebSocket close frame).
    struct CloseExchange {
        bool sent = false;
        int step(State& s, std::size_t&) {
            if (!sent) {
                s.moreFollows = false;
                int r = SSL_shutdown(s.ssl);
                if (r < 0 && SSL_get_error(s.ssl, r) == SSL_ERROR_WANT_WRITE) return kWantWrite;
                ERR_clear_error();
                sent = true;
                error_code ignored;
                s.sock.shutdown(tcp::socket::shutdown_send, ignored);
            }
            char scratch[4096];
            for (;;) {
                ssize_t n = ::recv(s.sock.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
                if (n > 0) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kWantRead;
                return 1;  // the peer's FIN, or the connection is gone: either way done
            }
        }
    };
    struct Read {
        boost::asio::mutable_buffer b;
        int step(State& s, std::size_t& n) { return SSL_read_ex(s.ssl, b.data(), b.size(), &n); }
        bool empty() const { return b.size() == 0; }
    };
    struct Write {
        boost::asio::const_buffer data;
        std::unique_ptr<char[]> copy;
        int step(State& s, std::size_t& n) { return SSL_write_ex(s.ssl, data.data(), data.size(), &n); }
        bool empty() const { return data.size() == 0; }
    };

    static error_code errorOf(State& s, int ret) {
        int err = SSL_get_error(s.ssl, ret);
        if (s.timedOut) return boost::beast::error::timeout;
        // Closed under the operation, as a pending wait would have been.
        if (!s.sock.is_open()) {
            ERR_clear_error();
            return boost::asio::error::operation_aborted;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
        if (err == SSL_ERROR_SYSCALL) {
            int e = errno;
            ERR_clear_error();
            if (e) return error_code(e, boost::asio::error::get_system_category());
            return boost::asio::ssl::error::stream_truncated;
        }
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return boost::asio::ssl::error::stream_truncated;
        return error_code(static_cast<int>(code ? code : static_cast<unsigned long>(err)),
                          boost::asio::error::get_ssl_category());
    }

    template <class Step, class Sig>
    struct Op;

    template <class Step, class... R>
    struct Op<Step, void(error_code, R...)> {
        std::shared_ptr<State> s;
        Step step;
        bool first = true;

        // After a read of the socket for OpenSSL.
        template <class Self>
        void operator()(Self& self, error_code ec, std::size_t n) {
            if (!ec) {
                s->received(static_cast<ssize_t>(n));
            } else if (ec == boost::asio::error::eof) {
                s->received(0);
                ec = {};
            } else {
                s->releaseInput();
            }
            (*this)(self, ec);
        }

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (ec) return self.complete(s->timedOut ? error_code(boost::beast::error::timeout) : ec, R(0)...);
            std::size_t n = 0;
            if constexpr (requires { step.empty(); }) {
                if (step.empty()) return done(self, {}, 0);
            }
            ERR_clear_error();
            int ret = step.step(*s, n);
            if (ret > 0) return done(self, {}, n);
            int err = ret == kWantRead    ? SSL_ERROR_WANT_READ
                      : ret == kWantWrite ? SSL_ERROR_WANT_WRITE
                                          : SSL_get_error(s->ssl, ret);
            if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && s->sock.is_open()) {
                first = false;
                auto& sock = s->sock;
                // OpenSSL read all input there was: the socket is read, at
                // once or once it is ready (Asio knows whether its last read
                // found it empty).
                if (err == SSL_ERROR_WANT_READ && ret != kWantRead && !s->inEof) {
                    if (s->inPos < s->inEnd) return (*this)(self);  // not expected: OpenSSL reads all there is
                    s->prepareInput();
                    sock.async_receive(boost::asio::buffer(s->in.get(), s->inCap), std::move(self));
                    return;
                }
                sock.async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                std::move(self));
                return;
            }
            done(self, errorOf(*s, ret), 0);
        }

        // The handler never runs inside the call that started the operation.
        template <class Self>
        void done(Self& self, error_code ec, std::size_t n) {
            (void)n;
            if (!first) return self.complete(ec, R(n)...);
            auto ex = s->sock.get_executor();
            boost::asio::post(ex, [self = std::move(self), ec, n]() mutable {
                (void)n;
                self.complete(ec, R(n)...);
            });
        }
    };

    template <class Sig, class Step, class Token>
    auto start(Step&& step, Token&& token) {
        return boost::asio::async_compose<Token, Sig>(Op<std::decay_t<Step>, Sig>{s_, std::forward<Step>(step)},
                                                      token, s_->sock);
    }

    std::shared_ptr<State> s_;
};

// What a WebSocket stream over TlsSocket needs from it: closing on its time-out,
// and the TLS shutdown when a close handshake ends.
inline void beast_close_socket(TlsSocket& s) { s.close(); }

template <class Handler>
void async_teardown(boost::beast::role_type, TlsSocket& s, Handler&& handler) {
    s.async_teardown(std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type, TlsSocket& s, boost::system::error_code& ec) {
    ec = {};
    SSL_shutdown(s.native_handle());
    s.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace web::detail
