#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/PeerLink.h"
#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/web/Server.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"
#include "test_support/WsTestClient.h"

namespace fs = std::filesystem;

namespace {

// A 32-character token; the cookie table cuts it, extends it and prefixes it to show that only the
// exact value passes.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
// The only value the bound secret check accepts; tests present it in kPeerSecretHeader.
const std::string kAgentSecret = "the-agent-secret";

// Each test gets its own folder, certificate and running server: SetUp starts the server and
// TearDown stops it.
struct GateFixture : ::testing::Test {
    TempDir dir;
    TestCert cert = makeTestCert();
    // The middleware type parameter puts every request, static files and WebSocket upgrades
    // included, through SecurityHeadersMiddleware before any route runs.
    web::App<SecurityHeadersMiddleware> app;
    std::future<void> running;
    uint16_t port = 0;

    void SetUp() override {
        fs::create_directories(dir.path() / "static" / "assets");
        std::ofstream(dir.path() / "static" / "index.html") << "<html>app</html>";
        std::ofstream(dir.path() / "static" / "assets" / "app.3f2a.js") << "js";
        // index.htm and x.JS exist on disk, so the 401s the table expects for them come from the
        // gate and not from a missing file.
        std::ofstream(dir.path() / "static" / "index.htm") << "htm";
        std::ofstream(dir.path() / "static" / "x.JS") << "JS";
        // The route takes GET and POST and always answers 200 with the same JSON, so any other
        // status comes from the gate.
        app.route("/api/v1/vpn/status", {web::Method::Get, web::Method::Post},
                  [](const web::Request&) { return web::Response(200, R"({"errorCode":0})"); });
        // The handler echoes the captured name, so a body of "icon <name>" shows the request got
        // past the gate to the route.
        app.route("/icons/<string>", {web::Method::Get},
                  [](const web::Request&, const std::string& key) { return web::Response(200, "icon " + key); });
        // Both WebSocket routes only send "o" on open; the tests look at the upgrade status, not
        // at messages.
        app.websocket("/websocket").onOpen([](web::websocket::Connection& c) { c.sendText("o"); });
        app.websocket(std::string(kPeerLinkSocketPath)).onOpen([](web::websocket::Connection& c) { c.sendText("o"); });
        // The gate calls token() through this lambda, so setToken in a test changes what it
        // compares against without a restart.
        app.getMiddleware().bind([this] { return token(); },
                                  [](const std::string& presented) { return presented == kAgentSecret; });
        // Port 0 lets the system choose a free port on the loopback address.
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(2);
        app.staticDir(dir.path() / "static");
        running = app.runAsync();
        // If the server never starts, this assertion ends SetUp and the test body is skipped.
        ASSERT_TRUE(app.waitForServerStart());
        // The port the system actually chose; get() and the WebSocket clients connect to it.
        port = app.port();
        app.getMiddleware().setServerPort(port);
        // Until this line currentToken is empty, which NoTokenYet shows the gate treats as "not
        // initialized".
        setToken(kToken);
    }
    void TearDown() override {
        // Stop first, then wait for the runAsync future, so the server thread is done before the
        // fixture's members are destroyed.
        app.stop();
        running.wait();
    }
    // The token the gate is bound to.
    std::string token() {
        // Server threads call token() while the test thread calls setToken, so both take
        // tokenMutex.
        std::lock_guard<std::mutex> lock(tokenMutex);
        return currentToken;
    }
    void setToken(const std::string& t) {
        std::lock_guard<std::mutex> lock(tokenMutex);
        currentToken = t;
    }
    std::mutex tokenMutex;
    std::string currentToken;

    // Opens a fresh client for each request. If no response arrives, it records a failure naming
    // the path and returns an empty response, so a table loop goes on.
    HttpTestResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpsTestClient c(port, cert.certPem);
        auto r = c.request("GET", path, "", headers);
        EXPECT_TRUE(r.has_value()) << path;
        return r.value_or(HttpTestResponse{});
    }
};

}  // namespace

