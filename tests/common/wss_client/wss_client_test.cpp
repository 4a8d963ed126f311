// WssClient against our own TLS WebSocket server on 127.0.0.1 (ephemeral
// ports), and against a bare server where the test must see what a client sent
// on the wire (close codes) or needs plain TCP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/ClientLogger.h"
#include "common/WssClient.h"
#include "service/core/web/Server.h"
#include "test_support/LoopbackPort.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"
#include "test_support/WsTestServer.h"

using namespace std::chrono_literals;
using web::websocket::Connection;

namespace {

// Made once, on the first call, and kept for the whole run; the server's TLS context, the
// fixture's pin file and a TLS BareServer all use this certificate, which is what lets the pin
// match.
const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}
// A second certificate from its own makeTestCert call; the pin test writes it as the pinned file
// and expects the connection to be refused, so it must differ from cert().
const TestCert& otherCert() {
    static const TestCert c = makeTestCert();
    return c;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    // Opens in binary, truncating mode, so the file holds exactly `text`; a write that fails is
    // not reported.
    std::ofstream(path, std::ios::binary) << text;
}

// Ordered record of what handlers saw, waited on with a bound.
class Events {
public:
    // Notifies under the lock after each add, so waitCount and waitSize re-check their condition
    // on every new event.
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Returns a copy taken under the lock, so callers can compare or iterate it without racing
    // later adds.
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& e) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e));
    }
    // True once at least `n` events equal `e`, and false after 10 s without that; more than `n`
    // also counts, so waitCount("echo", 100) is met by 100 or 101 echoes. The count is compared as
    // long because std::count returns a signed difference type.
    bool waitCount(const std::string& e, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return std::count(events_.begin(), events_.end(), e) >= long(n); });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Counts every event whatever its text; it is used where the exact mix is checked afterwards.
    bool waitSize(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    }

private:
    // Mutable so that the const readers all and count can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Like the service's gate: only Host "127.0.0.1:<own port>" gets through.
struct HostGate {
    struct Context {};
    // Atomic because the test thread sets it after start while server threads read it; until then
    // it is 0 and every request is refused.
    std::atomic<int> port{0};
    void before_handle(web::Request& req, web::Response& res, Context&) {
        if (req.getHeaderValue("Host") != "127.0.0.1:" + std::to_string(port.load())) {
            res.code = 403;
            res.end("Forbidden");
        }
    }
    void after_handle(web::Request&, web::Response&, Context&) {}
};

// A port nobody listens on (bound once, then released).
std::uint16_t closedPort() { return static_cast<std::uint16_t>(freeLoopbackPort()); }

// A bare server: one connection at a time, TLS or plain; echoes text with the
// prefix "echo:" and records the close code of each connection the client
// closed (0: ended without a closing frame, or a frame that broke the protocol).
class BareServer {
public:
    // With TLS the server presents cert(), the certificate the fixture's pin file holds; nullopt
    // makes it speak plain TCP.
    explicit BareServer(bool tls)
        : server_([this](WsTestServer::Peer& peer) { session(peer); },
                  tls ? std::optional<TestCert>(cert()) : std::nullopt) {}
    std::uint16_t port() const { return server_.port(); }
    Events events;  // "open", "text:<msg>", "close:<code>:<reason>"

private:
    // Runs once for each connection: a refused upgrade records nothing, and frames are read until
    // readFrame yields none.
    void session(WsTestServer::Peer& peer) {
        if (!peer.acceptUpgrade()) return;
        events.add("open");
        std::string message;
        while (auto f = peer.readFrame()) {
            if (!f->masked) {  // a client must mask what it sends
                peer.sendFrame(kWsClose, wsClosePayload(1002));
                break;
            }
            if (f->opcode == kWsClose) {
                // The close code is the first two payload bytes, big-endian, so bytes 0x03 0xE8
                // give 1000; a payload shorter than two bytes gives 0.
                std::uint16_t code = f->payload.size() >= 2
                                         ? static_cast<std::uint16_t>(static_cast<unsigned char>(f->payload[0]) << 8 |
                                                                      static_cast<unsigned char>(f->payload[1]))
                                         : 0;
                std::string reason = f->payload.size() > 2 ? f->payload.substr(2) : std::string();
                // Sends the client's close payload back, completing the closing handshake, before
                // recording it.
                peer.sendFrame(kWsClose, f->payload);
                events.add("close:" + std::to_string(code) + ":" + reason);
                return;
            }
            if (f->opcode == kWsPing) {
                peer.sendFrame(kWsPong, f->payload);
                continue;
            }
            if (f->opcode == kWsPong) continue;
            // Any other opcode, continuation frames included, adds to the message until a frame
            // with fin set; only then is the whole message recorded and echoed.
            message += f->payload;
            if (!f->fin) continue;
            events.add("text:" + message);
            peer.sendFrame(kWsText, "echo:" + message);
            message.clear();
        }
        // Reached when reading ends without a close frame, or after an unmasked frame, so both
        // cases record code 0.
        events.add("close:0:");
    }

