// The HTTPS server on 127.0.0.1 with an ephemeral port and a certificate made here.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "service/core/web/Server.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Refuses "/private..." without "X-Token: ok"; stamps every answer.
struct GateMiddleware {
    // Request-scoped state handed to both hooks of the same request; the flag tells after_handle
    // whether before_handle ran for it.
    struct Context {
        bool before = false;
    };
    // Runs before routing on every request, static files and refusals included. It records the
    // path under the mutex, throws for "/mw-throws" so that a failing hook can be tested, and ends
    // the answer with 401 for a gated path without the token. A test below sends the header as
    // "X-TOKEN" and expects it to pass, so the lookup by "x-token" must ignore case.
    void before_handle(web::Request& req, web::Response& res, Context& ctx) {
        ctx.before = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seenPaths.push_back(req.path);
        }
        if (req.path == "/mw-throws") throw std::runtime_error("hook failed");
        // rfind with position 0 is a prefix test, so "/private/data" is gated and so is any path
        // merely starting with "/private", such as "/privateer".
        if (req.path.rfind("/private", 0) == 0 && req.getHeaderValue("x-token") != "ok") {
            res.code = 401;
            res.end("Unauthorized");
        }
    }
    // Every test expects "after-before", never "after-only", so the after hook running without the
    // before hook would show up as a failed expectation.
    void after_handle(web::Request&, web::Response& res, Context& ctx) {
        res.addHeader("X-After", ctx.before ? "after-before" : "after-only");
    }
    // Hooks run on several server threads at once, so seenPaths is only touched under this mutex,
    // also by the tests through getMiddleware().
    std::mutex mutex;
    std::vector<std::string> seenPaths;
};

using TestApp = web::App<GateMiddleware>;

// Made once and shared by every test; the initialisation of a function-local static is thread-safe
// in C++11, so concurrent first calls are fine.
const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

// Parent folders are created first so nested paths such as "css/site.css" can be written. The
// temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the function returns.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh temporary folder, a fresh App with the routes below and its own block
// state. start() must be called after any limits() change, because the tests set limits on app
// before running it.
class WebServer : public ::testing::Test {
protected:
    // Builds a static tree with three symlinks: "leak.txt" and "up" point outside the static
    // folder, and "alias.txt" stays inside it. The traversal and cache tests depend on this
    // layout.
    void SetUp() override {
        staticDir = tmp.path() / "static";
        writeFile(staticDir / "index.html", "<html>index</html>");
        writeFile(staticDir / "app.js", "console.log(1);");
        writeFile(staticDir / "css" / "site.css", "body{}");
        writeFile(staticDir / "data.json", "{\"a\":1}");
        // The explicit length of 10 keeps the bytes after the embedded zero, which a construction
        // from the bare pointer would cut off.
        writeFile(staticDir / "img" / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10));
        writeFile(staticDir / "fonts" / "f.woff2", "wOF2");
        writeFile(staticDir / "favicon.ico", "ico");
        writeFile(staticDir / "readme.txt", "hello");
        writeFile(staticDir / "a b.txt", "blank");
        // secret.txt sits beside the static folder, not inside it; its text is the marker the
        // traversal tests look for in every answer.
        writeFile(tmp.path() / "secret.txt", "TOP-SECRET");
        fs::create_symlink("../secret.txt", staticDir / "leak.txt");
        fs::create_symlink("..", staticDir / "up");
        fs::create_symlink("readme.txt", staticDir / "alias.txt");

