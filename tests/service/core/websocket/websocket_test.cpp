// WebSocket rules of the local server, driven by a TLS WebSocket client on
// 127.0.0.1 with an ephemeral port.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"
#include "test_support/LogCapture.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/TestCert.h"
#include "test_support/WsTestClient.h"

using namespace std::chrono_literals;
using testsupport::LogCapture;
using web::websocket::Connection;

namespace {

// One test certificate, made on first use and shared by every test in this file.
const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

// Stands in for the cookie/Origin gate: guards paths under "/gated".
struct TestGate {
    struct Context {};
    void before_handle(web::Request& req, web::Response& res, Context&) {
        if (req.path.rfind("/gated", 0) != 0) return;
        if (!req.getHeaderValue("X-Throw").empty()) throw std::runtime_error("gate failed");
        if (req.getHeaderValue("Cookie") != "QuonSessionID=good") {
            res.code = 401;
            res.end("Unauthorized");
        } else if (!req.getHeaderValue("Origin").empty() && req.getHeaderValue("Origin") != "https://127.0.0.1") {
            res.code = 403;
            res.end("Forbidden origin");
        }
    }
    // Marks every response it sees, so a test can tell whether the after hook ran.
    void after_handle(web::Request&, web::Response& res, Context&) { res.setHeader("X-Frame-Options", "SAMEORIGIN"); }
};

// Events seen by hooks, waited on by the test.
class Events {
public:
    // Notifies under the lock, so a waitCount already waiting wakes and recounts.
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t count(std::string_view prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(prefix);
    }
    // Waits (bounded) until `n` events start with the prefix.
    bool waitCount(std::string_view prefix, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up after 10 seconds and returns false if fewer than n matching events arrived.
        return cv_.wait_for(lock, 10s, [&] { return countLocked(prefix) >= n; });
    }

private:
    // Counts the events that begin with the prefix. The caller must hold mutex_.
    std::size_t countLocked(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

class WebSocketServer : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, which client() reads back through app.port().
    void SetUp() override { app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert().certPem, cert().keyPem)); }

    // Concurrency is set just before runAsync. Every test adds its rules before calling this.
    void start(unsigned concurrency = 4) {
        app.concurrency(concurrency);
        done = app.runAsync();
        ASSERT_TRUE(app.waitForServerStart());
    }

    // This can run twice, once from a test and again from TearDown. After get the future is no
    // longer valid, so the second call only calls stop again. get rethrows anything the server run
    // threw.
    void stopServer() {
        app.stop();
        if (done.valid()) {
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
            done.get();
        }
    }

    void TearDown() override {
        stopServer();
        // The handler is removed only after the server has stopped, so no later log line reaches
        // this fixture's capture.
        qlog::logger::setHandler(nullptr);
    }

    std::unique_ptr<WsTestClient> client() { return std::make_unique<WsTestClient>(app.port(), cert().certPem); }

    // A path whose open hook keeps the handle and whose message hook echoes.
    web::websocket::Rule& echoRule(const std::string& path) {
        // The open hook keeps shared handles in the order connections open. The message hook
        // echoes each message with the same text or binary type. The close hook records "close
        // <path> <reason>".
        return app.websocket(path)
            .onOpen([this](Connection& c) {
                std::lock_guard<std::mutex> lock(handlesMutex);
                handles.push_back(c.shared_from_this());
            })
            .onMessage([](Connection& c, const std::string& data, bool binary) {
                if (binary)
                    c.sendBinary(data);
                else
                    c.sendText(data);
            })
            .onClose([this](Connection& c, const std::string& reason) { events.add("close " + c.path() + " " + reason); });
    }

    web::websocket::ConnectionPtr handle(std::size_t i) {
        std::lock_guard<std::mutex> lock(handlesMutex);
        // Returns null until the i-th open hook has run. Tests poll this with short sleeps.
        return i < handles.size() ? handles[i] : nullptr;
    }

    LogCapture log;  // installed by a test; outlives the server's last line
    Events events;
    std::mutex handlesMutex;
    std::vector<web::websocket::ConnectionPtr> handles;
    web::App<TestGate> app;
    std::future<void> done;
};