    WsTestServer server_;  // last: its connections end before the events go
};

class WssClientTest : public ::testing::Test {
protected:
    // The pin file holds the same certificate the server's TLS context uses; port 0 lets the
    // system choose a free port, which app.port() reads back once the server has started.
    void SetUp() override {
        pinFile = dir.path() / "QuonService.crt";
        writeFile(pinFile, cert().certPem);
        logger.init();
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem)).concurrency(2);
    }
    void TearDown() override {
        // stop comes before the wait on `done`; `done` is valid only if startServer ran, and get()
        // rethrows anything the server's run threw.
        app.stop();
        if (done.valid()) {
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
            done.get();
        }
    }

    void startServer() {
        // Every test registers its routes before calling this. The gate's port is set only once
        // the chosen port is known, so a request arriving earlier would get 403.
        done = app.runAsync();
        ASSERT_TRUE(app.waitForServerStart());
        app.getMiddleware().port = app.port();
    }

    // Our server's rule: records open/message/close, echoes "echo:<text>",
    // answers "bye" by closing, and sends `greeting` messages on open.
    web::websocket::Rule& echoRule(const std::string& path, std::vector<std::string> greeting = {}) {
        return echoRule(app, path, std::move(greeting));
    }
    web::websocket::Rule& echoRule(web::App<HostGate>& on, const std::string& path, std::vector<std::string> greeting = {}) {
        // `greeting` is copied into the open handler, so each open sends the same list; a "bye"
        // message makes the server close instead of echoing, which the loss and reconnect tests
        // use to end a connection from the server side.
        return on.websocket(path)
            .onOpen([this, greeting](Connection& c) {
                server.add("open " + c.path());
                for (const auto& g : greeting) c.sendText(g);
            })
            .onMessage([this](Connection& c, const std::string& data, bool) {
                server.add("text:" + data);
                if (data == "bye")
                    c.close();
                else
                    c.sendText("echo:" + data);
            })
            .onClose([this](Connection&, const std::string&) { server.add("close"); });
    }

    WssClient::Options options() {
        // Both timeouts are 5 s, so a connect or close that fails ends the test instead of hanging
        // it; tests that need a shorter timeout change their own copy.
        WssClient::Options o;
        o.serverCertFile = pinFile;
        o.logger = &logger;
        o.connectTimeout = 5s;
        o.closeTimeout = 5s;
        return o;
    }
    std::unique_ptr<WssClient> client(std::uint16_t port, const std::string& path = "/ws", bool ssl = true) {
        return client(port, path, ssl, options());
    }
    std::unique_ptr<WssClient> client(std::uint16_t port, const std::string& path, bool ssl, WssClient::Options o) {
        // Only the connection handler is set here, writing "up" and "down" into seen; messages
        // reach seen only after recordMessages.
        auto c = std::make_unique<WssClient>("127.0.0.1", std::to_string(port), path, ssl, std::move(o));
        c->setConnectionHandler([this](bool up) { seen.add(up ? "up" : "down"); });
        return c;
    }
    void recordMessages(WssClient& c) {
        c.setMessageHandler([this](const std::string& text) { seen.add("msg:" + text); });
    }

    std::string logText() { return readWholeFile(logger.currentPath()); }
    std::size_t logCount(const std::string& text) {
        std::string all = logText();
        std::size_t n = 0;
        // Each search resumes one byte past the last match, so overlapping matches count: "aa"
        // occurs twice in "aaa".
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Declared before pinFile and logger, which are built from its path, because members are
    // initialised in declaration order.
    TempDir dir;
    std::filesystem::path pinFile;
    ClientLogger logger{dir.path() / "logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Debug};
    Events seen;    // client side: "up", "down", "msg:<text>"
    Events server;  // our server's hooks
    web::App<HostGate> app;
    std::future<void> done;
};

TEST_F(WssClientTest, SendBeforeConnectAndConnectToAClosedPortFailWithoutTellingTheHandler) {
    // Nothing listens on the port, so connect is refused; the two [ERROR] lines are the early send
    // and that refusal, and the handler is never called.
    auto c = client(closedPort());
    EXPECT_FALSE(c->send("early"));
    EXPECT_EQ(logCount("[WebSocket] Cannot send message: not connected."), 1u);

    EXPECT_FALSE(c->connect());
    EXPECT_EQ(logCount("[ERROR]"), 2u) << logText();
    EXPECT_EQ(logCount("[WebSocket] Connection error: Connection refused."), 1u) << logText();
    EXPECT_EQ(logCount("[WebSocket] WebSocket client initialized: 127.0.0.1:"), 1u);
    EXPECT_EQ(logCount("/ws, SSL=enabled."), 1u);
    EXPECT_TRUE(seen.all().empty());
}

TEST_F(WssClientTest, HandlerHearsUpBeforeTheFirstMessageAndMessagesArriveInOrder) {
    // The greetings are sent from the server's open hook, so the client must report "up" before it
    // passes on any message.
    echoRule("/ws", {"first", "second", "third"});
    startServer();
    auto c = client(app.port());
    recordMessages(*c);
    ASSERT_TRUE(c->connect()) << logText();
    ASSERT_TRUE(c->send("ping"));
    ASSERT_TRUE(seen.waitCount("msg:echo:ping", 1));
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"up", "msg:first", "msg:second", "msg:third", "msg:echo:ping"}));
    std::string log = logText();
    std::size_t at = 0;
    for (const char* line : {"Resolving WebSocket host: 127.0.0.1:", "Host resolved successfully, connecting....",
                             "Creating SSL WebSocket connection.", "Connecting to SSL WebSocket server....",
                             "Connection established, performing SSL handshake....",
                             "SSL handshake completed, performing WebSocket handshake at path: /ws.",
                             "WebSocket handshake completed successfully."}) {
        // Each step is searched from where the previous one was found, so the steps must appear in
        // this order; once one is missing, find from npos fails for every later step as well.
        at = log.find(std::string("[WebSocket] ") + line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
    c->close();
    EXPECT_EQ(seen.count("down"), 0u);
    EXPECT_EQ(logCount("[ERROR]"), 0u) << logText();
}

TEST_F(WssClientTest, UpgradeCarriesHostWithPortAndExtraHeadersAndAnEmptyPathMeansRoot) {
    // Records what the upgrade request carried: an empty client path must arrive as "/", and Host
    // must carry the port.
    app.websocket("/").onAccept([this](const web::Request& req, void**) {
        server.add("path=" + req.path + " host=" + req.getHeaderValue("Host") +
                   " cookie=" + req.getHeaderValue("Cookie") + " secret=" + req.getHeaderValue("X-Quon-Peer-Secret"));
        return true;
    });
    startServer();
    auto o = options();
    o.headers = {{"Cookie", "QuonSessionID=tok123"}, {"X-Quon-Peer-Secret", "s3cret"}};
    auto c = client(app.port(), "", true, o);
    ASSERT_TRUE(c->connect()) << logText();
    EXPECT_EQ(server.all(), (std::vector<std::string>{"path=/ host=127.0.0.1:" + std::to_string(app.port()) +
                                                      " cookie=QuonSessionID=tok123 secret=s3cret"}));
    c->close();
    // Secrets stay out of the log.
    EXPECT_EQ(logText().find("tok123"), std::string::npos);
    EXPECT_EQ(logText().find("s3cret"), std::string::npos);

    // A header value with a line break would forge request lines: refused.
    o.headers = {{"Cookie", "QuonSessionID=x\r\nX-Evil: 1"}};
    // The client refuses this header before sending anything, which is why the server still holds
    // only the first request's record.
    auto bad = client(app.port(), "", true, o);
    EXPECT_FALSE(bad->connect());
    EXPECT_EQ(logCount("Connection error: invalid upgrade header field."), 1u);
    EXPECT_EQ(server.all().size(), 1u);
}

TEST_F(WssClientTest, RefusedUpgradeFailsTheConnect) {
    // The server declines the upgrade; the client logs the HTTP status 403 and does not call the
    // handler.
    app.websocket("/refused").onAccept([](const web::Request&, void**) { return false; });
    startServer();
    auto c = client(app.port(), "/refused");
    EXPECT_FALSE(c->connect());
    EXPECT_EQ(logCount("(HTTP 403)."), 1u) << logText();
    EXPECT_TRUE(seen.all().empty());
}

TEST_F(WssClientTest, LossIsReportedOnceWhetherTheServerClosesOrGoesAway) {
    // Each round has its own server, so stopping it leaves the fixture's app alone; the first
    // round ends the connection with "bye", the second by stopping the server under the client.
    for (bool serverStops : {false, true}) {
        SCOPED_TRACE(serverStops ? "server stops" : "closing frame");
        web::App<HostGate> own;  // a server of this round, stopped under the client when asked
        own.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem));
        echoRule(own, "/ws");
        auto running = own.runAsync();
        ASSERT_TRUE(own.waitForServerStart());
        // This server's gate also needs its own port, or the upgrade would be answered 403.
        own.getMiddleware().port = own.port();

        seen.clear();
        auto c = client(own.port());
        recordMessages(*c);
        ASSERT_TRUE(c->connect()) << logText();
        if (serverStops) {
            own.stop();
        } else {
            ASSERT_TRUE(c->send("bye"));
        }
        // The full event list below checks that "down" comes exactly once in each round and that
        // close adds no second one.
        ASSERT_TRUE(seen.waitCount("down", 1));
        EXPECT_FALSE(c->send("after"));
        c->close();
        EXPECT_EQ(seen.all(), (std::vector<std::string>{"up", "down"}));
        own.stop();
        running.get();
    }
    // Counted over both rounds: one read error and one refused late send in each.
    EXPECT_EQ(logCount("[WebSocket] Read error: "), 2u) << logText();
    EXPECT_EQ(logCount("[WebSocket] Cannot send message: not connected."), 2u);
}

