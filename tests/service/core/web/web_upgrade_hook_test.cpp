// The hand-over of WebSocket upgrade requests: the middleware's before hook runs
// first (a refusal it ends is sent and nothing is handed over), then the hook
// owns the connection.
#include <gtest/gtest.h>

#include <mutex>

#include "service/core/web/ServerDetail.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/TestCert.h"

using namespace std::chrono_literals;

namespace {

// The before hook records the path and refuses any request without a Cookie header with 401. The
// after hook records the path too, so the list shows which hooks ran for each request.
struct RefusingMiddleware {
    struct Context {};
    void before_handle(web::Request& req, web::Response& res, Context&) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("before " + req.path);
        if (req.getHeaderValue("Cookie").empty()) {
            res.code = 401;
            res.end("Unauthorized");
        }
    }
    void after_handle(web::Request& req, web::Response&, Context&) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("after " + req.path);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// /ws upgrades reach the hook only after the before hook admits them. A refused one gets the
// middleware's 401, and an admitted one gets the hook's own 299. Another path stays plain HTTP.
TEST(WebUpgradeHook, UpgradeRequestPassesTheBeforeHookThenLeavesTheHttpPath) {
    static const TestCert cert = makeTestCert();
    web::App<RefusingMiddleware> app;
    app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(2);
    std::mutex mutex;
    std::vector<std::string> taken;
    // accepts decides which requests are handed over. take then receives the parsed request, the
    // raw request, the TLS stream and the read buffer.
    auto& hook = app.core().impl().upgrade;
    hook.accepts = [](const web::Request& r) { return r.path == "/ws"; };
    hook.take = [&](web::Request&& req, web::detail::BeastRequest&& raw, web::detail::TlsStream&& stream,
                    boost::beast::flat_buffer&&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Records the path and the Upgrade header as read from the raw request.
            taken.push_back(req.path + " " + std::string(raw[boost::beast::http::field::upgrade]));
        }
        // Owns the stream now: answer something recognisable and let it close.
        web::detail::TlsStream s(std::move(stream));
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 299 Taken\r\nContent-Length: 0\r\n\r\n")), ec);
    };
    auto done = app.runAsync();
    ASSERT_TRUE(app.waitForServerStart());

    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* cookie;
        int status;
    };
    // Without a cookie the before hook refuses with 401. With one, the hook takes the request and
    // answers 299.
    for (const Case& cs : {Case{"", 401}, Case{"Cookie: s=1\r\n", 299}}) {
        HttpsTestClient c(app.port(), cert.certPem);
        ASSERT_TRUE(c.sendRaw(std::string("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n") + upgrade + cs.cookie + "\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << c.lastError();
        EXPECT_EQ(r->status, cs.status) << "a refusal of the before hook is sent, an admitted upgrade is taken";
    }
    // An upgrade request for a path without a WebSocket rule is plain HTTP.
    HttpsTestClient c(app.port(), cert.certPem);
    ASSERT_TRUE(c.sendRaw(std::string("GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n") + upgrade + "\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    // /other is not accepted by the hook, so it runs as plain HTTP. With no cookie, the before
    // hook refuses it.
    EXPECT_EQ(r->status, 401);

    app.stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taken, (std::vector<std::string>{"/ws websocket"}));
    auto& mw = app.getMiddleware();
    // The after hook runs for the refused /ws and for /other, but not for the taken /ws. Once the
    // hook takes a connection, no HTTP step follows.
    EXPECT_EQ(mw.calls, (std::vector<std::string>{"before /ws", "after /ws", "before /ws", "before /other",
                                                  "after /other"}));
}

}  // namespace
