// Answers that take their time: the read limits of a request end once it is
// in, so a handler may work past them and its client still gets the answer;
// routes that answer later (AsyncHandler) hold no server thread meanwhile and
// learn when their client has gone; ports are chosen by binding them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/core/web/AcceptFailureLog.h"
#include "service/core/web/Server.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/NetnsThread.h"
#include "test_support/TestCert.h"
#include "test_support/LogCapture.h"
#include "test_support/WaitUntil.h"

using namespace std::chrono_literals;

namespace {

struct NoMiddleware {
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response& res, Context&) { res.addHeader("X-After", "1"); }
};
using TestApp = web::App<NoMiddleware>;

const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

// Responders kept by the test, answered when it says so.
struct Held {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<web::Responder> responders;

    void add(web::Responder r) {
        std::lock_guard<std::mutex> lock(mutex);
        responders.push_back(std::move(r));
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return responders.size() >= n; });
    }
    web::Responder at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return responders.at(i);
    }
    // Lets the last one go unanswered.
    void dropLast() {
        std::lock_guard<std::mutex> lock(mutex);
        responders.pop_back();
    }
};

class WebAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        app.route("/slow", {web::Method::Get}, [this](const web::Request&) {
            std::this_thread::sleep_for(slowFor);
            return web::Response(200, "slow done");
        });
        app.routeAsync("/later", {web::Method::Post, web::Method::Get},
                       [this](const web::Request& req, web::Responder r) {
                           if (req.body == "drop") return;  // dropped unanswered
                           held.add(std::move(r));
                       });
        app.route("/quick", {web::Method::Get}, [](const web::Request&) { return web::Response(200, "quick"); });
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
    }

    void start(unsigned concurrency = 3) {
        app.concurrency(concurrency);
        done = app.runAsync();
        ASSERT_TRUE(app.waitForServerStart());
    }

    void TearDown() override {
        app.stop();
        if (done.valid()) {
            EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
        }
    }

    std::chrono::milliseconds slowFor{0};
    Held held;
    TestApp app;
    std::future<void> done;
};

// With the default limits (10 s to a request header, 60 s for a body): a GET
// handler of 11 s, an answer that comes 61 s after its POST, and a request on
// a keep-alive connection idle for 9.5 s whose handler takes 1.6 s are each
// answered with their body.
TEST_F(WebAnswers, HandlersPastTheReadLimitsAreAnsweredWithTheDefaultLimits) {
    slowFor = 11s;
    start(4);
    const auto port = app.port();
    auto slowGet = std::async(std::launch::async, [port] {
        HttpsTestClient c(port, cert().certPem, 90000);
        return c.request("GET", "/slow");
    });
    auto latePost = std::async(std::launch::async, [port] {
        HttpsTestClient c(port, cert().certPem, 90000);
        return c.request("POST", "/later", "{\"vpnId\":\"v1\"}", {{"Content-Type", "application/json"}});
    });
    auto keptAlive = std::async(std::launch::async, [port] {
        HttpsTestClient c(port, cert().certPem, 90000);
        auto first = c.request("GET", "/quick");
        if (!first) return first;
        std::this_thread::sleep_for(9500ms);
        // Its handler is a sleep of 11 s here: the idle time and the work add
        // up past the header limit, as a 1.6 s handler's would.
        return c.request("GET", "/slow");
    });
    ASSERT_TRUE(held.waitFor(1));
    std::this_thread::sleep_for(61s);
    held.at(0).answer(web::Response(200, "{\"errorCode\":0}"));

    auto get = slowGet.get();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "slow done");
    auto post = latePost.get();
    ASSERT_TRUE(post) << "the answer of a 61 s POST was lost";
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(post->body, "{\"errorCode\":0}");
    EXPECT_EQ(post->header("X-After"), "1");  // the after hook ran on the late answer
    auto kept = keptAlive.get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "slow done");
}

