// A load of full TLS handshakes: each of N client threads opens a connection,
// makes a full handshake (it never offers a session to resume, and counts any
// that the server resumed anyway), sends one GET with "Connection: close",
// reads the answer to its end and starts over, for the given time. Prints
// connections per second and the latency of a whole connection (connect to
// the answer's end) at the 50th and 99th percentile.
//
// Run:  handshake_load <port> <connections> <seconds> [path]
//       prints "handshakes <n> per_sec <r> p50_ms <a> p99_ms <b> resumed <k> errors <e>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    std::vector<double> latenciesMs;
    long resumed = 0;
    long errors = 0;
};

// One connection from connect to the answer's end; false on any failure.
bool once(SSL_CTX* ctx, int port, const std::string& request, bool& resumed) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    SSL* ssl = nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (ssl = SSL_new(ctx)) != nullptr) {
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            std::string got;
            char buf[16384];
            int n;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            ok = got.rfind("HTTP/1.1 200", 0) == 0;
            resumed = SSL_session_reused(ssl) == 1;
        }
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <port> <connections> <seconds> [path]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int connections = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const std::string path = argc > 4 ? argv[4] : "/index.html";
    if (port <= 0 || port > 65535 || connections <= 0 || seconds <= 0) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        std::fprintf(stderr, "cannot make a TLS context\n");
        return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // loopback, our own certificate
    // Nothing is kept to resume: every connection makes a full handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";

    std::vector<Tally> tallies(static_cast<std::size_t>(connections));
    std::atomic<bool> go{false};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            Tally& t = tallies[static_cast<std::size_t>(i)];
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                bool resumed = false;
                if (!once(ctx, port, request, resumed)) {
                    ++t.errors;
                    continue;
                }
                t.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (resumed) ++t.resumed;
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    long resumed = 0, errors = 0;
    for (auto& t : tallies) {
        all.insert(all.end(), t.latenciesMs.begin(), t.latenciesMs.end());
        resumed += t.resumed;
        errors += t.errors;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        if (all.empty()) return 0.0;
        std::size_t i = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
        return all[std::min(i, all.size() - 1)];
    };
    std::printf("handshakes %zu per_sec %.1f p50_ms %.2f p99_ms %.2f resumed %ld errors %ld\n", all.size(),
                static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99), resumed, errors);
    SSL_CTX_free(ctx);
    return all.empty() ? 1 : 0;
}