        // The body is pasted into the answer unchanged, so a body of {"x":[1,2]} comes back as
        // {"got":{"x":[1,2]}}, which lets the tests compare bytes exactly.
        app.route("/api/echo", {web::Method::Post}, [](const web::Request& r) {
            web::Response res(200, "{\"got\":" + r.body + "}");
            res.setHeader("Content-Type", "application/json");
            return res;
        });
        // The query is echoed raw, without decoding. The header is asked for in capitals while the
        // test sends "user-agent", which checks that header names ignore case.
        app.route("/api/info", {web::Method::Get}, [](const web::Request& r) {
            return web::Response(200, "{\"query\":\"" + r.query + "\",\"agent\":\"" +
                                          r.getHeaderValue("USER-AGENT") + "\",\"from\":\"" +
                                          r.remoteIpAddress + "\"}");
        });
        // Two addHeader calls with the same name must give two Set-Cookie lines; the test reads
        // them with headerAll in this order.
        app.route("/api/cookies", {web::Method::Get}, [](const web::Request&) {
            web::Response res(204);
            res.addHeader("Set-Cookie", "a=1");
            res.addHeader("Set-Cookie", "b=2");
            return res;
        });
        app.route("/private/data", {web::Method::Get}, [](const web::Request&) { return web::Response("secret data"); });
        // "<string>" matches exactly one path segment and passes it decoded:
        // "/icons/M1_2.0%20x.png" gives the name "M1_2.0 x.png".
        app.route("/icons/<string>", {web::Method::Get},
                  [](const web::Request&, const std::string& name) { return web::Response(200, "icon:" + name); });
        app.route("/throw/std", {web::Method::Get},
                  [](const web::Request&) -> web::Response { throw std::runtime_error("boom"); });
        // Throws a non-std value, so the server's catch must handle any exception type and still
        // answer 500.
        app.route("/throw/int", {web::Method::Get}, [](const web::Request&) -> web::Response { throw 7; });
        // Holds a handler thread until released. blockedCount lets the tests count how many
        // handlers are running at once. The 10 s bound frees the thread even if a test fails
        // before setting released.
        app.route("/block", {web::Method::Get}, [this](const web::Request&) {
            std::unique_lock<std::mutex> lock(blockMutex);
            blocked = true;
            ++blockedCount;
            blockCv.notify_all();
            blockCv.wait_for(lock, 10s, [&] { return released; });
            return web::Response("released");
        });
        // Keeps its I/O thread busy until released, as a long signature would.
        app.route(
            "/inline/hold", {web::Method::Get},
            [this](const web::Request&) {
                // Writes its thread as "io <id>", the same form /inline/where answers with, so a
                // test can compare the held thread with the threads that answer others.
                std::ostringstream id;
                id << "io " << std::this_thread::get_id();
                std::unique_lock<std::mutex> lock(blockMutex);
                heldOn = id.str();
                blocked = true;
                blockCv.notify_all();
                blockCv.wait_for(lock, 10s, [&] { return released; });
                return web::Response("released");
            },
            web::Handling::Inline);
        // Inline routes: where they run, and one that needs the pool after all.
        app.route(
            "/inline/where", {web::Method::Get},
            [](const web::Request&) {
                std::ostringstream id;
                id << std::this_thread::get_id();
                // mayBlock() is true only when the route runs on a handler-pool thread, so the
                // body names the kind of thread and its id.
                return web::Response(200, std::string(web::mayBlock() ? "pool " : "io ") + id.str());
            },
            web::Handling::Inline);
        app.route(
            "/inline/defer", {web::Method::Get},
            [this](const web::Request&) {
                // One request raises this counter twice: first on the I/O thread, where WouldBlock
                // sends it to the pool, then again on the pool thread, where it answers.
                ++deferCalls;
                if (!web::mayBlock()) throw web::WouldBlock();
                return web::Response(200, "from the pool");
            },
            web::Handling::Inline);
        app.route(
            "/inline/throw", {web::Method::Get},
            [](const web::Request&) -> web::Response { throw std::runtime_error("inline boom"); },
            web::Handling::Inline);
        app.route("/blocking/where", {web::Method::Get}, [](const web::Request&) {
            return web::Response(200, web::mayBlock() ? "pool" : "io");
        });
        // Inline async routes: answered from the I/O thread, or handed to the pool.
        app.routeAsync(
            "/async/inline/where", {web::Method::Get},
            [](const web::Request&, web::Responder r) { r.answer(web::Response(200, web::mayBlock() ? "pool" : "io")); },
            web::Handling::Inline);
        app.routeAsync(
            "/async/inline/defer", {web::Method::Get},
            [this](const web::Request& req, web::Responder r) {
                ++asyncDeferCalls;
                if (!web::mayBlock()) throw web::WouldBlock();
                // The responder, the rerun flag and the path are captured by value, so the
                // detached thread can answer after the handler has returned. The flag shows the
                // answer comes from the rerun after WouldBlock.
                std::thread([r, again = web::runAgainAfterWouldBlock(), path = req.path] {
                    r.answer(web::Response(200, std::string("from the pool") + (again ? ", again " : " ") + path));
                }).detach();
            },
            web::Handling::Inline);
        // Throws before the responder is ever used; the test expects a 500 answer all the same.
        app.routeAsync(
            "/async/inline/throw", {web::Method::Get},
            [](const web::Request&, web::Responder) { throw std::runtime_error("inline async boom"); },
            web::Handling::Inline);
        // Port 0 lets the system pick a free port; app.port() gives the real one once the server
        // has started.
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem)).staticDir(staticDir);
    }

    // The tests' own notes read this count as one more than the I/O threads: 2 gives one I/O
    // thread, 3 gives two, 5 gives up to four (fewer on fewer cores).
    void start(unsigned concurrency = 3) {
        app.concurrency(concurrency);
        done = app.runAsync();
        // port() is only meaningful after the start succeeds, so a failed start ends the test
        // here.
        ASSERT_TRUE(app.waitForServerStart());
        ASSERT_NE(app.port(), 0);
    }

    // done is invalid for tests that never called start() (they run their own App), so the wait is
    // skipped for them.
    void TearDown() override {
        app.stop();
        if (done.valid()) {
            EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        }
    }

    // Each call opens a new client that checks the server against the test certificate.
    std::unique_ptr<HttpsTestClient> client() { return std::make_unique<HttpsTestClient>(app.port(), cert().certPem); }

    TempDir tmp;
    fs::path staticDir;
    TestApp app;
    std::future<void> done;
    std::mutex blockMutex;
    std::condition_variable blockCv;
    // blocked, blockedCount, released and heldOn are shared between handler threads and the test,
    // and are only touched while holding blockMutex.
    bool blocked = false;
    int blockedCount = 0;
    bool released = false;
    std::string heldOn;
    // These counters are atomic because the handlers that raise them run on server threads.
    std::atomic<int> deferCalls{0};
    std::atomic<int> asyncDeferCalls{0};
};

// One connection serves every case, including the 404, which the connects() check at the end
// relies on.
TEST_F(WebServer, ServesStaticFilesWithTheirTypesOverVerifiedTls) {
    start();
    auto c = client();
    struct Case {
        const char* path;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/", "text/html", "<html>index</html>"},
        {"/index.html", "text/html", "<html>index</html>"},
        {"/app.js", "application/javascript", "console.log(1);"},
        {"/css/site.css", "text/css", "body{}"},
        {"/data.json", "application/json", "{\"a\":1}"},
        {"/img/logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
        {"/fonts/f.woff2", "font/woff2", "wOF2"},
        {"/favicon.ico", "image/x-icon", "ico"},
        {"/readme.txt?v=3", "text/plain", "hello"},
        {"/a%20b.txt", "text/plain", "blank"},
        {"/alias.txt", "text/plain", "hello"},  // a symlink that stays inside is fine
    };
    for (const auto& cs : cases) {
        // The query in "/readme.txt?v=3" is ignored for the file lookup, and "%20" is decoded to
        // find "a b.txt".
        auto r = c->request("GET", cs.path);
        ASSERT_TRUE(r) << cs.path << ": " << c->lastError();
        EXPECT_EQ(r->status, 200) << cs.path;
        EXPECT_EQ(r->header("Content-Type"), cs.type) << cs.path;
        EXPECT_EQ(r->body, cs.body) << cs.path;
        EXPECT_EQ(r->header("X-After"), "after-before") << cs.path;
    }
    // The default negotiation must reach at least TLS 1.2.
    EXPECT_GE(c->tlsVersion(), TLS1_2_VERSION);

    // HEAD gives the length of the file ("hello" is 5 bytes) without sending the body.
    auto head = c->request("HEAD", "/readme.txt");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "5");

    auto missing = c->request("GET", "/nothing.html");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->header("X-After"), "after-before");
    // The 404 did not close the connection, so all requests used the single connection.
    EXPECT_EQ(c->connects(), 1) << "keep-alive: one connection for all requests";
}

