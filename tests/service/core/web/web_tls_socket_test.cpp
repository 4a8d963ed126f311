// The server's TLS connection on its own: records go straight through the
// socket, a peer's end is told apart from a cut, a gone peer raises no
// SIGPIPE, and a connection whose socket has been closed never reads or
// writes the descriptor number the kernel has given to a newer connection.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "service/core/web/ServerDetail.h"
#include "test_support/TestCert.h"

using namespace std::chrono_literals;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using web::detail::TlsSocket;
using error_code = boost::system::error_code;

const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

class WebTlsSocket : public ::testing::Test {
protected:
    void SetUp() override {
        tls_ = web::makeTlsContext(cert().certPem, cert().keyPem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        clientCtx_ = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(clientCtx_, nullptr);
    }
    void TearDown() override {
        endConnection();
        SSL_CTX_free(clientCtx_);
    }

    // A blocking client socket connected to the acceptor; reads give up after
    // a while, so that a server that never answers fails the test instead of
    // hanging it.
    int connectClient() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        auto ep = acceptor_.local_endpoint();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(ep.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A connection with its handshake done on both ends.
    void connect() {
        clientFd_ = connectClient();
        ASSERT_GE(clientFd_, 0) << std::strerror(errno);
        server_.emplace(acceptor_.accept(), tls_->ctx.native_handle(), bioMethod_.get());
        client_ = SSL_new(clientCtx_);
        SSL_set_fd(client_, clientFd_);
        int connected = 0;
        std::thread peer([&] { connected = SSL_connect(client_); });
        auto ec = run([&](auto h) { server_->async_handshake(net::ssl::stream_base::server, h); });
        peer.join();
        ASSERT_EQ(connected, 1);
        ASSERT_TRUE(ec);
        ASSERT_FALSE(*ec) << ec->message();
    }

    void endConnection() {
        server_.reset();
        if (client_) SSL_free(client_);
        client_ = nullptr;
        if (clientFd_ >= 0) ::close(clientFd_);
        clientFd_ = -1;
    }

    // Starts an operation with a handler taking (error_code[, size]) and runs
    // the loop until it has ended: its error, or nothing when it never did.
    template <class Start>
    std::optional<error_code> run(Start start) {
        std::optional<error_code> result;
        start([&](error_code ec, auto&&...) { result = ec; });
        ioc_.restart();
        ioc_.run_for(10s);
        return result;
    }

    net::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
    web::TlsContextPtr tls_;
    SSL_CTX* clientCtx_ = nullptr;
    TlsSocket::BioMethod bioMethod_;
    std::optional<TlsSocket> server_;
    SSL* client_ = nullptr;
    int clientFd_ = -1;
};

TEST_F(WebTlsSocket, CarriesDataBothWaysAndTellsThePeersEndFromACut) {
    struct Case {
        const char* name;
        bool closeNotify;
        error_code expected;
    };
    const Case cases[] = {
        {"close_notify, then FIN", true, net::error::eof},
        {"FIN without close_notify", false, net::ssl::error::stream_truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect());

        std::string out = "from the server";
        auto wrote = run([&](auto h) { server_->async_write_some(net::buffer(out), h); });
        ASSERT_TRUE(wrote);
        EXPECT_FALSE(*wrote) << wrote->message();
        char got[64] = {};
        ASSERT_EQ(SSL_read(client_, got, sizeof got), static_cast<int>(out.size()));
        EXPECT_EQ(std::string(got, out.size()), out);

        const std::string in = "from the client";
        ASSERT_EQ(SSL_write(client_, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
        char buf[64] = {};
        std::size_t n = 0;
        auto read = run([&](auto h) {
            server_->async_read_some(net::buffer(buf), [&n, h](error_code ec, std::size_t k) {
                n = k;
                h(ec);
            });
        });
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read) << read->message();
        EXPECT_EQ(std::string(buf, n), in);

        if (c.closeNotify) SSL_shutdown(client_);
        ::shutdown(clientFd_, SHUT_WR);
        auto end = run([&](auto h) { server_->async_read_some(net::buffer(buf), h); });
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, c.expected) << end->message();
        endConnection();
    }
}

TEST_F(WebTlsSocket, WritingToAPeerThatIsGoneIsAnErrorNotASignal) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // Our own end shut for sending: the next send fails with EPIPE, which
    // raises SIGPIPE unless the send asks not to.
    server_->socket().shutdown(tcp::socket::shutdown_send);
    sigset_t pipe, saved, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &saved), 0);
    error_code ec;
    std::size_t n = server_->writeNow(net::buffer(std::string("late")), ec);
    sigpending(&pending);
    bool raised = sigismember(&pending, SIGPIPE) == 1;
    if (raised) {
        timespec none{0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_FALSE(raised);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, net::error::broken_pipe) << ec.message();
}

// Closing a connection (a time-out, room made for a new one) frees its
// descriptor number at once, and the next accepted connection may get it
// while operations of the closed one still come. Each must fail without
// touching the newer connection: nothing is sent to its client, and the
// request its client sent stays unread for it.
TEST_F(WebTlsSocket, AClosedConnectionNeverReachesTheOneThatGetsItsDescriptorNumber) {
    const std::string secret = "meant for the closed connection";
    struct Case {
        const char* name;
        std::function<void(TlsSocket&)> operate;
    };
    const Case cases[] = {
        {"write at once",
         [&](TlsSocket& s) {
             error_code ec;
             EXPECT_EQ(s.writeNow(net::buffer(secret), ec), 0u);
             EXPECT_TRUE(ec);
         }},
        {"asynchronous write",
         [&](TlsSocket& s) {
             auto ec = run([&](auto h) { s.async_write_some(net::buffer(secret), h); });
             ASSERT_TRUE(ec);
             EXPECT_EQ(*ec, net::error::operation_aborted) << ec->message();
         }},
        {"asynchronous read",
         [this](TlsSocket& s) {
             char buf[256];
             auto ec = run([&](auto h) { s.async_read_some(net::buffer(buf), h); });
             ASSERT_TRUE(ec);
             EXPECT_EQ(*ec, net::error::operation_aborted) << ec->message();
         }},
        {"close_notify at once", [](TlsSocket& s) { EXPECT_FALSE(s.tryShutdown()); }},
        {"asynchronous close_notify",
         [this](TlsSocket& s) {
             auto ec = run([&](auto h) { s.async_shutdown(h); });
             ASSERT_TRUE(ec);
             EXPECT_EQ(*ec, net::error::operation_aborted) << ec->message();
         }},
    };
    const std::string request = "the newer connection's request";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect());
        // The newer connection's client end first, so that it cannot get the number itself.
        int newClient = connectClient();
        ASSERT_GE(newClient, 0);
        const int number = static_cast<int>(server_->socket().native_handle());
        server_->close();

        // The newer connection, on the number the closed one had.
        int newServer = ::accept(acceptor_.native_handle(), nullptr, nullptr);
        ASSERT_GE(newServer, 0);
        if (newServer != number) {
            ASSERT_EQ(::dup2(newServer, number), number);
            ::close(newServer);
            newServer = number;
        }
        ASSERT_EQ(::send(newClient, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        pollfd ready{newServer, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10000), 1);

        c.operate(*server_);

        char buf[256];
        EXPECT_EQ(::recv(newClient, buf, sizeof buf, MSG_DONTWAIT), -1) << "the newer client was sent something";
        EXPECT_EQ(::recv(newServer, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), static_cast<ssize_t>(request.size()))
            << "the newer connection's request was taken";
        ::close(newClient);
        ::close(newServer);
        endConnection();
    }
}

}  // namespace
