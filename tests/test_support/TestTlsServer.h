#pragma once
// A TLS server on 127.0.0.1 (port chosen by the system) for tests: each accepted
// connection gets one handshake with the given leaf certificate, then "ok\n"
// when it succeeded; the outcome of each connection is queued for the test.
// Optionally asks for a client certificate signed by a given CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support/TestCa.h"

class TestTlsServer {
public:
    struct Result {
        bool handshakeOk = false;
        std::string sni;  // server name the client sent, empty when none
        bool clientCertificate = false;
    };

    explicit TestTlsServer(const testca::Leaf& leaf, const std::string& clientCaPem = "");
    ~TestTlsServer();

    int port() const { return port_; }

    // The outcome of the next connection, or nullopt when none ends within `wait`.
    std::optional<Result> nextResult(std::chrono::milliseconds wait = std::chrono::seconds(10));

    // A connected TCP socket to the server (blocking, 10 s send/receive limits), or -1.
    int connectClient() const;

private:
    static void setLimits(int fd);
    void useCert(const testca::Leaf& leaf);
    void serve();

    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Result> results_;
};
