#pragma once
// A small blocking HTTPS/1.1 client for loopback tests and benchmarks, on plain
// sockets and OpenSSL (no Asio, so test files stay quick to compile). One
// connection, reused across requests while the server keeps it alive.
//
//   HttpsTestClient c(port, cert.certPem);          // verifies against that PEM
//   auto r = c.request("GET", "/index.html");       // r->status, r->header("Content-Type"), r->body
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpTestResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header names compare without regard to case.
    static bool sameName(std::string_view a, std::string_view b);
    // First value of the header, empty when absent.
    std::string header(std::string_view name) const;
    std::vector<std::string> headerAll(std::string_view name) const;
};

class HttpsTestClient {
public:
    // caPem empty: no verification. timeoutMs bounds every socket read and write.
    explicit HttpsTestClient(std::uint16_t port, std::string caPem = {}, int timeoutMs = 5000)
        : port_(port), caPem_(std::move(caPem)), timeoutMs_(timeoutMs) {}
    ~HttpsTestClient() { close(); }
    HttpsTestClient(const HttpsTestClient&) = delete;
    HttpsTestClient& operator=(const HttpsTestClient&) = delete;

    // Limits the TLS versions the client offers (e.g. TLS1_1_VERSION as maximum).
    void setProtocolRange(int minVersion, int maxVersion) {
        minVersion_ = minVersion;
        maxVersion_ = maxVersion;
    }

    // TCP connect and TLS handshake; the error text stays in lastError().
    bool connect();

    bool connected() const { return ssl_ != nullptr; }
    int connects() const { return connects_; }
    const std::string& lastError() const { return error_; }
    // The negotiated TLS version (TLS1_2_VERSION, TLS1_3_VERSION, ...), 0 when not connected.
    int tlsVersion() const;

    bool sendRaw(std::string_view bytes);

    // Reads one response. For a HEAD request the body is not read.
    std::optional<HttpTestResponse> readResponse(bool head = false);

    // Sends one request on the kept connection (connecting when needed) and reads the answer.
    std::optional<HttpTestResponse> request(const std::string& method, const std::string& target,
                                            const std::string& body = {},
                                            const std::vector<std::pair<std::string, std::string>>& headers = {});

    // True when the server has closed the connection (waits up to the time-out).
    bool peerClosed();

    // Ends the writing side only (a TCP half-close), after a close_notify
    // when asked: the client can still read its answers.
    bool shutdownWrite(bool closeNotify = false);

    void close();

private:
    void closeSocket();
    bool fill();
    bool fail(const char* what);
    std::optional<HttpTestResponse> failOpt(const char* what);

    std::uint16_t port_;
    std::string caPem_;
    int timeoutMs_;
    int minVersion_ = 0;
    int maxVersion_ = 0;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
    std::string error_;
    int connects_ = 0;
};
