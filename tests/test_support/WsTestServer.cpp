#include "test_support/WsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace {

// A blocked recv or send then fails after `seconds`, so a silent client cannot hold the serve
// thread forever.
void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Header names compare without regard to case. The unsigned char cast keeps tolower away from
// negative values.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The connection: TLS over the socket, or the socket itself.
struct WsTestServer::Peer::Io {
    int fd = -1;
    SSL* ssl = nullptr;

    // Returns the byte count, 0 at end of stream and a negative value on error or time-out, for
    // TLS and plain sockets alike.
    int read(char* buf, int size) {
        if (ssl) return SSL_read(ssl, buf, size);
        ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(size), 0);
        return static_cast<int>(n);
    }
    // Loops because a send may take only part of the bytes. Any failed send fails the whole write,
    // and bytes already sent stay sent. MSG_NOSIGNAL keeps a plain socket from raising SIGPIPE.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            int n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                        : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // An orderly end, then the client's end (or two seconds).
    void finish() {
        // The two-second time-out bounds the drain loop when the client never closes its end.
        setTimeouts(fd, 2);
        if (ssl) SSL_shutdown(ssl);
        else ::shutdown(fd, SHUT_WR);
        char buf[4096];
        while (read(buf, sizeof buf) > 0) {
        }
        // Drops errors that the failing reads queued on this thread, so later OpenSSL calls do not
        // see them.
        ERR_clear_error();
    }
};

// Scans the lines after the request line; the first match wins and only leading spaces are
// trimmed. For "GET / HTTP/1.1\r\nHost: x\r\n", at=14 and end=23, so the line is "Host: x" and the
// result is "x". Then at=23 and at+2 equals the size, which ends the loop.
std::string WsTestServer::Peer::header(std::string_view name) const {
    for (std::size_t at = request_.find("\r\n"); at != std::string::npos && at + 2 < request_.size();) {
        std::size_t end = request_.find("\r\n", at + 2);
        std::string_view line(request_.data() + at + 2, end - at - 2);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && sameName(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

// Without a key, answers 400 and returns false. Each extraHeaders line must end in CRLF, because
// the last CRLF closes the head.
bool WsTestServer::Peer::acceptUpgrade(const std::string& extraHeaders) {
    const std::string key = header("Sec-WebSocket-Key");
    if (key.empty()) {
        send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return false;
    }
    return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + wsAcceptKey(key) + "\r\n" + extraHeaders + "\r\n");
}

bool WsTestServer::Peer::send(std::string_view bytes) { return io_.write(bytes); }

bool WsTestServer::Peer::sendFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
    return send(wsFrame(fin, opcode, payload));
}

// Blocks until buffer_ holds at least n bytes. End, error or time-out returns false and keeps the
// partial bytes.
bool WsTestServer::Peer::need(std::size_t n) {
    char tmp[16384];
    while (buffer_.size() < n) {
        int got = io_.read(tmp, sizeof tmp);
        if (got <= 0) return false;
        buffer_.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
}

// Asks for one more byte per pass until the blank line arrives. Bytes after the head, such as an
// early frame, stay in buffer_.
bool WsTestServer::Peer::readHead() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!need(buffer_.size() + 1)) return false;
    // Keeps the last header's CRLF, which header() needs to end its final line.
    request_ = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    return true;
}

std::optional<WsTestServer::Frame> WsTestServer::Peer::readFrame() {
    if (!need(2)) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<unsigned char>(buffer_[0]);
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t size = b1 & 0x7F;
    std::size_t head = 2;
    // A length of 126 takes a 2-byte big-endian length and 127 takes an 8-byte one. With b1=0xFE
    // and next bytes 0x01 0x00, size is 256, head is 4, the mask is at 4 and the payload starts at
    // 8.
    if (size >= 126) {
        const std::size_t extra = size == 126 ? 2 : 8;
        if (!need(2 + extra)) return std::nullopt;
        size = 0;
        for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | static_cast<unsigned char>(buffer_[2 + i]);
        head += extra;
    }
    // Bounds how much one frame can make need() buffer.
    if (size > 64 * 1024 * 1024) return std::nullopt;
    const std::size_t maskAt = head;
    if (f.masked) head += 4;
    if (!need(head + size)) return std::nullopt;
    f.payload.assign(buffer_, head, static_cast<std::size_t>(size));
    if (f.masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buffer_[maskAt + i % 4];
    // Drops the consumed frame so the next one starts at buffer_[0].
    buffer_.erase(0, head + static_cast<std::size_t>(size));
    return f;
}

struct WsTestServer::State {
    Script script;
    SSL_CTX* ctx = nullptr;
    int listenFd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void serve() {
        // A client that is gone makes a write fail here instead of ending the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop) {
            pollfd p{listenFd, POLLIN, 0};
            // The 50 ms poll lets the loop see stop without waiting for a client.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            setTimeouts(fd, 10);
            Peer::Io io{fd, nullptr};
            if (ctx) {
                io.ssl = SSL_new(ctx);
                SSL_set_fd(io.ssl, fd);
            }
            // A failed TLS handshake skips the script; the socket is still freed and closed below.
            if (!io.ssl || SSL_accept(io.ssl) == 1) {
                Peer peer(io);
                // The script runs only after a full request head has arrived.
                if (peer.readHead()) script(peer);
                io.finish();
            }
            ERR_clear_error();
            if (io.ssl) SSL_free(io.ssl);
            ::close(fd);
        }
    }
};

WsTestServer::WsTestServer(Script script, std::optional<TestCert> tls) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.script = std::move(script);
    if (tls) {
        s.ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(tls->certPem.data(), static_cast<int>(tls->certPem.size()));
        BIO* kb = BIO_new_mem_buf(tls->keyPem.data(), static_cast<int>(tls->keyPem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        // The context takes its own references, so the local cert and key are freed either way.
        bool ok = cert && key && SSL_CTX_use_certificate(s.ctx, cert) == 1 && SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
        if (!ok) {
            SSL_CTX_free(s.ctx);
            throw std::runtime_error("WebSocket test server: certificate");
        }
    }
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listenFd, 8) != 0 || ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (s.listenFd >= 0) ::close(s.listenFd);
        SSL_CTX_free(s.ctx);
        throw std::runtime_error("WebSocket test server: listen on 127.0.0.1");
    }
    s.port = ntohs(addr.sin_port);
    // The thread uses the heap State, which stays alive until the destructor has joined it.
    s.thread = std::thread([&s] { s.serve(); });
}

// The loop sees stop within one poll round, but join also waits for a running script and its
// socket time-outs.
WsTestServer::~WsTestServer() {
    state_->stop = true;
    state_->thread.join();
    ::close(state_->listenFd);
    SSL_CTX_free(state_->ctx);
}

std::uint16_t WsTestServer::port() const { return state_->port; }