TEST_F(WssClientTest, ConnectAgainAfterALossOpensANewConnection) {
    echoRule("/ws");
    startServer();
    // As the desktop program does: the port is re-read before each attempt.
    auto c = client(closedPort());
    recordMessages(*c);
    EXPECT_EQ(c->lastError(), "");
    EXPECT_FALSE(c->connect());
    EXPECT_EQ(c->lastError(), "Connection refused");
    c->setPort(std::to_string(app.port()));
    ASSERT_TRUE(c->connect());
    EXPECT_EQ(c->lastError(), "") << "a connect that succeeds leaves no reason";
    ASSERT_TRUE(c->send("bye"));
    // "bye" makes the server close; the next connect after that loss must open a fresh connection
    // that echoes again.
    ASSERT_TRUE(seen.waitCount("down", 1));
    ASSERT_TRUE(c->connect()) << logText();
    ASSERT_TRUE(c->send("again"));
    ASSERT_TRUE(seen.waitCount("msg:echo:again", 1));
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"up", "down", "up", "msg:echo:again"}));
}

TEST_F(WssClientTest, CloseSendsCode1000WithoutReasonAndDoesNotCallTheHandler) {
    // Runs against BareServer, whose record shows the close code the client put on the wire, once
    // over TLS and once over plain TCP.
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "plain TCP");
        BareServer bare(tls);
        {
            auto c = client(bare.port(), "/ws", tls);
            recordMessages(*c);
            ASSERT_TRUE(c->connect()) << logText();
            ASSERT_TRUE(c->send("hi"));
            ASSERT_TRUE(seen.waitCount("msg:echo:hi", 1));
            c->close();
            // "close:1000:" means code 1000 with an empty reason; the client's own close never
            // reports "down".
            ASSERT_TRUE(bare.events.waitCount("close:1000:", 1));
            EXPECT_EQ(bare.events.all(), (std::vector<std::string>{"open", "text:hi", "close:1000:"}));
            EXPECT_EQ(seen.count("down"), 0u);
            c->close();  // twice is harmless
        }
        seen.clear();
    }
    EXPECT_EQ(logCount("[ERROR]"), 0u) << logText();
    // Over both rounds each of these lines appears once, so only one of the two rounds logs them.
    EXPECT_EQ(logCount("Creating non-SSL WebSocket connection."), 1u);
    EXPECT_EQ(logCount("Starting WebSocket handshake with host=127.0.0.1, path=/ws."), 1u);
}