// Answers that wait hold no handler thread: with two handler threads, many
// waiting answers leave the other routes answering at once, and each waiting
// client gets its own answer, in whatever order they come.
TEST_F(WebAnswers, WaitingAnswersHoldNoThreadAndGoToTheirOwnClients) {
    start(3);
    const auto port = app.port();
    constexpr int kWaiting = 8;
    std::vector<std::future<std::optional<HttpTestResponse>>> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(std::async(std::launch::async, [port, i] {
            HttpsTestClient c(port, cert().certPem, 30000);
            return c.request("POST", "/later", "n" + std::to_string(i));
        }));
    ASSERT_TRUE(held.waitFor(kWaiting));
    HttpsTestClient quick(port, cert().certPem, 5000);
    auto q = quick.request("GET", "/quick");
    ASSERT_TRUE(q) << quick.lastError();
    EXPECT_EQ(q->body, "quick");

    // Answered from threads of the test, last first.
    std::vector<std::thread> answering;
    for (int i = kWaiting - 1; i >= 0; --i)
        answering.emplace_back([this, i] { held.at(i).answer(web::Response(200, "answer " + std::to_string(i))); });
    for (auto& t : answering) t.join();
    std::set<std::string> bodies;
    for (auto& w : waiting) {
        auto r = w.get();
        ASSERT_TRUE(r);
        bodies.insert(r->body);
    }
    EXPECT_EQ(bodies.size(), static_cast<size_t>(kWaiting));
    // A second answer to the same request goes nowhere.
    held.at(0).answer(web::Response(200, "again"));
}

TEST_F(WebAnswers, ADroppedAnswerIs500AndAGoneClientIsSeen) {
    start();
    HttpsTestClient dropped(app.port(), cert().certPem, 5000);
    auto r = dropped.request("POST", "/later", "drop");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);

    // A client that goes while its answer is being made: the handler can tell.
    {
        HttpsTestClient leaving(app.port(), cert().certPem, 5000);
        ASSERT_TRUE(leaving.sendRaw("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait"));
        ASSERT_TRUE(held.waitFor(1));
        EXPECT_FALSE(held.at(0).clientGone());
    }
    EXPECT_TRUE(waitUntil([&] { return held.at(0).clientGone(); }, 10s));
    held.at(0).answer(web::Response(200, "nobody reads this"));

    // A pipelined request sent while the first waits is kept and answered after it.
    HttpsTestClient pipelined(app.port(), cert().certPem, 5000);
    ASSERT_TRUE(pipelined.sendRaw("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
                                  "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.waitFor(2));
    std::this_thread::sleep_for(100ms);  // the second request is in the server's hands
    EXPECT_FALSE(held.at(1).clientGone());
    held.at(1).answer(web::Response(200, "first answer"));
    auto first = pipelined.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first answer");
    auto second = pipelined.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "quick");
}

// The end of a client's input alone is no sign that it has gone: one that
// half-closes its side after its request (a shutdown of writing, with or
// without a close_notify first, over TLS 1.3 or 1.2) still gets its answer,
// and the connection closes after it. One that closes its socket is seen gone
// (a reset answers what the server probes it with); the answer its handler
// then drops leaves no error line, while one dropped for a waiting client is
// a 500 and an error.
TEST_F(WebAnswers, AHalfClosedClientGetsItsAnswerAndOnlyAClosedOneIsGone) {
    testsupport::LogCapture log(testsupport::LogCapture::Install::Yes);
    start();
    struct Case {
        const char* name;
        bool closeNotify;
        int tls;
    };
    const Case cases[] = {{"half-close", false, TLS1_3_VERSION},
                          {"close_notify, then half-close", true, TLS1_3_VERSION},
                          {"half-close over TLS 1.2", false, TLS1_2_VERSION}};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestClient client(app.port(), cert().certPem, 10000);
        client.setProtocolRange(c.tls, c.tls);
        ASSERT_TRUE(client.sendRaw("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait"));
        ASSERT_EQ(client.tlsVersion(), c.tls);
        ASSERT_TRUE(client.shutdownWrite(c.closeNotify)) << client.lastError();
        ASSERT_TRUE(held.waitFor(++n));
        // The server reads the end of input at once; the client stays.
        EXPECT_FALSE(waitUntil([&] { return held.at(n - 1).clientGone(); }, 500ms));
        held.at(n - 1).answer(web::Response(200, std::string("answer to ") + c.name));
        auto r = client.readResponse();
        ASSERT_TRUE(r) << client.lastError();
        EXPECT_EQ(r->body, std::string("answer to ") + c.name);
        EXPECT_EQ(r->header("X-After"), "1");
        EXPECT_TRUE(client.peerClosed());  // no further request can come
    }

    {
        // It reads what came (the session tickets) until its read times out,
        // then closes: a plain end of input, no reset of its own.
        HttpsTestClient leaving(app.port(), cert().certPem, 300);
        ASSERT_TRUE(leaving.sendRaw("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait"));
        ASSERT_TRUE(held.waitFor(++n));
        EXPECT_FALSE(leaving.readResponse());
    }
    ASSERT_TRUE(waitUntil([&] { return held.at(n - 1).clientGone(); }, 10s));
    held.dropLast();
    HttpsTestClient dropped(app.port(), cert().certPem, 5000);
    auto r = dropped.request("POST", "/later", "drop");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(log.count("A handler dropped its answer unanswered", qlog::LogLevel::Error), 1u) << log.all();
    EXPECT_EQ(log.count("A handler dropped the answer of a client that has gone"), 1u) << log.all();
}

