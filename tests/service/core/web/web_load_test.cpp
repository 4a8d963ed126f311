// The HTTPS server against slow and hostile clients: the gate decides before a
// body is read, bodies are bounded, a header must come in time, and accepting
// goes on when the process runs out of descriptors.
#include <dirent.h>
#include <signal.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "WsCrowd.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/TestCert.h"
#include "test_support/WaitUntil.h"

using namespace std::chrono_literals;

namespace {

const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

// Refuses paths under "/private" without "X-Token: ok", and the WebSocket
// path without the cookie "QuonSessionID=ok".
struct TokenGate {
    struct Context {};
    void before_handle(web::Request& req, web::Response& res, Context&) {
        if ((req.path.rfind("/private", 0) == 0 && req.getHeaderValue("X-Token") != "ok") ||
            (req.path == "/ws" && req.getHeaderValue("Cookie") != "QuonSessionID=ok")) {
            res.code = 401;
            res.end("Unauthorized");
        }
    }
    void after_handle(web::Request&, web::Response& res, Context&) { res.setHeader("X-After", "1"); }
};

class WebLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The server closes connections of the crowd to make room: a client
        // write to one of them is an error, not the end of the test.
        signal(SIGPIPE, SIG_IGN);
        auto echo = [this](const web::Request& r) {
            ++routed;
            return web::Response(200, std::to_string(r.body.size()));
        };
        app.route("/api/echo", {web::Method::Post}, echo);
        app.route("/private/echo", {web::Method::Post}, echo);
        app.route("/api/ping", {web::Method::Get}, [](const web::Request&) { return web::Response(200, "pong"); });
        app.websocket("/ws")
            .onOpen([this](web::websocket::Connection& c) {
                std::lock_guard<std::mutex> lock(wsMutex);
                wsOpen.insert(&c);
                c.sendText("o");
            })
            .onClose([this](web::websocket::Connection& c, const std::string&) {
                std::lock_guard<std::mutex> lock(wsMutex);
                wsOpen.erase(&c);
            });
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
    }
    void start(const web::ServerLimits& limits = {}) {
        app.limits(limits).concurrency(3);
        done = app.runAsync();
        ASSERT_TRUE(app.waitForServerStart());
    }
    void TearDown() override {
        app.stop();
        if (done.valid()) {
            EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        }
    }

    web::App<TokenGate> app;
    std::future<void> done;
    std::atomic<int> routed{0};
    std::mutex wsMutex;
    std::set<const web::websocket::Connection*> wsOpen;  // opened and not closed yet
    std::size_t openWebSockets() {
        std::lock_guard<std::mutex> lock(wsMutex);
        return wsOpen.size();
    }
};

TEST_F(WebLoad, GateAndBodyLimitDecideOnTheHeaderBeforeTheBodyIsSent) {
    start();  // the default bound: 1 MiB
    const std::string big = std::to_string(2u << 20);
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"refused by the gate", "POST /private/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + big + "\r\n\r\n", 401},
        {"admitted, too large", "POST /private/echo HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\nContent-Length: " + big + "\r\n\r\n", 413},
        {"no gate, too large", "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + big + "\r\n\r\n", 413},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Only the header goes out: the answer must come without a byte of the body.
        HttpsTestClient c(app.port(), cert().certPem, 5000);
        ASSERT_TRUE(c.sendRaw(cs.head)) << c.lastError();
        auto r = c.readResponse();
        ASSERT_TRUE(r) << c.lastError();
        EXPECT_EQ(r->status, cs.status);
        EXPECT_EQ(r->header("X-After"), "1") << "the after hook stamps refusals too";
        EXPECT_TRUE(c.peerClosed()) << "the unread body leaves the connection unusable";
    }
    EXPECT_EQ(routed.load(), 0);

    // A chunked body states no size: it is cut off once past the bound.
    HttpsTestClient chunked(app.port(), cert().certPem, 5000);
    std::string raw = "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(64 * 1024, 'c');
    for (int i = 0; i < 24; ++i) raw += "10000\r\n" + piece + "\r\n";  // 1.5 MiB
    raw += "0\r\n\r\n";
    ASSERT_TRUE(chunked.sendRaw(raw)) << chunked.lastError();
    auto r = chunked.readResponse();
    ASSERT_TRUE(r) << chunked.lastError();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(routed.load(), 0);

    // Up to the bound a body is read and routed.
    HttpsTestClient fits(app.port(), cert().certPem, 5000);
    auto ok = fits.request("POST", "/private/echo", std::string(1u << 20, 'b'), {{"X-Token", "ok"}});
    ASSERT_TRUE(ok) << fits.lastError();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, std::to_string(1u << 20));
}