TEST_F(WssClientTest, ConnectTwiceClosesTheFirstWith1000AndLeavesOneOpenConnection) {
    BareServer bare(true);
    auto c = client(bare.port());
    recordMessages(*c);
    ASSERT_TRUE(c->connect());
    // A second connect on an open client first closes the old connection with 1000, as the
    // server's record shows, and reports "up" again.
    ASSERT_TRUE(c->connect()) << logText();
    ASSERT_TRUE(c->send("second"));
    ASSERT_TRUE(seen.waitCount("msg:echo:second", 1));
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"up", "up", "msg:echo:second"}));
    EXPECT_EQ(bare.events.all(), (std::vector<std::string>{"open", "close:1000:", "open", "text:second"}));
}

TEST_F(WssClientTest, ThrowingHandlersAreLoggedAndDoNotStopTheClient) {
    echoRule("/ws", {"one", "two"});
    startServer();
    auto c = client(app.port());
    // Both handlers throw; the client logs each exception as one [ERROR] line and keeps reading,
    // so the second greeting and a later send still go through.
    c->setConnectionHandler([](bool) { throw std::runtime_error("handler down"); });
    c->setMessageHandler([this](const std::string& text) {
        seen.add("msg:" + text);
        if (text == "one") throw std::runtime_error("boom");
    });
    ASSERT_TRUE(c->connect());
    ASSERT_TRUE(seen.waitCount("msg:two", 1));
    EXPECT_TRUE(c->send("three"));  // still open
    EXPECT_EQ(logCount("[ERROR] "), 2u) << logText();
    EXPECT_EQ(logCount("[WebSocket] Message handler exception: boom."), 1u);
    EXPECT_EQ(logCount("[WebSocket] Connection handler exception: handler down."), 1u);
}

