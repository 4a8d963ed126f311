#include "test_support/HttpsTestClient.h"

#include <signal.h>

// ASCII case-insensitive; the unsigned char cast keeps tolower defined for bytes above 127.
bool HttpTestResponse::sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An absent header and one with an empty value both give "".
std::string HttpTestResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return h.second;
    return {};
}

// Every value of a repeated header, in the order received.
std::vector<std::string> HttpTestResponse::headerAll(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers)
        if (sameName(h.first, name)) out.push_back(h.second);
    return out;
}

bool HttpsTestClient::connect() {
    // OpenSSL writes to the socket itself: a server that hung up must make a
    // failed write, not end the test with SIGPIPE.
    static const bool pipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipeIgnored;
    // A reconnect first drops the old connection and any buffered bytes.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    // 5000 ms gives {5, 0}; 1500 ms gives {1, 500000}.
    timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");

    // A new context on each connect; closeSocket frees it together with the SSL object.
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Zero leaves OpenSSL's default bound.
    if (minVersion_) SSL_CTX_set_min_proto_version(ctx_, minVersion_);
    if (maxVersion_) {
        SSL_CTX_set_max_proto_version(ctx_, maxVersion_);
        SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");  // let old versions be offered at all
    }
    if (!caPem_.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
        BIO* bio = BIO_new_mem_buf(caPem_.data(), static_cast<int>(caPem_.size()));
        // Reads certificates until none is left; the failed final read leaves an error on the
        // queue, which ERR_clear_error removes so fail does not report it later.
        while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, c);
            X509_free(c);
        }
        BIO_free(bio);
        ERR_clear_error();
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (!caPem_.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // The server certificate must name the IP address 127.0.0.1.
        X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1");
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return fail("TLS handshake");
    // Counts successful handshakes, so a test can tell whether requests reused one connection.
    ++connects_;
    return true;
}

int HttpsTestClient::tlsVersion() const { return ssl_ ? SSL_version(ssl_) : 0; }

bool HttpsTestClient::sendRaw(std::string_view bytes) {
    // Connects lazily, including after a Connection: close response.
    if (!ssl_ && !connect()) return false;
    while (!bytes.empty()) {
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return fail("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<HttpTestResponse> HttpsTestClient::readResponse(bool head) {
    std::size_t end;
    // Reads until the blank line that ends the headers.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    HttpTestResponse r;
    std::string head_ = buf_.substr(0, end);
    // Drops the headers and the blank line; what follows is the start of the body.
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head_.find("\r\n");
    std::string status = head_.substr(0, lineEnd);
    // "HTTP/1.1 200" is the shortest accepted line, 12 characters, with the code at offset 9:
    // "HTTP/1.1 404 Not Found" gives 404.
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) return failOpt("bad status line");
    r.status = std::atoi(status.c_str() + 9);
    std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
        std::size_t e = head_.find("\r\n", pos);
        if (e == std::string::npos) e = head_.size();
        std::string line = head_.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Only leading spaces are stripped from the value; lines without a colon are dropped.
            std::size_t v = line.find_first_not_of(' ', colon + 1);
            r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
        }
        pos = e + 2;
    }
    // HEAD returns right after the headers, even when a Content-Length is given.
    if (head) return r;
    std::string len = r.header("Content-Length");
    if (!len.empty()) {
        // stoul throws on a value that is not a number.
        std::size_t n = std::stoul(len);
        // With Content-Length 10 and 4 bytes buffered, fill runs until at least 10 are there; any
        // surplus stays for the next response.
        while (buf_.size() < n)
            if (!fill()) return failOpt("short body");
        r.body = buf_.substr(0, n);
        buf_.erase(0, n);
    } else {
        // Without a length, the body runs until a read fails; fill then closes the socket but
        // keeps buf_, so the bytes read become the body.
        while (fill()) {
        }
        r.body = std::move(buf_);
        buf_.clear();
    }
    // The next request then reconnects.
    if (HttpTestResponse::sameName(r.header("Connection"), "close")) close();
    return r;
}

std::optional<HttpTestResponse> HttpsTestClient::request(const std::string& method, const std::string& target,
                                                         const std::string& body,
                                                         const std::vector<std::pair<std::string, std::string>>& headers) {
    // A Host header of the caller's replaces the default one.
    bool ownHost = false;
    for (const auto& h : headers) ownHost = ownHost || HttpTestResponse::sameName(h.first, "Host");
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    if (!ownHost) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT always carry a length, "Content-Length: 0" when empty.
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!sendRaw(req)) return std::nullopt;
    return readResponse(method == "HEAD");
}

bool HttpsTestClient::peerClosed() {
    if (!ssl_) return true;
    char c;
    // Waits up to the receive time-out; a byte that arrives is kept in buf_ for the next
    // readResponse.
    int n = SSL_read(ssl_, &c, 1);
    if (n > 0) {
        buf_.push_back(c);
        return false;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return true;
    // This is the SO_RCVTIMEO expiry: the connection is still open.
    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // time-out
    return true;  // EOF or reset
}

bool HttpsTestClient::shutdownWrite(bool closeNotify) {
    if (!ssl_) return false;
    // SSL_shutdown returns 0 once our close_notify is sent but the peer's is not yet received;
    // only a negative result is an error.
    if (closeNotify && SSL_shutdown(ssl_) < 0) return fail("close_notify");
    if (::shutdown(fd_, SHUT_WR) != 0) return fail("shutdown");
    return true;
}

void HttpsTestClient::close() {
    closeSocket();
    buf_.clear();
}

// Unlike close, leaves buf_ alone, so bytes fill already read survive a failed read.
void HttpsTestClient::closeSocket() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
}

bool HttpsTestClient::fill() {
    if (!ssl_) return false;
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
        fail("read");
        closeSocket();
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

bool HttpsTestClient::fail(const char* what) {
    char e[256] = {0};
    unsigned long code = ERR_get_error();
    if (code) ERR_error_string_n(code, e, sizeof e);
    // Without an OpenSSL error the errno text is used.
    error_ = std::string(what) + (code ? std::string(": ") + e : std::string(": ") + std::strerror(errno));
    ERR_clear_error();
    return false;
}

std::optional<HttpTestResponse> HttpsTestClient::failOpt(const char* what) {
    error_ = what;
    // Also discards the connection and its buffer.
    close();
    return std::nullopt;
}