TEST_F(WebSocketServer, HooksRunInOrderAndSeeTheUpgradeRequestAndUserData) {
    app.websocket("/websocket")
        .onAccept([this](const web::Request& req, void** userData) {
            events.add("accept " + req.path + " q=" + req.query + " cookie=" + req.getHeaderValue("Cookie") +
                       " custom=" + req.getHeaderValue("X-Custom"));
            *userData = new std::string("state-1");
            return true;
        })
        .onOpen([this](Connection& c) {
            events.add("open " + *static_cast<std::string*>(c.userData()) + " " + c.path() + " " +
                       c.getHeaderValue("x-custom") + " " + c.getRemoteIp());
            {
                std::lock_guard<std::mutex> lock(handlesMutex);
                handles.push_back(c.shared_from_this());
            }
            c.sendText("o");
        })
        .onMessage([this](Connection& c, const std::string& data, bool binary) {
            events.add(std::string(binary ? "binary " : "text ") + std::to_string(data.size()) + " " +
                       *static_cast<std::string*>(c.userData()));
            if (binary)
                c.sendBinary(data);
            else
                c.sendText("echo:" + data);
        })
        .onClose([this](Connection& c, const std::string& reason) {
            auto* state = static_cast<std::string*>(c.userData());
            // open=0 in the expected events shows that the connection already counts as closed
            // inside its close hook.
            std::string text = "close " + reason + " " + (state ? *state : "none") + " open=" + std::to_string(c.isOpen());
            // Cleared before the event is recorded: the test checks the slot once it sees the event.
            c.userData(nullptr);
            delete state;
            events.add(text);
        });
    start();

    auto c = client();
    ASSERT_TRUE(c->connect("/websocket?v=2", {{"Cookie", "QuonSessionID=abc"}, {"X-Custom", "yes"}})) << c->lastError();
    EXPECT_EQ(c->status(), 101);
    EXPECT_EQ(c->read(), "o");
    ASSERT_TRUE(c->sendText("hello"));
    EXPECT_EQ(c->read(), "echo:hello");
    EXPECT_FALSE(c->lastWasBinary());
    const std::string bytes("\0\x01\xff\x80", 4);
    ASSERT_TRUE(c->sendBinary(bytes));
    EXPECT_EQ(c->read(), bytes);
    EXPECT_TRUE(c->lastWasBinary());
    ASSERT_TRUE(c->close(1000, "bye")) << c->lastError();
    ASSERT_TRUE(events.waitCount("close", 1));

    // Exactly one event of each kind, in the order the hooks ran: accept, open, text, binary,
    // close.
    EXPECT_EQ(events.all(), (std::vector<std::string>{
                                "accept /websocket q=v=2 cookie=QuonSessionID=abc custom=yes",
                                "open state-1 /websocket yes 127.0.0.1",
                                "text 5 state-1",
                                "binary 4 state-1",
                                "close bye state-1 open=0",
                            }));
    // The kept handle outlives the connection; sends to it do nothing.
    auto kept = handle(0);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->isOpen());
    kept->sendText("late");
    kept->close();
    // Still null, because the close hook cleared the slot before freeing the string.
    EXPECT_EQ(kept->userData(), nullptr);
}