TEST_F(WebServer, RoutesAnswerByPathAndMethod) {
    start();
    auto c = client();
    auto echo = c->request("POST", "/api/echo", "{\"x\":[1,2]}");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 200);
    EXPECT_EQ(echo->header("Content-Type"), "application/json");
    EXPECT_EQ(echo->body, "{\"got\":{\"x\":[1,2]}}");

    // The query keeps its escapes ("%26", "+"), the client address is the loopback one, and a
    // handler that sets no type gets the plain-text default.
    auto info = c->request("GET", "/api/info?q=a%26b+c&z=1", "", {{"user-agent", "tester/1"}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, "{\"query\":\"q=a%26b+c&z=1\",\"agent\":\"tester/1\",\"from\":\"127.0.0.1\"}");
    EXPECT_EQ(info->header("Content-Type"), "text/plain; charset=utf-8");

    auto cookies = c->request("GET", "/api/cookies");
    ASSERT_TRUE(cookies);
    EXPECT_EQ(cookies->status, 204);
    EXPECT_EQ(cookies->headerAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

    auto icon = c->request("GET", "/icons/M1_2.0%20x.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->body, "icon:M1_2.0 x.png");

    struct Refused {
        const char* method;
        const char* path;
        int status;
        const char* allow;
    };
    // A 405 answer lists the methods registered for the path in Allow; a 404 has no Allow, and
    // header() gives "" when a header is absent.
    const Refused refused[] = {
        {"GET", "/api/echo", 405, "POST"},
        {"POST", "/api/info", 405, "GET"},
        {"DELETE", "/icons/a.png", 405, "GET"},
        {"POST", "/nowhere", 404, ""},
        {"GET", "/icons/", 404, ""},        // no parameter: not the icon route
        {"GET", "/icons/a/b.png", 404, ""},  // two segments: not the icon route either
    };
    for (const auto& r : refused) {
        auto res = c->request(r.method, r.path);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, r.status) << r.method << " " << r.path;
        EXPECT_EQ(res->header("Allow"), r.allow) << r.path;
        EXPECT_EQ(res->header("X-After"), "after-before") << r.path;
    }
    // None of the refusals closed the connection.
    EXPECT_EQ(c->connects(), 1);
}

TEST_F(WebServer, BeforeHookEndsTheAnswerAndAfterHookStillStampsIt) {
    start();
    auto c = client();
    auto refused = c->request("GET", "/private/data");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "Unauthorized");
    EXPECT_EQ(refused->header("X-After"), "after-before");

    // The gate sees the decoded path, as the router does: an escaped letter does not slip past it.
    auto escaped = c->request("GET", "/%70rivate/data");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->status, 401);

    auto allowed = c->request("GET", "/private/data", "", {{"X-TOKEN", "ok"}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    EXPECT_EQ(allowed->body, "secret data");
    EXPECT_EQ(allowed->header("X-After"), "after-before");

    // All three requests reached the gate. The escaped one is recorded as "/private/data", which
    // shows the hook saw the decoded path.
    std::lock_guard<std::mutex> lock(app.getMiddleware().mutex);
    EXPECT_EQ(app.getMiddleware().seenPaths,
              (std::vector<std::string>{"/private/data", "/private/data", "/private/data"}));
}

// Each attempt uses escapes, backslashes, NUL, doubled slashes or symlinks to reach secret.txt.
TEST_F(WebServer, RefusesEveryWayOutOfTheStaticFolder) {
    start();
    const char* attempts[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/css/..%2f..%2fsecret.txt",
        "/css/%2e%2e/%2e%2e/secret.txt",
        "/..%5csecret.txt",
        "/leak.txt",
        "/up/secret.txt",
        "/up/static/../secret.txt",
        "/%00/../secret.txt",
        "/.%2e/secret.txt",
        "//secret.txt",
    };
    for (const char* path : attempts) {
        auto c = client();  // a refusal may close the connection; start fresh each time
        auto r = c->request("GET", path);
        ASSERT_TRUE(r) << path << ": " << c->lastError();
        // Either status passes, so the test does not fix which stage refuses each path, only that
        // nothing is served.
        EXPECT_TRUE(r->status == 400 || r->status == 404) << path << " -> " << r->status;
        EXPECT_EQ(r->body.find("TOP-SECRET"), std::string::npos) << path;
        // Even refusals made before any file lookup pass through the after hook.
        EXPECT_EQ(r->header("X-After").empty(), false) << path;
    }
}

TEST_F(WebServer, FailingHandlersAnswer500AndTheServerGoesOn) {
    start(2);  // one I/O thread: had it died, nothing after the failures would be answered
    auto c = client();
    // "/mw-throws" fails in the before hook rather than in a route, and still gets 500.
    for (const char* path : {"/throw/std", "/throw/int", "/mw-throws", "/throw/std"}) {
        auto r = c->request("GET", path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 500) << path;
    }
    auto again = c->request("GET", "/throw/std");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header("X-After"), "after-before") << "the route's failure still passes the after hook";
    auto ok = c->request("GET", "/readme.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The 500 answers kept the connection open; the second client then shows new connections are
    // still accepted.
    EXPECT_EQ(c->connects(), 1);
    HttpsTestClient other(app.port(), cert().certPem);
    auto fresh = other.request("GET", "/index.html");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
}

TEST_F(WebServer, BlockedHandlerDoesNotHoldUpOtherConnections) {
    start(3);  // two I/O threads
    std::optional<HttpTestResponse> slow;
    // The slow request runs on its own thread because it blocks until released; its 15 s client
    // timeout outlasts the handler's 10 s bound.
    std::thread t([&] {
        HttpsTestClient c(app.port(), cert().certPem, 15000);
        slow = c.request("GET", "/block");
    });
    {
        std::unique_lock<std::mutex> lock(blockMutex);
        // Waiting until the handler is actually running makes sure the next request overlaps it.
        ASSERT_TRUE(blockCv.wait_for(lock, 10s, [&] { return blocked; }));
    }
    auto c = client();
    // This request is made while the handler is still held, and released is only set after it
    // returns, so its success shows it was not queued behind the blocked one.
    auto r = c->request("GET", "/readme.txt");
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        // released is set under the lock so the handler's wait predicate cannot miss it; the
        // notify follows.
        released = true;
    }
    blockCv.notify_all();
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "released");
}