// Static files on the pass list need no cookie; icons, other extensions and the API do. A valid
// pair counts wherever it sits among other pairs, even after a wrong pair with the same name.
// Spaces around the name and the value are trimmed.
TEST_F(GateFixture, PassListAndCookieTable) {
    const std::string good = "QuonSessionID=" + kToken;
    struct Case {
        std::string path;
        std::string cookie;
        int status;
        std::string body;
    } cases[] = {
        {"/index.html", "", 200, "<html>app</html>"},
        {"/", "", 200, "<html>app</html>"},
        {"/assets/app.3f2a.js", "", 200, "js"},
        // Icons are the session's, whatever their extension.
        {"/icons/router.png", "", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/icons/router.svg", "", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/icons/router", "", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/icons/router.png", good, 200, "icon router.png"},
        {"/index.htm", "", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/x.JS", "", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "theme=dark; " + good + "; lang=de", 200, R"({"errorCode":0})"},
        {"/api/v1/vpn/status", "QuonSessionID=someOtherToken", 401, "Unauthorized: Invalid or missing Cookie"},
        // Exact pairs only: no longer, shorter, prefixed or renamed value passes.
        {"/api/v1/vpn/status", good + "x", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", good.substr(0, good.size() - 1), 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "x" + good, 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "a=" + good, 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "QuonSessionID=" + kToken.substr(0, 1), 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "QuonSessionID=; lang=de", 401, "Unauthorized: Invalid or missing Cookie"},
        {"/api/v1/vpn/status", "QuonSessionID=wrong;" + good, 200, R"({"errorCode":0})"},
        {"/api/v1/vpn/status", "lang=de;  QuonSessionID = " + kToken + " ", 200, R"({"errorCode":0})"},
        {"/icons/router", good, 200, "icon router"},
    };
    // A Cookie header is sent only when the case has one; an empty string means no header at all.
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.cookie.empty()) headers.push_back({"Cookie", c.cookie});
        auto r = get(c.path, headers);
        EXPECT_EQ(r.status, c.status) << c.path << " / " << c.cookie;
        EXPECT_EQ(r.body, c.body) << c.path;
        // Every answer, refusals included, carries the frame header.
        EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN") << c.path;
    }
}

TEST_F(GateFixture, ATokenIsNeverMatchedAsAPartOfTheCookie) {
    // A one-letter token (the hub refuses to set one; the gate must not rely on that).
    setToken("a");
    // With token "a", the value "abc" starts with the token yet is refused: the whole value must
    // equal it.
    EXPECT_EQ(get("/api/v1/vpn/status", {{"Cookie", "QuonSessionID=abc"}}).status, 401);
    EXPECT_EQ(get("/api/v1/vpn/status", {{"Cookie", "QuonSessionID=a"}}).status, 200);
}

TEST_F(GateFixture, NoTokenYet) {
    setToken("");
    // With an empty token, an empty cookie value would be equal, yet the gate refuses it with a
    // message of its own.
    auto r = get("/api/v1/vpn/status", {{"Cookie", "QuonSessionID="}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized: Server cookie not initialized");
    // Pass-listed files stay reachable before a token exists.
    EXPECT_EQ(get("/index.html").status, 200);
}

TEST_F(GateFixture, ForeignHostOrOriginRefused) {
    const std::string good = "QuonSessionID=" + kToken;
    std::string self = "127.0.0.1:" + std::to_string(port);
    // The port one above the server's, wrapping to 1 at 65535, so it is a valid port that never
    // equals the server's.
    std::string otherPort = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {{{"Host", self}}, 200},
        {{{"Host", "localhost:" + std::to_string(port)}}, 200},
        {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {{{"Host", otherPort}}, 403},
        {{{"Host", "127.0.0.1"}}, 403},
        {{{"Host", "127.0.0.1.evil.example"}}, 403},
        {{{"Host", self}, {"Origin", "https://" + self}}, 200},
        {{{"Host", self}, {"Origin", "https://localhost:" + std::to_string(port)}}, 200},
        {{{"Host", self}, {"Origin", "https://evil.example"}}, 403},
        {{{"Host", self}, {"Origin", "http://" + self}}, 403},
        {{{"Host", self}, {"Origin", "null"}}, 403},
    };
    // The loop takes each case by value, so adding the cookie does not change the table.
    for (auto c : cases) {
        c.headers.push_back({"Cookie", good});
        auto r = get("/api/v1/vpn/status", c.headers);
        // The headers are Host, then Origin if there is one, then Cookie; a size above 2 means an
        // Origin is present.
        EXPECT_EQ(r.status, c.status) << c.headers[0].second << " " << (c.headers.size() > 2 ? c.headers[1].second : "");
        EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
    }
    // The web application's files are not served to a foreign page either.
    EXPECT_EQ(get("/index.html", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);
}

// isPassListed is static, so the pass list is checked here without a server.
TEST(GatePassList, Table) {
    struct Case {
        const char* path;
        bool pass;
    } cases[] = {
        {"/", true}, {"/index.html", true}, {"/favicon.ico", true}, {"/a.woff2", true}, {"/data.json", true},
        {"/a.js/b", false}, {"/assets/", true}, {"/assets", false}, {"/assets/x", true}, {"/static/x", true}, {"/staticx", false},
        {"/websocket", false}, {"/api/v1/vpn/list", false}, {"/x.JS", false},
        {"/icons/a.png", false}, {"/icons/a.svg", false}, {"/icons/", false}, {"/iconsx.png", true},
    };
    for (const auto& c : cases) EXPECT_EQ(SecurityHeadersMiddleware::isPassListed(c.path), c.pass) << c.path;
}

// Only a missing header, exactly "same-origin" or "none" pass; a different letter case, an empty
// value or a list is refused with 403 and "Forbidden".
TEST_F(GateFixture, RequestsAnotherSiteStartedAreRefusedOnEveryPath) {
    const std::string good = "QuonSessionID=" + kToken;
    struct Case {
        const char* site;
        int status;
    } cases[] = {
        {nullptr, 200}, {"same-origin", 200}, {"none", 200},
        // Another port of 127.0.0.1 is the same site to a browser: its <img src> sends the cookie along.
        {"same-site", 403}, {"cross-site", 403}, {"", 403}, {"Same-Origin", 403}, {"same-origin, cross-site", 403},
    };
    for (const auto& c : cases) {
        // The refusal applies to pass-listed static files as well as to routes that need the
        // cookie.
        for (const char* path : {"/api/v1/vpn/status", "/index.html", "/assets/app.3f2a.js", "/icons/router.png"}) {
            std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", good}};
            if (c.site) headers.push_back({"Sec-Fetch-Site", c.site});
            auto r = get(path, headers);
            EXPECT_EQ(r.status, c.status) << path << " " << (c.site ? c.site : "(none)");
            if (c.status == 403) {
                EXPECT_EQ(r.body, "Forbidden");
            }
            EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
        }
    }
    // Two headers: one foreign value is enough.
    auto r = get("/api/v1/vpn/status", {{"Cookie", good}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-site"}});
    EXPECT_EQ(r.status, 403);

    // A WebSocket upgrade too, before its route runs.
    WsTestClient refused(port, cert.certPem);
    // The upgrade is refused with 403 before the WebSocket route's open handler could run.
    EXPECT_FALSE(refused.connect("/websocket", {{"Cookie", good}, {"Sec-Fetch-Site", "same-site"}}));
    EXPECT_EQ(refused.status(), 403);
    WsTestClient admitted(port, cert.certPem);
    EXPECT_TRUE(admitted.connect("/websocket", {{"Cookie", good}, {"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(admitted.status(), 101);
}

TEST_F(GateFixture, WebSocketUpgradeNeedsTheCookie) {
    {
        WsTestClient ws(port, cert.certPem);
        // With no cookie, the upgrade gets the same 401 body and frame header as a plain request.
        EXPECT_FALSE(ws.connect("/websocket"));
        EXPECT_EQ(ws.status(), 401);
        EXPECT_EQ(ws.body(), "Unauthorized: Invalid or missing Cookie");
        EXPECT_EQ(ws.header("X-Frame-Options"), "SAMEORIGIN");
    }
    {
        WsTestClient ws(port, cert.certPem);
        // A valid cookie does not outweigh a foreign Origin on an upgrade.
        EXPECT_FALSE(ws.connect("/websocket", {{"Cookie", "QuonSessionID=" + kToken}, {"Origin", "https://evil.example"}}));
        EXPECT_EQ(ws.status(), 403);
    }
    WsTestClient ws(port, cert.certPem);
    ASSERT_TRUE(ws.connect("/websocket", {{"Cookie", "QuonSessionID=" + kToken}}));
    EXPECT_EQ(ws.status(), 101);
}

// The gate asks for the token it is bound to at every request: a renewed
// token takes over at once and the one before is refused.
TEST_F(GateFixture, FollowsTheTokenItIsBoundTo) {
    // A second token of the same length, so only its value differs from kToken.
    const std::string renewed = "ZyXwVuTsRqPoNmLkJiHgFeDcBa543210";
    EXPECT_EQ(get("/api/v1/vpn/status", {{"Cookie", "QuonSessionID=" + kToken}}).status, 200);
    setToken(renewed);
    EXPECT_EQ(get("/api/v1/vpn/status", {{"Cookie", "QuonSessionID=" + kToken}}).status, 401);
    EXPECT_EQ(get("/api/v1/vpn/status", {{"Cookie", "QuonSessionID=" + renewed}}).status, 200);
}

// The agent's secret stands in for the cookie on the peer-link path only.
TEST_F(GateFixture, TheAgentSecretOpensThePeerLinkPathOnly) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::string peerPath(kPeerLinkSocketPath);
    // The secret opens only the peer-link path, and only when it equals kAgentSecret; the cookie
    // also opens that path.
    const std::vector<Case> cases = {
        {"the agent's secret", peerPath, {{kPeerSecretHeader, kAgentSecret}}, 101},
        {"a wrong secret", peerPath, {{kPeerSecretHeader, "guess"}}, 401},
        {"no secret", peerPath, {}, 401},
        {"the cookie", peerPath, {{"Cookie", "QuonSessionID=" + kToken}}, 101},
        {"the secret on another path", "/websocket", {{kPeerSecretHeader, kAgentSecret}}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestClient ws(port, cert.certPem);
        // connect reports success exactly when the upgrade answered 101.
        EXPECT_EQ(ws.connect(c.path, c.headers), c.status == 101);
        EXPECT_EQ(ws.status(), c.status);
    }
}

// Bound without a secret check, the peer-link path needs the cookie like any other.
TEST(GateBinding, WithoutASecretCheckNobodyIsAdmittedByASecret) {
    TestCert cert = makeTestCert();
    web::App<SecurityHeadersMiddleware> app;
    app.websocket(std::string(kPeerLinkSocketPath)).onOpen([](web::websocket::Connection& c) { c.sendText("o"); });
    // An empty std::function as the secret check: no secret can admit anyone.
    app.getMiddleware().bind([] { return kToken; }, {});
    app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(2);
    auto running = app.runAsync();
    ASSERT_TRUE(app.waitForServerStart());
    WsTestClient ws(app.port(), cert.certPem);
    // An empty secret header is refused too, so nothing can match against a missing check.
    EXPECT_FALSE(ws.connect(std::string(kPeerLinkSocketPath), {{kPeerSecretHeader, ""}}));
    EXPECT_EQ(ws.status(), 401);
    WsTestClient withCookie(app.port(), cert.certPem);
    EXPECT_TRUE(withCookie.connect(std::string(kPeerLinkSocketPath), {{"Cookie", "QuonSessionID=" + kToken}}));
    // This test has no fixture, so it stops the server and waits for its thread itself.
    app.stop();
    running.wait();
}