TEST_F(WebLoad, HeaderNotCompleteInTimeClosesTheConnection) {
    web::ServerLimits limits;
    limits.headerTimeout = 200ms;
    limits.readTimeout = std::chrono::hours(1);  // only the header time-out can end these
    start(limits);
    HttpsTestClient partial(app.port(), cert().certPem, 10000);
    ASSERT_TRUE(partial.sendRaw("GET /api/ping HTTP/1.1\r\nHost: x\r\n")) << partial.lastError();
    EXPECT_TRUE(partial.peerClosed());

    HttpsTestClient whole(app.port(), cert().certPem, 10000);
    auto r = whole.request("GET", "/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
}

// Connections that never send a byte, held by a child process (which has
// descriptors of its own) until this object goes.
class SilentCrowd {
public:
    SilentCrowd(std::uint16_t port, int count) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has threads.
            ::close(ready[0]);
            ::close(hold[1]);
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != ready[1] && fd != hold[0]) ::close(fd);
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char made = 1;
            for (int i = 0; i < count; ++i) {
                int s = ::socket(AF_INET, SOCK_STREAM, 0);
                if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    made = 0;
                    break;
                }
            }
            (void)!::write(ready[1], &made, 1);
            (void)!::read(hold[0], &made, 1);  // returns when the parent closes its end
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        control_ = hold[1];
        char made = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &made, 1) == 1 && made == 1;
        ::close(ready[0]);
    }
    ~SilentCrowd() {
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    bool ok_ = false;
};

std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// One GET over a socket made beforehand: at the limit there is no room for a
// new one in this process. The status, or 0.
int getOverSocket(int fd, std::uint16_t port, const char* path, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int status = 0;
    if (SSL_connect(ssl) == 1) {
        std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
            std::string got;
            char buf[512];
            int n;
            while (got.find("\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, n);
            if (got.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(got.c_str() + 9);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return status;
}

TEST_F(WebLoad, AcceptGoesOnWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own memory checks open descriptors, which this test uses up.
    GTEST_SKIP() << "not with the address sanitizer: it needs the descriptors this test uses up";
#endif
    web::ServerLimits limits;
    // Long enough that only making room for new connections can let one in.
    limits.handshakeTimeout = 30s;
    limits.headerTimeout = 30s;
    start(limits);

    struct Restore {
        rlimit saved{};
        ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
    } restore;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &restore.saved), 0);
    int normal = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(normal, 0);
    // What the listener says meanwhile: the accepts fail and recover again
    // and again, and the log gets the first of each only (one minute's worth).
    struct Lines : qlog::ILogHandler {
        void log(const std::string& message, qlog::LogLevel) override {
            std::lock_guard<std::mutex> lock(mutex);
            if (message.rfind("Accepting", 0) == 0) ++accepting;
        }
        std::mutex mutex;
        int accepting = 0;
    } lines;
    qlog::logger::setHandler(&lines);
    qlog::logger::setLogLevel(qlog::LogLevel::Warning);
    struct Unset {
        ~Unset() { qlog::logger::setHandler(nullptr); }
    } unset;
    rlimit small = restore.saved;
    small.rlim_cur = openDescriptors() + 100;  // room for about 100 connections
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    {
        SilentCrowd crowd(app.port(), 1100);
        EXPECT_TRUE(crowd.ok());
        // Answered before any of the silent ones times out (30 s): only making
        // room lets it in. The bound leaves a loaded machine time to evict.
        EXPECT_EQ(getOverSocket(normal, app.port(), "/api/ping", 15000), 200);
        ::close(normal);
    }
    setrlimit(RLIMIT_NOFILE, &restore.saved);

    // And the server goes on once the crowd has gone.
    HttpsTestClient after(app.port(), cert().certPem, 5000);
    auto r = after.request("GET", "/api/ping");
    ASSERT_TRUE(r) << after.lastError();
    EXPECT_EQ(r->body, "pong");
    std::lock_guard<std::mutex> lock(lines.mutex);
    EXPECT_GE(lines.accepting, 1);
    EXPECT_LE(lines.accepting, 3) << "failing accepts wrote a line each time";
}

}  // namespace

namespace {

// More authenticated WebSocket clients at once than the process has
// descriptors: connections waiting for their header are closed to make room
// while others of the same crowd are being taken over as WebSockets. Neither
// may be mistaken for the other.
TEST_F(WebLoad, WebSocketCrowdBeyondTheDescriptorsLeavesTheServerAnswering) {
    web::ServerLimits limits;
    limits.handshakeTimeout = 30s;
    limits.headerTimeout = 30s;
    start(limits);

    struct Restore {
        rlimit saved{};
        ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
    } restore;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &restore.saved), 0);
    rlimit small = restore.saved;
    small.rlim_cur = openDescriptors() + 150;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
        // Clients the server can take no more give up after a moment.
        WsCrowd crowd(app.port(), "/ws", "ok", 300, 32, 1500);
        auto outcome = crowd.wait(120s);
        ASSERT_GE(outcome.upgraded, 0) << "the crowd did not finish";
        EXPECT_GT(outcome.upgraded, 30);
        EXPECT_EQ(outcome.refused, 0);
        setrlimit(RLIMIT_NOFILE, &restore.saved);
        crowd.release();
        EXPECT_TRUE(waitUntil([&] { return openWebSockets() == 0; }, 30s)) << openWebSockets() << " still open";

        HttpsTestClient after(app.port(), cert().certPem, 5000);
        auto r = after.request("GET", "/api/ping");
        ASSERT_TRUE(r) << after.lastError();
        EXPECT_EQ(r->body, "pong");
    }
}

}  // namespace