// Handlers run apart from the connections' I/O threads: while some block (a
// slow cloud call), fresh clients, as many as there are I/O threads and more,
// get their answers. With every handler thread held, static files still come.
TEST_F(WebServer, HandlersThatBlockDelayNoOtherClient) {
    struct Case {
        int blockers;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {1, {"/api/info", "/icons/a.png", "/readme.txt", "/"}},
        {2, {"/readme.txt", "/css/site.css"}},  // concurrency 3: both handler threads held
    };
    start(3);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.blockers);
        {
            // The previous case left released true and the count raised, so both are reset before
            // new blockers start.
            std::lock_guard<std::mutex> lock(blockMutex);
            blockedCount = 0;
            released = false;
        }
        std::atomic<int> slowDone{0};
        // Each slow thread writes only its own slot, and the slots are read only after join.
        std::vector<std::string> slowBodies(cs.blockers);
        std::vector<std::thread> slow;
        for (int i = 0; i < cs.blockers; ++i) {
            slow.emplace_back([&, i] {
                HttpsTestClient c(app.port(), cert().certPem, 15000);
                if (auto r = c.request("GET", "/block")) slowBodies[i] = r->body;
                ++slowDone;
            });
        }
        {
            std::unique_lock<std::mutex> lock(blockMutex);
            // Waits until exactly as many handlers are running as the case started, so the fresh
            // clients below really meet held threads.
            ASSERT_TRUE(blockCv.wait_for(lock, 10s, [&] { return blockedCount == cs.blockers; }));
        }
        // Six fresh connections per case, more than the two I/O threads, so new connections are
        // also accepted while handlers block.
        for (int n = 0; n < 6; ++n) {
            auto c = client();
            for (const auto& path : cs.paths) {
                auto r = c->request("GET", path);
                ASSERT_TRUE(r) << path << ": " << c->lastError();
                EXPECT_EQ(r->status, 200) << path;
            }
        }
        // Nothing has been released yet, so a non-zero count would mean a blocked request ended
        // early and the overlap was not tested.
        EXPECT_EQ(slowDone.load(), 0) << "the blocked handlers were still running";
        {
            std::lock_guard<std::mutex> lock(blockMutex);
            released = true;
        }
        blockCv.notify_all();
        for (auto& t : slow) t.join();
        for (const auto& body : slowBodies) EXPECT_EQ(body, "released");
    }
}

// Inline routes (async ones too) answer on the I/O thread, also while every handler thread is
// held; one that would block moves to the pool and runs there once more.
TEST_F(WebServer, InlineRoutesAnswerOnTheIoThreadAndMoveToThePoolWhenTheyWouldBlock) {
    // The cases run one after another on fresh clients; the deferred ones raise their counters
    // twice each.
    start(3);  // two I/O threads, two handler threads
    struct Case {
        const char* path;
        int status;
        std::string bodyStart;
    };
    const Case cases[] = {
        {"/inline/where", 200, "io "},
        {"/blocking/where", 200, "pool"},
        {"/inline/throw", 500, ""},
        {"/inline/defer", 200, "from the pool"},
        {"/async/inline/where", 200, "io"},
        {"/async/inline/throw", 500, ""},
        // The request the pool's run reads is the one the I/O thread had.
        {"/async/inline/defer", 200, "from the pool, again /async/inline/defer"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.path);
        auto c = client();
        auto r = c->request("GET", cs.path);
        ASSERT_TRUE(r) << c->lastError();
        EXPECT_EQ(r->status, cs.status);
        // A prefix check: "rfind(x, 0) == 0" holds when the body starts with x, and an empty start
        // matches any body, such as those of the 500 answers.
        EXPECT_EQ(r->body.rfind(cs.bodyStart, 0), 0u) << r->body;
        // Exactly one X-After even for the deferred routes shows the rerun on the pool did not run
        // the after hook again.
        EXPECT_EQ(r->headerAll("X-After"), std::vector<std::string>{"after-before"}) << "the after hook ran once";
    }
    EXPECT_EQ(deferCalls.load(), 2) << "once on the I/O thread, once on the pool";
    EXPECT_EQ(asyncDeferCalls.load(), 2) << "once on the I/O thread, once on the pool";

    // Both handler threads held: inline routes still answer, deferred ones wait.
    std::vector<std::thread> slow;
    // Two /block requests fill both handler threads.
    for (int i = 0; i < 2; ++i)
        slow.emplace_back([&] {
            HttpsTestClient c(app.port(), cert().certPem, 15000);
            c.request("GET", "/block");
        });
    {
        std::unique_lock<std::mutex> lock(blockMutex);
        ASSERT_TRUE(blockCv.wait_for(lock, 10s, [&] { return blockedCount == 2; }));
    }
    std::optional<HttpTestResponse> deferred;
    // The deferred request waits for a free pool thread, so it is made on its own thread; the test
    // must not block on it.
    std::thread waiting([&] {
        HttpsTestClient c(app.port(), cert().certPem, 15000);
        deferred = c.request("GET", "/inline/defer");
    });
    // With the pool full, inline routes are still answered on the I/O threads.
    for (int i = 0; i < 4; ++i) {
        auto c = client();
        auto r = c->request("GET", "/inline/where");
        ASSERT_TRUE(r) << c->lastError();
        EXPECT_EQ(r->body.rfind("io ", 0), 0u) << r->body;
    }
    // Still empty after four inline round trips, so the deferred request is waiting for the pool
    // and was not answered inline.
    EXPECT_FALSE(deferred.has_value()) << "answered with every handler thread held";
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        released = true;
    }
    blockCv.notify_all();
    for (auto& t : slow) t.join();
    waiting.join();
    ASSERT_TRUE(deferred);
    // Once the blockers are released, the deferred request runs on the pool and answers there.
    EXPECT_EQ(deferred->body, "from the pool");
}

