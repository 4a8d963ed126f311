// A crowd of WebSocket clients for load tests: opens COUNT TLS WebSocket
// connections to 127.0.0.1:PORT at PATH with the session cookie, from THREADS
// threads at once, and keeps them open until its standard input closes.
//
//   ws_crowd PORT PATH TOKEN COUNT THREADS [TIMEOUT_MS]
//
// Prints one line once every attempt has ended: "upgraded U refused R failed F"
// (refused: an HTTP answer other than 101; failed: no answer within TIMEOUT_MS,
// 20000 by default, per step). Raises
// its own open-file limit as far as it may, so the crowd is limited by the
// server, not by itself.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Held {
    int fd;
    SSL* ssl;
};

std::mutex heldMutex;
std::vector<Held> held;
std::atomic<int> upgraded{0}, refused{0}, failed{0};

// One connection: 0 upgraded (kept), 1 refused, 2 failed.
int openOne(SSL_CTX* ctx, int port, const std::string& request, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 2;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 2;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int outcome = 2;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        std::string got;
        char buf[1024];
        int n;
        while (got.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        if (got.rfind("HTTP/1.1 101", 0) == 0) {
            outcome = 0;
        } else if (got.rfind("HTTP/1.1 ", 0) == 0) {
            outcome = 1;
        }
    }
    if (outcome == 0) {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.push_back({fd, ssl});
    } else {
        SSL_free(ssl);
        ::close(fd);
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: ws_crowd PORT PATH TOKEN COUNT THREADS [TIMEOUT_MS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const std::string token = argv[3];
    const int count = std::atoi(argv[4]);
    const int threads = std::max(1, std::atoi(argv[5]));
    const int timeoutMs = argc == 7 ? std::max(1, std::atoi(argv[6])) : 20000;

    // A connection the server closed is a failed attempt, not the end of the crowd.
    signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Cookie: QuonSessionID=" +
                                token + "\r\n\r\n";

    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                switch (openOne(ctx, port, request, timeoutMs)) {
                    case 0: ++upgraded; break;
                    case 1: ++refused; break;
                    default: ++failed; break;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    std::printf("upgraded %d refused %d failed %d\n", upgraded.load(), refused.load(), failed.load());
    std::fflush(stdout);

    // Held until the test lets go.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (auto& h : held) {
        SSL_free(h.ssl);
        ::close(h.fd);
    }
    SSL_CTX_free(ctx);
    return 0;
}