TEST_F(WebSocketServer, ServicePathsUpgradeAndOtherPathsStayPlainHttp) {
    const std::vector<std::string> paths = {"/websocket", "/api/app/quon/veskvpn/ws/status",
                                            "/api/app/quon/veskvpn/p2p/websocket"};
    for (const auto& p : paths) echoRule(p);
    // A second rule for a path already taken throws, and so does a path without a leading '/'.
    EXPECT_THROW(app.websocket("/websocket"), std::invalid_argument);
    EXPECT_THROW(app.websocket("websocket"), std::invalid_argument);
    start();

    for (const auto& p : paths) {
        auto c = client();
        ASSERT_TRUE(c->connect(p)) << p << ": " << c->lastError();
        ASSERT_TRUE(c->sendText(p));
        EXPECT_EQ(c->read(), p);
        EXPECT_TRUE(c->close());
    }
    EXPECT_TRUE(events.waitCount("close", paths.size()));

    // Rules match the whole path exactly. A subpath, a prefix, a different case or an unknown path
    // gets 404.
    for (const char* p : {"/websocket/x", "/ws", "/api/app/quon/veskvpn/ws", "/Websocket"}) {
        auto c = client();
        EXPECT_FALSE(c->connect(p)) << p;
        EXPECT_EQ(c->status(), 404) << p;
    }
    // A plain request to a WebSocket path is no upgrade.
    HttpsTestClient http(app.port(), cert().certPem);
    // A GET without upgrade headers to a WebSocket path is not routed to the rule, so it gets 404.
    auto r = http.request("GET", "/websocket");
    ASSERT_TRUE(r) << http.lastError();
    EXPECT_EQ(r->status, 404);
}

// 8 threads each send 1000 messages while holding userLock, and the message hook takes the same
// lock to ack 50 pings. Sends under a user lock must not deadlock with the hook, and each thread's
// messages must arrive whole and in its own order.
TEST_F(WebSocketServer, SendsFromManyThreadsHoldingALockArriveIntactInPerThreadOrder) {
    constexpr int threads = 8;
    constexpr int perThread = 1000;
    constexpr int pings = 50;
    std::mutex userLock;  // held by every sender and by the message hook
    app.websocket("/websocket")
        .onOpen([this](Connection& c) {
            std::lock_guard<std::mutex> lock(handlesMutex);
            handles.push_back(c.shared_from_this());
        })
        .onMessage([&userLock](Connection& c, const std::string&, bool) {
            std::lock_guard<std::mutex> lock(userLock);
            c.sendText("ack");
        });
    web::ServerLimits limits;
    // Payloads are at most about 3 KB, so 8000 of them stay far below 1 GiB, and the send queue
    // limit is never hit.
    limits.wsSendQueueLimit = 1ull << 30;  // eight senders outrun one reader here on purpose
    app.limits(limits);
    start();

    // Each payload is "t<t> <seq> " followed by (seq*37+t)%3000 copies of one letter. For example
    // t=1, seq=2 gives 75 'd' characters, since 2*37+1=75 and 'a'+3='d'. Sizes from 0 to 2999
    // interleave.
    auto payload = [](int t, int seq) {
        std::string text = "t" + std::to_string(t) + " " + std::to_string(seq) + " ";
        text.append(static_cast<std::size_t>((seq * 37 + t) % 3000), static_cast<char>('a' + (t + seq) % 26));
        return text;
    };

    auto c = client();
    ASSERT_TRUE(c->connect("/websocket")) << c->lastError();
    // Polls for up to about 1 second until the open hook has stored the handle.
    for (int i = 0; i < 200 && !handle(0); ++i) std::this_thread::sleep_for(5ms);
    auto conn = handle(0);
    ASSERT_TRUE(conn);

    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int seq = 0; seq < perThread; ++seq) {
                std::lock_guard<std::mutex> lock(userLock);
                conn->sendText(payload(t, seq));
            }
        });
    }
    // Messages from the client make the hook take the same lock meanwhile.
    for (int i = 0; i < pings; ++i) ASSERT_TRUE(c->sendText("ping"));

    std::vector<int> next(threads, 0);
    int acks = 0, data = 0, bad = 0;
    // Reads until all 8000 data messages and all 50 acks have arrived. A read failure ends the
    // test.
    while (data < threads * perThread || acks < pings) {
        auto m = c->read();
        ASSERT_TRUE(m) << "after " << data << " messages: " << c->lastError();
        if (*m == "ack") {
            ++acks;
            continue;
        }
        int t = -1, seq = -1;
        // A message whose header does not parse, or names an unknown thread, counts as bad.
        if (std::sscanf(m->c_str(), "t%d %d ", &t, &seq) != 2 || t < 0 || t >= threads) {
            ++bad;
            continue;
        }
        // The sequence number must be the next one expected for that thread, and the whole text
        // must match what was sent.
        if (seq != next[t] || *m != payload(t, seq)) ++bad;
        next[t] = seq + 1;
        ++data;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(acks, pings);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread) << "thread " << t;
    EXPECT_TRUE(c->close());
}