TEST_F(WssClientTest, SetMessageHandlerOnAnOpenConnectionStartsReading) {
    echoRule("/ws", {"waiting"});
    startServer();
    auto c = client(app.port());
    ASSERT_TRUE(c->connect());
    // The handler is set only after connect, yet the greeting sent on open must still arrive; the
    // exact event list shows that no message is lost or delivered twice.
    recordMessages(*c);
    ASSERT_TRUE(seen.waitCount("msg:waiting", 1));
    recordMessages(*c);  // replacing it keeps a single read going
    ASSERT_TRUE(c->send("x"));
    ASSERT_TRUE(seen.waitCount("msg:echo:x", 1));
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"up", "msg:waiting", "msg:echo:x"}));
}

TEST_F(WssClientTest, CloseFromAHandlerEndsTheConnectionWithoutWaitingForItself) {
    echoRule("/ws", {"stop"});
    startServer();
    auto c = client(app.port());
    WssClient* raw = c.get();
    // close runs inside the message handler; it must end the connection without waiting for the
    // thread it runs on, and the later reset joins that thread.
    c->setMessageHandler([&](const std::string&) { raw->close(); });
    ASSERT_TRUE(c->connect());
    ASSERT_TRUE(server.waitCount("close", 1));
    EXPECT_FALSE(c->send("late"));
    c.reset();  // joins the thread that closed
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"up"}));
    EXPECT_EQ(logCount("[ERROR]"), 1u) << logText();  // the late send
}

