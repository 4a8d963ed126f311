/*
 * Runs a TLS server on a loopback port of the system's choosing, on its own thread, and reports
 * the outcome of each connection to the test. The constructor sets up the server context with the
 * leaf certificate, optionally requires a client certificate, binds and listens, and starts
 * `serve` last. `serve` accepts one connection at a time, runs one handshake, and pushes a Result
 * under `mutex_`. `nextResult` waits on `cv_` and takes the results in order. The destructor stops
 * and joins the thread before it frees the socket and the context the thread uses.
 */
#include "test_support/TestTlsServer.h"

TestTlsServer::TestTlsServer(const testca::Leaf& leaf, const std::string& clientCaPem) {
    signal(SIGPIPE, SIG_IGN);  // a client that drops the connection must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("server context");
    useCert(leaf);
    // With an empty `clientCaPem` no verification mode is set, so a client without a certificate
    // still completes the handshake.
    if (!clientCaPem.empty()) {
        BIO* bio = BIO_new_mem_buf(clientCaPem.data(), static_cast<int>(clientCaPem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!ca) throw std::runtime_error("client CA");
        // The store keeps its own reference to the certificate, so the local one is freed right
        // after.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        // FAIL_IF_NO_PEER_CERT makes a client that sends no certificate fail the handshake;
        // `serve` records that as handshakeOk false.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back the port it chose into
    // `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    // Started only after ctx_, listenFd_ and port_ are set, because `serve` reads them from the
    // new thread.
    thread_ = std::thread([this] { serve(); });
}

TestTlsServer::~TestTlsServer() {
    // `serve` checks stop_ after each poll of at most 50 ms, so the join returns soon; the socket
    // and context are released only after it.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
}

std::optional<TestTlsServer::Result> TestTlsServer::nextResult(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Results come out in the order the connections ended; nullopt when none is queued within
    // `wait`.
    if (!cv_.wait_for(lock, wait, [this] { return !results_.empty(); })) return std::nullopt;
    Result r = results_.front();
    results_.pop_front();
    return r;
}

int TestTlsServer::connectClient() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // The 10 s limits are set before connecting, so they also hold for the test's own handshake on
    // this socket.
    setLimits(fd);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

void TestTlsServer::setLimits(int fd) {
    // With 10 s limits, a client that stalls makes the handshake fail instead of blocking `serve`,
    // and with it the destructor's join.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TestTlsServer::useCert(const testca::Leaf& leaf) {
    BIO* cb = BIO_new_mem_buf(leaf.certPem.data(), static_cast<int>(leaf.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(leaf.keyPem.data(), static_cast<int>(leaf.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context is given nothing unless both the certificate and the key parsed; the key must
    // match the certificate for SSL_CTX_use_PrivateKey to succeed.
    bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("server certificate");
}

void TestTlsServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms timeout is what lets the loop notice stop_ when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        setLimits(fd);
        Result r;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A failed handshake still yields a Result, with handshakeOk false and whatever server
        // name the client sent.
        r.handshakeOk = SSL_accept(ssl) == 1;
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) r.sni = sni;
        if (r.handshakeOk) {
            // The get1 form hands back a reference the caller owns, hence the X509_free.
            X509* peer = SSL_get1_peer_certificate(ssl);
            r.clientCertificate = peer != nullptr;
            X509_free(peer);
            SSL_write(ssl, "ok\n", 3);
            SSL_shutdown(ssl);
        }
        // Clears this thread's OpenSSL error queue so a failed handshake's errors do not carry
        // over to the next connection.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        // The result is queued only after the socket is closed, so a test that gets it sees the
        // connection already ended.
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(r);
        cv_.notify_all();
    }
}