// However many handlers block, no more run at once than the pool's threads (a
// few more than the cores); the others wait in its queue and run after.
TEST_F(WebServer, BlockingHandlersBeyondThePoolWaitInItsQueue) {
    start(256);  // as the service's API server
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // The test's expected pool size: the available cores, but at least 4. On 2 cores cap is 4, so
    // 7 requests are sent and 3 must wait in the queue.
    const int cap = std::max(4, CPU_COUNT(&set));
    const int requests = cap + 3;
    std::atomic<int> sent{0}, answered{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < requests; ++i)
        slow.emplace_back([&] {
            HttpsTestClient c(app.port(), cert().certPem, 20000);
            // Connecting and sending apart from reading lets sent count only requests that have
            // actually gone out.
            if (!c.connect() || !c.sendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")) return;
            {
                // Under the lock, so that the wait below cannot miss the last one.
                std::lock_guard<std::mutex> lock(blockMutex);
                ++sent;
            }
            blockCv.notify_all();
            if (auto r = c.readResponse(); r && r->body == "released") ++answered;
        });
    bool allWaiting = false;
    {
        std::unique_lock<std::mutex> lock(blockMutex);
        // Returns true once cap handlers are running and every request has been sent; false after
        // 10 s.
        allWaiting = blockCv.wait_for(lock, 10s, [&] { return blockedCount >= cap && sent == requests; });
    }
    // On timeout the handlers are released before join, so the threads end instead of hanging the
    // test.
    if (!allWaiting) {
        ADD_FAILURE() << "the requests did not all arrive";
        {
            std::lock_guard<std::mutex> lock(blockMutex);
            released = true;
        }
        blockCv.notify_all();
        for (auto& t : slow) t.join();
        return;
    }
    // Round trips after every request was sent: the server has read them all.
    for (int i = 0; i < 2; ++i) {
        auto c = client();
        auto r = c->request("GET", "/inline/where");
        ASSERT_TRUE(r) << c->lastError();
    }
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        // Exactly cap handlers are running, not more, even though requests exceed it by 3.
        EXPECT_EQ(blockedCount, cap) << "handlers ran beyond the pool's threads";
        released = true;
    }
    blockCv.notify_all();
    for (auto& t : slow) t.join();
    EXPECT_EQ(answered.load(), requests);
    // After the release, the queued requests ran too: one handler run per request.
    EXPECT_EQ(blockedCount, requests);
}

// A thread busy with one connection takes no new one: while an inline
// handler holds its I/O thread, new connections are taken and answered by the
// other threads, none of them waiting for the busy one.
TEST_F(WebServer, NewConnectionsGoToFreeThreadsWhileOneThreadIsBusy) {
    // Needs at least two I/O threads, so it is skipped on a single core.
    start(5);  // up to four I/O threads
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one I/O thread only";
    std::optional<HttpTestResponse> held;
    // The held request ties up one I/O thread, because inline routes run there.
    std::thread holder([&] { held = client()->request("GET", "/inline/hold"); });
    {
        std::unique_lock<std::mutex> lock(blockMutex);
        ASSERT_TRUE(blockCv.wait_for(lock, 10s, [&] { return blocked; }));
    }
    std::set<std::string> answeredOn;
    for (int i = 0; i < 12; ++i) {
        auto c = client();
        auto r = c->request("GET", "/inline/where");
        ASSERT_TRUE(r) << c->lastError();
        // Every answer must come from an I/O thread, in the same "io <id>" form as heldOn.
        ASSERT_EQ(r->body.rfind("io ", 0), 0u) << r->body;
        answeredOn.insert(r->body);
    }
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        // heldOn names the held thread, so zero matches means none of the twelve new connections
        // was served by it.
        EXPECT_EQ(answeredOn.count(heldOn), 0u) << "a new connection waited for the busy thread";
        released = true;
    }
    blockCv.notify_all();
    holder.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "released");
}

// A connection kept open after its first answer settles on one thread for
// all its later requests, and kept connections fill one thread (four each)
// before the next thread gets any. With four I/O threads, one of them takes
// no kept connection, however many there are: it stays free for the clients
// on the same machine and for new connections.
TEST_F(WebServer, KeptConnectionsSettleOnOneThreadAndFillThreadsInTurn) {
    start(5);  // up to four I/O threads
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const bool severalThreads = CPU_COUNT(&set) > 1;
    // I/O threads are capped at four and by the core count; the final check expects three used
    // with four, and all of them otherwise.
    const int ioThreads = std::min(4, CPU_COUNT(&set));
    constexpr int kConnections = 20;
    std::vector<std::unique_ptr<HttpsTestClient>> open;
    std::vector<std::string> settledOn;
    for (int i = 0; i < kConnections; ++i) {
        open.push_back(client());
        std::set<std::string> later;
        // Four requests per connection. The first answer is left out of the check, which only
        // requires the later three to share one thread.
        for (int k = 0; k < 4; ++k) {
            auto r = open.back()->request("GET", "/inline/where");
            ASSERT_TRUE(r) << open.back()->lastError();
            ASSERT_EQ(r->body.rfind("io ", 0), 0u) << r->body;
            if (k > 0) later.insert(r->body);
        }
        // One distinct thread among the later answers means the connection stayed on one thread.
        ASSERT_EQ(later.size(), 1u) << "connection " << i << " moved between its requests";
        settledOn.push_back(*later.begin());
    }
    // Kept connections 0 to 3 share a thread, and 4 to 7 share another.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(settledOn[i], settledOn[0]) << "connection " << i;
    for (int i = 5; i < 8; ++i) EXPECT_EQ(settledOn[i], settledOn[4]) << "connection " << i;
    if (severalThreads) {
        EXPECT_NE(settledOn[4], settledOn[0]) << "a fifth kept connection joined a full thread";
    }
    const std::set<std::string> used(settledOn.begin(), settledOn.end());
    // Example: with 2 cores there are two I/O threads and both take kept connections; with four
    // I/O threads only three do, whatever the 20 connections would need.
    EXPECT_EQ(static_cast<int>(used.size()), ioThreads == 4 ? 3 : ioThreads)
        << "kept connections settled on " << used.size() << " of " << ioThreads << " I/O threads";
}