TEST_F(WssClientTest, SendsFromManyThreadsAndFromAHandlerArriveWhole) {
    echoRule("/ws");
    startServer();
    auto c = client(app.port());
    WssClient* raw = c.get();
    c->setMessageHandler([&](const std::string& text) {
        if (text == "echo:reply-from-handler") seen.add("handler reply echoed");
        // Only echoes of the pool's messages start with "echo:t"; the handler's reply echoes as
        // "echo:reply-from-handler" and is counted apart.
        if (text.rfind("echo:t", 0) == 0) seen.add("echo");
        // The handler runs on the I/O thread; its send must not wait for itself.
        if (text.rfind("echo:t0-0x", 0) == 0) {
            EXPECT_TRUE(raw->send("reply-from-handler"));
        }
    });
    ASSERT_TRUE(c->connect());
    const int threads = 4, each = 25;
    // message(2, 7) is "t2-7" followed by 2000 'x'; every text differs, so the set below can tell
    // each one apart.
    auto message = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(2000, 'x'); };
    std::atomic<int> sent{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                if (raw->send(message(t, i))) ++sent;
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(sent.load(), threads * each);
    ASSERT_TRUE(seen.waitCount("handler reply echoed", 1));
    ASSERT_TRUE(seen.waitCount("echo", threads * each));
    // 1 open + 100 texts + 1 reply = 102 events; comparing the sets and then the sizes shows that
    // each message arrived whole and exactly once.
    ASSERT_TRUE(server.waitSize(1 + threads * each + 1));
    std::set<std::string> expected{"open /ws", "text:reply-from-handler"}, got;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < each; ++i) expected.insert("text:" + message(t, i));
    for (const auto& e : server.all()) got.insert(e);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(server.all().size(), expected.size());
}

TEST_F(WssClientTest, ServerWithoutThePinnedCertificateIsRefused) {
    echoRule("/ws");
    startServer();
    struct Case {
        const char* name;
        std::string pinText;  // empty: no file
        const char* logged;   // followed by the file's path
    };
    const std::vector<Case> cases = {
        {"another", otherCert().certPem, "Connection error: the server's certificate is not the one in "},
        {"missing", "", "Connection error: cannot read the server certificate "},
        {"garbage", "not a certificate", "Connection error: cannot read the server certificate "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto o = options();
        // Each case gets its own pin path, so "missing" names a file that was never written.
        o.serverCertFile = dir.path() / (std::string(k.name) + ".crt");
        if (!k.pinText.empty()) writeFile(o.serverCertFile, k.pinText);
        auto c = client(app.port(), "/ws", true, o);
        EXPECT_FALSE(c->connect());
        EXPECT_EQ(logCount(k.logged + o.serverCertFile.string() + "."), 1u) << logText();
        // lastError holds the logged reason without its prefix and without the trailing full stop.
        EXPECT_EQ("Connection error: " + c->lastError(), k.logged + o.serverCertFile.string());
    }
    EXPECT_TRUE(seen.all().empty());
    EXPECT_TRUE(server.all().empty());
}

TEST_F(WssClientTest, StalledServerTimesOut) {
    // Accepts TCP connections (backlog) and never answers.
    struct Socket {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Closes the listener when the test ends, whichever assertion returned.
        ~Socket() { ::close(fd); }
    } silent;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Bound to port 0 and listening but never accepting: the kernel completes TCP connects into
    // the backlog, so the client waits in the TLS or WebSocket handshake.
    ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent.fd, 4), 0);
    // Reads back the port the system chose for the bind to port 0.
    ASSERT_EQ(::getsockname(silent.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS handshake" : "WebSocket handshake");
        auto o = options();
        // A short timeout keeps both rounds quick; each must fail with its own timed-out message
        // below.
        o.connectTimeout = 200ms;
        auto c = client(ntohs(addr.sin_port), "/ws", tls, o);
        EXPECT_FALSE(c->connect());
    }
    EXPECT_EQ(logCount("[WebSocket] Connection error: TLS handshake timed out."), 1u) << logText();
    EXPECT_EQ(logCount("[WebSocket] Connection error: WebSocket handshake failed: timed out."), 1u) << logText();
    EXPECT_TRUE(seen.all().empty());
}

}  // namespace