TEST_F(WebAnswers, StopWithAnswersOutstandingReturnsAndLateAnswersGoNowhere) {
    start();
    auto waiting = std::async(std::launch::async, [port = app.port()] {
        HttpsTestClient c(port, cert().certPem, 10000);
        return c.request("GET", "/later");
    });
    ASSERT_TRUE(held.waitFor(1));
    app.stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    EXPECT_FALSE(waiting.get());  // its connection went with the server
    EXPECT_TRUE(held.at(0).clientGone());
    held.at(0).answer(web::Response(200, "too late"));
}

// A listening socket held by the test on 127.0.0.1.
struct Holder {
    int fd = -1;
    explicit Holder(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
};

// The port is chosen by binding it: ports other sockets hold are passed over
// at that moment, the search wraps when it is told to, and without a search a
// taken port fails the start. In a network namespace of its own, where only
// the test's sockets hold ports.
TEST(WebPortSearch, TakesTheFirstPortItCanBind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of the test's own)";
    const uint16_t base = 20000;
    ASSERT_TRUE(runInOwnNetwork([&] {
        Holder a(base), b(base + 1);
        ASSERT_GE(a.fd, 0);
        ASSERT_GE(b.fd, 0);
        struct Case {
            const char* name;
            uint16_t port, last, wrap;
            int expected;  // 0: the start fails
        } cases[] = {
            {"next free above", base, static_cast<uint16_t>(base + 3), 0, base + 2},
            {"no search", base, 0, 0, 0},
            {"range exhausted", base, static_cast<uint16_t>(base + 1), 0, 0},
            {"wraps below", static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 1),
             static_cast<uint16_t>(base - 1), base - 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TestApp app;
            app.bindAddress("127.0.0.1").port(c.port).ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
            if (c.last || c.wrap) app.portSearch(c.last, c.wrap);
            auto run = app.runAsync();
            if (c.expected == 0) {
                EXPECT_FALSE(app.waitForServerStart(10s));
                EXPECT_THROW(run.get(), std::runtime_error);
                continue;
            }
            ASSERT_TRUE(app.waitForServerStart(10s));
            EXPECT_EQ(app.port(), c.expected);
            HttpsTestClient client(app.port(), cert().certPem);
            EXPECT_TRUE(client.connect()) << client.lastError();
            app.stop();
            run.get();
        }
    })) << "cannot make a network namespace";
}

// Failing accepts (descriptors run out) that come and go hundreds of times a
// minute write a bounded number of lines: the first failure and recovery,
// then one count per minute.
TEST(AcceptFailureLog, AFloodWritesABoundedNumberOfLines) {
    web::detail::AcceptFailureLog log;
    auto t = web::detail::AcceptFailureLog::Clock::time_point{} + 1h;
    std::vector<std::string> lines;
    for (int i = 0; i < 3 * 60 * 350; ++i) {  // 350 episodes a second for three minutes
        for (auto& l : log.failed(t, "Too many open files")) lines.push_back(l);
        if (auto l = log.recovered(t + 1ms)) lines.push_back(*l);
        t += std::chrono::microseconds(1000000 / 350);
    }
    EXPECT_LE(lines.size(), 3u * 4u);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Accepting a connection failed: Too many open files");
    EXPECT_EQ(lines[1], "Accepting connections again");
    // The next minute opens with the count of the one before.
    EXPECT_EQ(lines[2].rfind("Accepting a connection failed ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(" more times in the last minute"), std::string::npos) << lines[2];

    // A single failure after a quiet while is told again at once.
    web::detail::AcceptFailureLog quiet;
    auto later = t + 10min;
    EXPECT_EQ(quiet.failed(later, "x").size(), 1u);
    EXPECT_TRUE(quiet.recovered(later));
    EXPECT_TRUE(quiet.failed(later + 5s, "x").empty());
    EXPECT_FALSE(quiet.recovered(later + 6s));
}

}  // namespace