// Static answers are cached; every kind of change to a file is seen by the
// next request.
TEST_F(WebServer, ChangedStaticFilesAreServedFresh) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"rewritten in place, other size", [](const fs::path& f) { writeFile(f, "changed text"); }, 200, "changed text"},
        {"replaced by rename, same size",
         [](const fs::path& f) {
             // Same size as "hello" but different bytes, written under a new name and moved into
             // place, so a check of size alone would miss the change.
             writeFile(f.string() + ".new", "HELLO");
             fs::rename(f.string() + ".new", f);
         },
         200, "HELLO"},
        {"removed", [](const fs::path& f) { fs::remove(f); }, 404, ""},
        {"replaced by a symlink out of the folder",
         [this](const fs::path& f) {
             fs::remove(f);
             fs::create_symlink(tmp.path() / "secret.txt", f);
         },
         404, ""},
    };
    start();
    auto c = client();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // Each case starts from the same cached "hello"; the removal at the end of the loop makes
        // sure this write never goes through a symlink into secret.txt.
        writeFile(staticDir / "readme.txt", "hello");
        fs::path file = staticDir / "readme.txt";
        for (int i = 0; i < 2; ++i) {  // the second answer comes from the cache
            auto r = c->request("GET", "/readme.txt");
            ASSERT_TRUE(r);
            ASSERT_EQ(r->body, "hello");
        }
        cs.change(file);
        auto r = c->request("GET", "/readme.txt");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, cs.status);
        if (cs.status == 200) {
            EXPECT_EQ(r->body, cs.body);
        }
        if (fs::is_symlink(file)) fs::remove(file);
    }
    // A 404 is not remembered: the file created afterwards is served on the next request.
    auto missing = c->request("GET", "/late.txt");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    writeFile(staticDir / "late.txt", "late");
    auto r = c->request("GET", "/late.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "late");
}

TEST_F(WebServer, OversizedAndMalformedRequestsGetClearAnswers) {
    web::ServerLimits limits;
    // Limits are set on app before start(), which does not set them itself here.
    limits.headerLimit = 2048;
    limits.bodyLimit = 1024;
    app.limits(limits);
    start();
    struct Case {
        std::string raw;
        int status;
    };
    // Example: 5000 exceeds the 1024 body bound giving 413; a 4000-byte header exceeds 2048 giving
    // 431; a header without a colon, a bad escape and a relative target give 400; a body of
    // exactly 1024 is accepted.
    const Case cases[] = {
        {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), 413},
        {"GET /readme.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", 431},
        {"GET /readme.txt HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
        {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'a'), 200},
    };
    for (const auto& cs : cases) {
        auto c = client();
        ASSERT_TRUE(c->sendRaw(cs.raw)) << c->lastError();
        auto r = c->readResponse();
        ASSERT_TRUE(r) << cs.raw.substr(0, 40) << ": " << c->lastError();
        EXPECT_EQ(r->status, cs.status) << cs.raw.substr(0, 40);
        EXPECT_FALSE(r->header("X-After").empty()) << "after hook on every answer";
        // Only refusals must close; the accepted request leaves the connection open.
        if (cs.status != 200) {
            EXPECT_TRUE(c->peerClosed()) << "closed after a refusal";
        }
    }
}

// Messages larger than the socket buffers take many TLS records each way, so
// the server waits for the socket mid-message, and a request sent in the same
// write as the one before it is answered from bytes already read; many small
// answers in a row, the last one before the server closes, arrive whole.
TEST_F(WebServer, LargeAndPipelinedRequestsArriveWhole) {
    web::ServerLimits limits;
    // Raised to 4 MiB so the 3 MiB echo body fits.
    limits.bodyLimit = 4u << 20;
    app.limits(limits);
    std::string big(8u << 20, '\0');
    // A repeating pattern of 23 letters, so any lost, doubled or reordered chunk changes the
    // bytes, not only the length.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    writeFile(staticDir / "big.bin", big);
    const std::string mid = big.substr(7, 12000);
    writeFile(staticDir / "mid.bin", mid);
    start();
    // 3 MiB taken from offset 1000, larger than the socket buffers, so it takes many TLS records.
    const std::string body = big.substr(1000, 3u << 20);
    auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
    struct Case {
        std::string what;
        std::string raw;
        std::vector<std::string> bodies;  // the answers in order, all 200
        bool closes = false;              // the server closes after the last
    };
    const Case cases[] = {
        {"large file", get("/big.bin"), {big}},
        {"large body, then a request in the same write",
         "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
             get("/readme.txt"),
         {"{\"got\":" + body + "}", "hello"}},
        {"three small requests in one write", get("/readme.txt") + get("/index.html") + get("/api/info?q=3"),
         {"hello", "<html>index</html>", "{\"query\":\"q=3\",\"agent\":\"\",\"from\":\"127.0.0.1\"}"}},
        {"200 small answers queued, the last before a close", [&] {
             std::string raw;
             for (int i = 0; i < 199; ++i) raw += get("/mid.bin");
             // Only the 200th request asks to close, so the server must send all 200 answers
             // before closing.
             return raw + "GET /mid.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
         }(),
         std::vector<std::string>(200, mid), true},
    };
    for (const auto& cs : cases) {
        auto c = client();
        ASSERT_TRUE(c->sendRaw(cs.raw)) << cs.what << ": " << c->lastError();
        for (const auto& expected : cs.bodies) {
            auto r = c->readResponse();
            ASSERT_TRUE(r) << cs.what << ": " << c->lastError();
            EXPECT_EQ(r->status, 200) << cs.what;
            EXPECT_EQ(r->body.size(), expected.size()) << cs.what;
            // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of body; the
            // size check above reports the mismatch.
            EXPECT_TRUE(r->body == expected) << cs.what;
        }
        if (cs.closes) {
            EXPECT_TRUE(c->peerClosed()) << cs.what;
        }
    }
}