TEST_F(WebSocketServer, CloseIsReportedOnceOnClientDropAndOnServerStop) {
    std::atomic<int> ids{0};
    std::mutex closesMutex;
    std::map<int, int> closes;  // connection id -> close hook runs
    app.websocket("/websocket")
        .onAccept([&ids](const web::Request&, void** userData) {
            *userData = new int(++ids);
            return true;
        })
        .onOpen([this](Connection& c) {
            {
                std::lock_guard<std::mutex> lock(handlesMutex);
                handles.push_back(c.shared_from_this());
            }
            c.sendText("o");
        })
        .onClose([&](Connection& c, const std::string& reason) {
            auto* id = static_cast<int*>(c.userData());
            {
                std::lock_guard<std::mutex> lock(closesMutex);
                ++closes[*id];
            }
            events.add("close " + std::to_string(*id) + " " + reason);
            delete id;
            c.userData(nullptr);
        });
    start();

    // The client goes away without a closing handshake.
    auto a = client();
    ASSERT_TRUE(a->connect("/websocket")) << a->lastError();
    EXPECT_EQ(a->read(), "o");
    a->drop();
    // The close hook still runs for connection 1, with some reason, even though no closing
    // handshake took place.
    ASSERT_TRUE(events.waitCount("close 1 ", 1));

    // Two open connections when the server stops, one of them busy receiving.
    auto b = client();
    auto c = client();
    ASSERT_TRUE(b->connect("/websocket")) << b->lastError();
    ASSERT_TRUE(c->connect("/websocket")) << c->lastError();
    EXPECT_EQ(b->read(), "o");
    EXPECT_EQ(c->read(), "o");
    // The connection opened second, kept from another thread and sent to without pause while the
    // server stops.
    auto busy = handle(1);
    ASSERT_TRUE(busy);
    std::atomic<bool> spamming{true};
    std::atomic<int> sent{0};
    std::thread spammer([&] {
        while (spamming) {
            busy->sendText(std::string(512, 's'));
            ++sent;
        }
    });
    // Waits up to about 2 seconds, until at least 20 sends have gone out, so sending is under way
    // when stop begins.
    for (int i = 0; i < 2000 && sent < 20; ++i) std::this_thread::sleep_for(1ms);
    stopServer();
    spamming = false;
    spammer.join();

    // Each connection open at stop gets exactly one close hook run, with reason "server stopped".
    EXPECT_EQ(events.count("close 2 server stopped"), 1u);
    EXPECT_EQ(events.count("close 3 server stopped"), 1u);
    for (auto* cl : {b.get(), c.get()}) {
        EXPECT_TRUE(cl->waitClosed()) << cl->lastError();
        EXPECT_EQ(cl->closeCode(), 0) << "dropped without a closing frame";
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto h = handle(i);
        ASSERT_TRUE(h);
        EXPECT_FALSE(h->isOpen());
        // A send after close has no effect.
        h->sendText("after stop");  // harmless
    }
    std::lock_guard<std::mutex> lock(closesMutex);
    // Across client drop and server stop, every connection's close hook ran exactly once.
    EXPECT_EQ(closes, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(WebSocketServer, ThrowingHooksAreLoggedAndTheServerKeepsServing) {
    qlog::logger::setHandler(&log);
    echoRule("/echo");
    app.websocket("/throw/accept").onAccept([](const web::Request&, void**) -> bool { throw std::runtime_error("acc"); });
    app.websocket("/throw/open").onOpen([](Connection&) { throw std::runtime_error("opn"); }).onClose([this](Connection&, const std::string&) {
        events.add("close /throw/open");
    });
    app.websocket("/throw/message")
        .onMessage([](Connection& c, const std::string& data, bool) {
            // 42 is not a std::exception, so the server logs it as an unknown exception.
            if (data == "boom") throw 42;
            c.sendText(data);
        })
        .onClose([this](Connection&, const std::string&) { events.add("close /throw/message"); });
    app.websocket("/throw/close").onClose([](Connection&, const std::string&) { throw std::runtime_error("cls"); });
    start(2);  // one I/O thread: a stuck thread would show at once

    auto steady = client();
    ASSERT_TRUE(steady->connect("/echo")) << steady->lastError();

    struct Case {
        const char* path;
        int status;            // of the upgrade
        std::uint16_t closeCode;  // sent by the server, 0: the client closes
        const char* logged;
    };
    // A throwing accept hook gives 500 and no upgrade. A throwing open or message hook gets the
    // connection closed with 1011. A throwing close hook is only logged. Each throw leaves a
    // warning naming the hook and the path.
    const Case cases[] = {
        {"/throw/accept", 500, 0, "accept hook of /throw/accept: acc"},
        {"/throw/open", 101, 1011, "open hook of /throw/open: opn"},
        {"/throw/message", 101, 1011, "Unknown exception in the WebSocket message hook of /throw/message"},
        {"/throw/close", 101, 0, "close hook of /throw/close: cls"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.path);
        auto c = client();
        bool upgraded = c->connect(cs.path);
        EXPECT_EQ(c->status(), cs.status);
        if (upgraded) {
            // For the 1011 cases the server closes. On /throw/open the first message already meets
            // a closed connection. /throw/message echoes the first message and closes on "boom".
            if (cs.closeCode) {
                ASSERT_TRUE(c->sendText("ok-then-boom"));
                if (std::string(cs.path) == "/throw/message") {
                    EXPECT_EQ(c->read(), "ok-then-boom");
                    ASSERT_TRUE(c->sendText("boom"));
                }
                EXPECT_TRUE(c->waitClosed()) << c->lastError();
                EXPECT_EQ(c->closeCode(), cs.closeCode);
            } else {
                EXPECT_TRUE(c->close()) << c->lastError();
            }
        }
        // The server goes on: the steady connection still answers, a new one works.
        ASSERT_TRUE(steady->sendText(cs.path));
        EXPECT_EQ(steady->read(), cs.path);
        auto fresh = client();
        EXPECT_TRUE(fresh->connect("/echo")) << fresh->lastError();
        EXPECT_TRUE(fresh->close());
        // Polls for up to about 1 second, since the warning may be written after the client has
        // seen the close.
        for (int i = 0; i < 200 && !log.contains(cs.logged, qlog::LogLevel::Warning); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(log.contains(cs.logged, qlog::LogLevel::Warning));
    }
    // The close hook still runs once for a connection whose open or message hook threw.
    EXPECT_EQ(events.count("close /throw/open"), 1u);
    EXPECT_EQ(events.count("close /throw/message"), 1u);
}

TEST_F(WebSocketServer, AcceptHookRefusalAndMessageSizeLimit) {
    app.websocket("/refused")
        .onAccept([](const web::Request& req, void**) { return req.getHeaderValue("X-Let-In") == "1"; })
        .onOpen([this](Connection&) { events.add("open /refused"); })
        .onClose([this](Connection&, const std::string&) { events.add("close /refused"); });
    echoRule("/small");
    start();

    auto refused = client();
    EXPECT_FALSE(refused->connect("/refused"));
    EXPECT_EQ(refused->status(), 403);
    auto admitted = client();
    ASSERT_TRUE(admitted->connect("/refused", {{"X-Let-In", "1"}})) << admitted->lastError();
    EXPECT_TRUE(admitted->close());
    ASSERT_TRUE(events.waitCount("close /refused", 1));
    EXPECT_EQ(events.count("open /refused"), 1u) << "the refused upgrade ran no open hook";

    auto c = client();
    ASSERT_TRUE(c->connect("/small")) << c->lastError();
    // Exactly 1 MiB is echoed back. One byte more closes the connection with closeTooBig.
    const std::string atLimit(1u << 20, 'x');  // the largest message a rule takes
    ASSERT_TRUE(c->sendText(atLimit));
    EXPECT_EQ(c->read(), atLimit);
    // The result is not checked, because the server may close before the whole send goes through.
    c->sendText(atLimit + "y");
    EXPECT_TRUE(c->waitClosed()) << c->lastError();
    EXPECT_EQ(c->closeCode(), web::websocket::closeTooBig);
    EXPECT_TRUE(events.waitCount("close /small", 1));
}

TEST_F(WebSocketServer, CloseFromAnotherThreadFollowsTheQueuedMessages) {
    echoRule("/websocket");
    start();
    auto c = client();
    ASSERT_TRUE(c->connect("/websocket")) << c->lastError();
    for (int i = 0; i < 200 && !handle(0); ++i) std::this_thread::sleep_for(5ms);
    auto conn = handle(0);
    ASSERT_TRUE(conn);
    // A send and a close from a thread outside the server keep their order behind the queued
    // messages. The sendText after close never arrives.
    std::thread([conn] {
        conn->sendText("a");
        conn->sendBinary("b");
        conn->close(4001, std::string(200, 'r'));  // a reason longer than a close frame holds
        conn->sendText("dropped");
    }).join();

    EXPECT_EQ(c->read(), "a");
    EXPECT_EQ(c->read(), "b");
    // After "a" and "b" the next read meets the close frame and returns nothing.
    EXPECT_FALSE(c->read());
    EXPECT_EQ(c->closeCode(), 4001);
    // A close frame carries at most 125 bytes, and 2 of them hold the code. So the 200-byte reason
    // is cut to 123.
    EXPECT_EQ(c->closeReason(), std::string(123, 'r'));
    ASSERT_TRUE(events.waitCount("close /websocket", 1));
    // The close hook sees the same cut reason, and no other event occurred.
    EXPECT_EQ(events.all(), (std::vector<std::string>{"close /websocket " + std::string(123, 'r')}));
}

TEST_F(WebSocketServer, MiddlewareRefusalIsSentAndTheConnectionNotUpgraded) {
    app.websocket("/gated/ws")
        .onAccept([this](const web::Request&, void**) {
            events.add("accept");
            return true;
        })
        .onOpen([](Connection& c) { c.sendText("o"); });
    start();

    struct Case {
        WsTestClient::HeaderList headers;
        int status;
        const char* body;
    };
    // No cookie or a wrong one gives 401. A good cookie with a foreign Origin gives 403. A
    // throwing gate gives 500 with an empty body. A good cookie with the right Origin, or with
    // none, upgrades.
    const Case cases[] = {
        {{}, 401, "Unauthorized"},
        {{{"Cookie", "QuonSessionID=bad"}}, 401, "Unauthorized"},
        {{{"Cookie", "QuonSessionID=good"}, {"Origin", "https://evil.example"}}, 403, "Forbidden origin"},
        {{{"Cookie", "QuonSessionID=good"}, {"X-Throw", "1"}}, 500, ""},
        {{{"Cookie", "QuonSessionID=good"}, {"Origin", "https://127.0.0.1"}}, 101, ""},
        {{{"Cookie", "QuonSessionID=good"}}, 101, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.status);
        auto c = client();
        bool upgraded = c->connect("/gated/ws", cs.headers);
        EXPECT_EQ(upgraded, cs.status == 101) << c->lastError();
        EXPECT_EQ(c->status(), cs.status);
        if (upgraded) {
            EXPECT_EQ(c->read(), "o");
            EXPECT_TRUE(c->close());
        } else {
            EXPECT_EQ(c->body(), cs.body);
            // Only refusals that the before hook ended are expected to carry the after hook's
            // header. The 500 from a throwing gate is not checked for it.
            if (cs.status != 500) {
                EXPECT_EQ(c->header("X-Frame-Options"), "SAMEORIGIN") << "after hook ran";
            }
        }
    }
    // Only the two upgraded cases reached the accept hook.
    EXPECT_EQ(events.count("accept"), 2u) << "only admitted upgrades reach the accept hook";
}

TEST_F(WebSocketServer, ClientThatStopsReadingIsClosedWith1008WhileAnotherKeepsReceiving) {
    qlog::logger::setHandler(&log);
    web::ServerLimits limits;
    // The send queue is capped at 256 KiB, so once the socket buffers fill, a few 64 KiB chunks
    // more exceed it.
    limits.wsSendQueueLimit = 256 * 1024;
    app.limits(limits);
    echoRule("/websocket");
    start();
    auto slow = client();
    ASSERT_TRUE(slow->connect("/websocket")) << slow->lastError();
    for (int i = 0; i < 200 && !handle(0); ++i) std::this_thread::sleep_for(5ms);
    auto fast = client();
    ASSERT_TRUE(fast->connect("/websocket")) << fast->lastError();
    for (int i = 0; i < 200 && !handle(1); ++i) std::this_thread::sleep_for(5ms);
    auto slowConn = handle(0);
    auto fastConn = handle(1);
    ASSERT_TRUE(slowConn && fastConn);

    // The slow client reads nothing: socket buffers fill, then its queue.
    const std::string chunk(64 * 1024, 'x');
    const std::string fallenBehind = "does not keep up with its messages";
    int sent = 0;
    // Sends up to 1024 chunks, 64 MiB in all, stopping as soon as the warning appears. Every 64
    // chunks the fast client must still get its echo through.
    for (; sent < 1024 && !log.contains(fallenBehind, qlog::LogLevel::Warning); ++sent) {
        slowConn->sendText(chunk);
        if (sent % 64 == 0) {
            fastConn->sendText("tick");
            ASSERT_EQ(fast->read(), "tick") << fast->lastError();
        }
    }
    ASSERT_TRUE(log.contains(fallenBehind, qlog::LogLevel::Warning)) << "64 MiB sent and still queued";
    fastConn->sendText("still here");
    EXPECT_EQ(fast->read(), "still here");

    int received = 0;
    // Reads what reached the slow client before the close. Chunks still queued at that point were
    // dropped, so fewer arrive than were sent.
    while (auto m = slow->read()) {
        EXPECT_EQ(m->size(), chunk.size());
        ++received;
    }
    // The slow connection is closed with closePolicy, the 1008 of the test name.
    EXPECT_EQ(slow->closeCode(), web::websocket::closePolicy) << slow->lastError();
    EXPECT_LT(received, sent) << "what waited was dropped";
    ASSERT_TRUE(events.waitCount("close /websocket", 1));
    EXPECT_EQ(log.count(fallenBehind, qlog::LogLevel::Warning), 1u) << "logged once";
    EXPECT_TRUE(fastConn->isOpen());
    EXPECT_TRUE(fast->close());
}

TEST_F(WebSocketServer, SilentClientIsDroppedAfterTheIdleTime) {
    web::ServerLimits limits;
    // 300 ms of silence drops a client. The silent one never reads, so it never answers the
    // server's ping.
    limits.wsIdleTimeout = 300ms;
    app.limits(limits);
    echoRule("/websocket");
    start();
    auto silent = client();  // never reads, so never answers a ping
    ASSERT_TRUE(silent->connect("/websocket")) << silent->lastError();
    auto talking = client();
    ASSERT_TRUE(talking->connect("/websocket")) << talking->lastError();
    // The talking one speaks well within the idle time, until the silent one is gone.
    for (int i = 0; i < 400 && events.count("close /websocket") == 0; ++i) {
        ASSERT_TRUE(talking->sendText("hi"));
        ASSERT_EQ(talking->read(), "hi") << talking->lastError();
        std::this_thread::sleep_for(25ms);  // pacing only
    }
    EXPECT_EQ(events.count("close /websocket"), 1u) << "the silent client is dropped";
    ASSERT_TRUE(talking->sendText("still"));
    EXPECT_EQ(talking->read(), "still");
    EXPECT_TRUE(silent->waitClosed());
    EXPECT_TRUE(talking->close());
}

}  // namespace