// Each I/O thread has a TLS context of its own; a session ticket from one
// connection resumes the session on the next, whichever thread takes it.
TEST_F(WebServer, SessionTicketsResumeOnEveryIoThread) {
    start(5);  // four I/O threads
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    // Only TLS 1.3, where tickets come after the handshake, and whether a session was resumed is
    // what the test checks.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // No verification: this test is about resumption, not about the certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Counts the tickets that arrive (the callback does not keep them).
    static std::atomic<int> tickets{0};
    // The static survives between runs of the test, so it is reset; it is static because the
    // callback must be a lambda without captures.
    tickets = 0;
    // The client cache keeps nothing itself: the new-session callback only counts, and the session
    // to reuse is taken with SSL_get1_session.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Returning 0 tells OpenSSL the callback took no reference to the session.
    SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION*) {
        ++tickets;
        return 0;
    });
    SSL_SESSION* session = nullptr;
    // One request with Connection: close, read to the end (the tickets come
    // before the answer); whether the session was resumed, or nullopt.
    auto once = [&]() -> std::optional<bool> {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(app.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::optional<bool> result;
        SSL* ssl = SSL_new(ctx);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ssl) {
            SSL_set_fd(ssl, fd);
            // Each connection offers the newest session, so every connection after the first
            // should resume.
            if (session) SSL_set_session(ssl, session);
            const std::string req = "GET /readme.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            std::string got;
            char buf[4096];
            int n = 0;
            if (SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
                while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
                if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find("hello") != std::string::npos) {
                    // SSL_get1_session adds a reference; the older session is freed so that only
                    // the newest one is held.
                    result = SSL_session_reused(ssl) == 1;
                    if (SSL_SESSION* latest = SSL_get1_session(ssl)) {
                        if (session) SSL_SESSION_free(session);
                        session = latest;
                    }
                }
            }
        }
        if (ssl) {
            SSL_shutdown(ssl);  // a session freed without it is marked as not to be resumed
            SSL_free(ssl);
        }
        ::close(fd);
        // Clears OpenSSL's error queue so errors left by this connection do not affect the next
        // one.
        ERR_clear_error();
        return result;
    };
    auto first = once();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first) << "the first connection has no session to resume";
    for (int i = 0; i < 16; ++i) {
        auto resumed = once();
        ASSERT_TRUE(resumed.has_value()) << "connection " << i;
        EXPECT_TRUE(*resumed) << "connection " << i << " made a full handshake";
    }
    // 17 = the first connection plus 16 resumed ones, each receiving one ticket.
    EXPECT_EQ(tickets.load(), 17) << "one ticket per connection, resumed or not";
    if (session) SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
}

TEST_F(WebServer, SilentClientIsDroppedAfterTheReadTimeout) {
    web::ServerLimits limits;
    limits.readTimeout = 200ms;
    limits.headerTimeout = 200ms;
    // Every timeout is short, so the idle keep-alive connection is closed after its answer.
    limits.handshakeTimeout = 200ms;
    app.limits(limits);
    start();
    HttpsTestClient c(app.port(), cert().certPem, 10000);
    ASSERT_TRUE(c.request("GET", "/readme.txt"));
    EXPECT_TRUE(c.peerClosed()) << "an idle keep-alive connection is closed by the server";
}

TEST_F(WebServer, StopReturnsPromptlyWithKeepAliveClientsConnected) {
    web::ServerLimits limits;
    limits.readTimeout = std::chrono::hours(1);  // only stop() can end these connections
    limits.handshakeTimeout = std::chrono::hours(1);
    app.limits(limits);
    // Two kept connections and one raw socket that never sent a byte must all be ended by stop().
    start(4);
    HttpsTestClient a(app.port(), cert().certPem, 10000);
    HttpsTestClient b(app.port(), cert().certPem, 10000);
    ASSERT_TRUE(a.request("GET", "/readme.txt"));
    ASSERT_TRUE(b.request("GET", "/index.html"));
    int raw = ::socket(AF_INET, SOCK_STREAM, 0);  // connected but never starts TLS
    timeval tv{10, 0};
    ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(app.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The port is saved before stop, to check afterwards that nothing listens on it.
    const std::uint16_t port = app.port();
    app.stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // get() rethrows anything the run threw, so a clean stop must not have thrown.
    done.get();
    EXPECT_TRUE(a.peerClosed());
    EXPECT_TRUE(b.peerClosed());
    char byte;
    ssize_t got = ::recv(raw, &byte, 1, 0);  // FIN when accepted, reset when still in the backlog
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the connection that never started TLS is closed too";
    ::close(raw);
    HttpsTestClient late(port, cert().certPem, 2000);
    EXPECT_FALSE(late.connect()) << "nothing listens after stop";
}

TEST_F(WebServer, StartFailuresAreReported) {
    start();
    TestApp second;
    // The same port is already in use by app, so binding fails and run() throws.
    second.bindAddress("127.0.0.1").port(app.port()).ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
    EXPECT_THROW(second.run(), std::runtime_error);
    EXPECT_FALSE(second.waitForServerStart(0ms));

    TestApp noTls;
    // No TLS context and no holdRequests: the run fails with logic_error, reported through the
    // future, and the start never happens.
    auto f = noTls.runAsync();
    EXPECT_FALSE(noTls.waitForServerStart(10s));
    EXPECT_THROW(f.get(), std::logic_error);

    EXPECT_THROW(web::makeTlsContext("not a certificate", cert().keyPem), std::runtime_error);
    EXPECT_THROW(web::makeTlsContext(cert().certPem, ""), std::runtime_error);
    TestCert other = makeTestCert("other");
    // A key that does not match the certificate is refused like a missing or unreadable one.
    EXPECT_THROW(web::makeTlsContext(cert().certPem, other.keyPem), std::runtime_error);

    // Routes cannot be added once the server has started.
    EXPECT_THROW(app.route("/late", {web::Method::Get}, [](const web::Request&) { return web::Response(); }),
                 std::logic_error);
}

// A program starts its server before its routes and TLS context are ready:
// the server listens, handshakes once the context comes, and reads no request
// until the opening.
TEST_F(WebServer, HeldRequestsWaitForTheOpeningWhileRoutesAndTlsStillCome) {
    TestApp held;
    // holdRequests lets the server listen and take connections before routes and TLS are given.
    held.bindAddress("127.0.0.1").port(0).staticDir(staticDir).concurrency(3).holdRequests();
    auto run = held.runAsync();
    ASSERT_TRUE(held.waitForServerStart()) << "it listens without a TLS context";

    HttpsTestClient early(held.port(), cert().certPem, 10000);
    // The handshake cannot finish until the context arrives, so it runs on another thread while
    // the context is set.
    auto handshake = std::async(std::launch::async, [&] { return early.connect(); });
    held.ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
    ASSERT_TRUE(handshake.get()) << early.lastError();
    ASSERT_TRUE(early.sendRaw("GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    HttpsTestClient second(held.port(), cert().certPem, 10000);
    ASSERT_TRUE(second.connect()) << second.lastError();
    ASSERT_TRUE(second.sendRaw("GET /readme.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));

    // Given after both requests were sent: they are answered by it.
    held.route("/late", {web::Method::Get}, [](const web::Request&) { return web::Response(200, "late route"); });
    // The context can be given only once.
    EXPECT_THROW(held.ssl(web::makeTlsContext(cert().certPem, cert().keyPem)), std::logic_error);
    {
        std::lock_guard<std::mutex> lock(held.getMiddleware().mutex);
        // Both requests were sent, yet no hook has seen them: nothing is read before the opening.
        EXPECT_TRUE(held.getMiddleware().seenPaths.empty()) << "no request is read before the opening";
    }
    // From here the held requests are read and answered with the route given while they waited.
    held.openRequests();
    auto late = early.readResponse();
    ASSERT_TRUE(late) << early.lastError();
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(late->body, "late route");
    auto file = second.readResponse();
    ASSERT_TRUE(file) << second.lastError();
    EXPECT_EQ(file->body, "hello");
    auto next = early.request("GET", "/late");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "late route") << "once open, requests are read as they come";
    // Routes are closed once requests are open.
    EXPECT_THROW(held.route("/later", {web::Method::Get}, [](const web::Request&) { return web::Response(); }),
                 std::logic_error);

    held.stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    run.get();
}

TEST_F(WebServer, StopEndsConnectionsWaitingForTheOpening) {
    TestApp held;
    held.bindAddress("127.0.0.1").port(0).staticDir(staticDir).concurrency(3).holdRequests();
    auto run = held.runAsync();
    ASSERT_TRUE(held.waitForServerStart());
    HttpsTestClient waiting(held.port(), cert().certPem, 10000);
    auto handshake = std::async(std::launch::async, [&] { return waiting.connect(); });
    held.ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
    ASSERT_TRUE(handshake.get()) << waiting.lastError();
    ASSERT_TRUE(waiting.sendRaw("GET /readme.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Stopping while a request is held ends the connection without an answer.
    held.stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    run.get();
    EXPECT_FALSE(waiting.readResponse()) << "a held request is not answered after the stop";
    EXPECT_TRUE(waiting.peerClosed());

    // A stop before any context came ends the run as well.
    TestApp never;
    // No context is ever given; the run must still end on stop.
    never.bindAddress("127.0.0.1").port(0).holdRequests();
    auto idle = never.runAsync();
    ASSERT_TRUE(never.waitForServerStart());
    never.stop();
    ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
    idle.get();
}

TEST_F(WebServer, OnlyTls12AndLaterAreSpoken) {
    start();
    HttpsTestClient old(app.port(), cert().certPem);
    // TLS 1.0 to 1.1 only: the server must refuse the handshake.
    old.setProtocolRange(TLS1_VERSION, TLS1_1_VERSION);
    EXPECT_FALSE(old.connect());
    HttpsTestClient tls12(app.port(), cert().certPem);
    tls12.setProtocolRange(TLS1_2_VERSION, TLS1_2_VERSION);
    ASSERT_TRUE(tls12.connect()) << tls12.lastError();
    EXPECT_EQ(tls12.tlsVersion(), TLS1_2_VERSION);
}

TEST(WebServerRoutes, BadRegistrationsThrow) {
    TestApp app;
    auto h = [](const web::Request&) { return web::Response(); };
    auto ph = [](const web::Request&, const std::string&) { return web::Response(); };
    app.route("/a", {web::Method::Get}, h);
    // The same path and method twice throws; the same path with another method is accepted.
    EXPECT_THROW(app.route("/a", {web::Method::Get}, h), std::invalid_argument);
    EXPECT_NO_THROW(app.route("/a", {web::Method::Post}, h));
    EXPECT_THROW(app.route("no-slash", {web::Method::Get}, h), std::invalid_argument);
    // A path with one parameter needs a handler taking one string, and a handler with a string
    // needs a parameter in the path; two parameters with a one-string handler throw as well.
    EXPECT_THROW(app.route("/p/<string>", {web::Method::Get}, h), std::invalid_argument);
    EXPECT_THROW(app.route("/p/plain", {web::Method::Get}, ph), std::invalid_argument);
    EXPECT_THROW(app.route("/p/<string>/<string>", {web::Method::Get}, ph), std::invalid_argument);
}

}  // namespace
