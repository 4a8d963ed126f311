// The WebSocket test client against the scripted test server, which sends
// exactly the bytes a case names: what the product's server never sends
// (fragments with a ping between them, protocol faults, chunked refusals) must
// still be read right, or the product's tests would pass or fail for the wrong
// reason.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/TestCert.h"
#include "test_support/WsTestClient.h"
#include "test_support/WsTestServer.h"

namespace {

using namespace std::chrono_literals;
using Peer = WsTestServer::Peer;

// Made once on first use and shared by every server in this file; clients trust its certPem.
const TestCert& cert() {
    static const TestCert c = makeTestCert();
    return c;
}

std::string code(std::uint16_t c) { return wsClosePayload(c); }

// opcode 0xFF matches no expected reply, so a script that read no frame fails the opcode check.
struct Sent {
    std::uint8_t opcode = 0xFF;
    bool masked = false;
    std::string payload;
};

Sent sentBy(const std::optional<WsTestServer::Frame>& f) {
    return f ? Sent{f->opcode, f->masked, f->payload} : Sent{};
}

TEST(WsTestClient, ReadsWhatTheServerSendsAndAnswersControlFrames) {
    ASSERT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << "the example of RFC 6455";
    struct Case {
        const char* name;
        std::string frames;                  // sent by the server after the upgrade
        std::optional<std::string> message;  // what read() returns
        std::uint16_t closeCode;
        const char* errorPart;               // in lastError() when read() returns nothing
        Sent reply;                          // the client's next frame
    };
    // 300 bytes need the 16-bit extended length of a frame, 70000 bytes the 64-bit one.
    const std::string big16(300, 'a'), big64(70000, 'b');
    // In each protocol fault the client answers with a closing frame carrying a status code (1002,
    // or 1007 for text that is not UTF-8); a server's closing frame is echoed with its code and
    // reason.
    const Case cases[] = {
        {"fragments with a ping between them", wsFrame(false, kWsText, "hel") + wsFrame(true, kWsPing, "p1") + wsFrame(true, kWsContinuation, "lo"),
         "hello", 0, "", {kWsPong, true, "p1"}},
        {"16-bit length", wsFrame(true, kWsPing, "before") + wsFrame(true, kWsBinary, big16), big16, 0, "", {kWsPong, true, "before"}},
        {"64-bit length", wsFrame(true, kWsPing, "before") + wsFrame(true, kWsBinary, big64), big64, 0, "", {kWsPong, true, "before"}},
        {"closing frame with code and reason", wsFrame(true, kWsClose, code(4001) + "bye"), std::nullopt, 4001, "closed",
         {kWsClose, true, code(4001) + "bye"}},
        {"masked frame", wsFrame(true, kWsText, "x", true), std::nullopt, 0, "masked", {kWsClose, true, code(1002)}},
        {"reserved bit", std::string("\xC1\x01x", 3), std::nullopt, 0, "reserved", {kWsClose, true, code(1002)}},
        {"text that is no UTF-8", wsFrame(true, kWsText, "\xC0\xAF"), std::nullopt, 0, "UTF-8", {kWsClose, true, code(1007)}},
        {"reserved close code", wsFrame(true, kWsClose, code(1005)), std::nullopt, 0, "closing frame", {kWsClose, true, code(1002)}},
        {"fragmented control frame", wsFrame(false, kWsPing, "x"), std::nullopt, 0, "control", {kWsClose, true, code(1002)}},
        {"continuation first", wsFrame(true, kWsContinuation, "x"), std::nullopt, 0, "continuation", {kWsClose, true, code(1002)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sent reply;
        // Held by a pointer so that it can be destroyed before the reply is checked: the
        // destructor waits for the script, which writes reply.
        auto server = std::make_unique<WsTestServer>([&](Peer& peer) {
            peer.acceptUpgrade();
            peer.send(c.frames);
            reply = sentBy(peer.readFrame());
        }, cert());
        WsTestClient client(server->port(), cert().certPem);
        ASSERT_TRUE(client.connect("/ws")) << client.lastError();
        auto m = client.read();
        EXPECT_EQ(m, c.message) << client.lastError();
        if (!c.message) {
            EXPECT_NE(client.lastError().find(c.errorPart), std::string::npos) << client.lastError();
            EXPECT_FALSE(client.connected());
        }
        EXPECT_EQ(client.closeCode(), c.closeCode);
        // Ending the connection lets the script's readFrame return when the client sent nothing
        // more.
        client.drop();
        server.reset();  // the script has ended
        EXPECT_EQ(reply.opcode, c.reply.opcode);
        // Every case expects a frame from the client, and every one of them must be masked.
        EXPECT_TRUE(reply.masked) << "client frames are masked";
        EXPECT_EQ(reply.payload, c.reply.payload);
    }
}

TEST(WsTestClient, UpgradeAnswersOtherThan101AreKeptWithTheirBody) {
    struct Case {
        const char* name;
        std::string answer;  // empty: a 101 with a wrong accept key
        int status;
        std::string body;
        std::string why;
    };
    const Case cases[] = {
        {"chunked", "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\nX-Why: gate\r\n\r\n5\r\nforbi\r\n4\r\ndden\r\n0\r\n\r\n",
         403, "forbidden", "gate"},
        {"by length", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\nX-Why: cookie\r\n\r\nnope!", 401, "nope!", "cookie"},
        {"to the end of the stream", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such path", 404, "no such path", ""},
        {"wrong accept key", "", 101, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No acceptUpgrade: the script writes the whole answer itself, whatever the request was.
        WsTestServer server([&](Peer& peer) {
            peer.send(!c.answer.empty() ? c.answer
                                        : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
        }, cert());
        WsTestClient client(server.port(), cert().certPem);
        EXPECT_FALSE(client.connect("/ws"));
        EXPECT_FALSE(client.connected());
        // The status is kept even for the 101 whose accept key does not match, which connect()
        // still refuses.
        EXPECT_EQ(client.status(), c.status);
        EXPECT_EQ(client.body(), c.body);
        // Header names are matched in any case: the answer says "X-Why".
        EXPECT_EQ(client.header("x-why"), c.why);
    }
}

TEST(WsTestClient, ExtraHeadersReplaceTheClientsOwn) {
    std::string request;
    auto server = std::make_unique<WsTestServer>([&](Peer& peer) {
        request = peer.request();
        peer.acceptUpgrade();
        // Keeps the script, and so the server, alive until the client drops.
        peer.readFrame();
    }, cert());
    WsTestClient client(server->port(), cert().certPem);
    ASSERT_TRUE(client.connect("/ws?x=1", {{"user-agent", "mine"}, {"Cookie", "a=b"}})) << client.lastError();
    client.drop();
    server.reset();  // the script has ended
    // The request line keeps the query as given.
    EXPECT_EQ(request.rfind("GET /ws?x=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nuser-agent: mine\r\n"), std::string::npos) << request;
    // The lower-case extra name took the place of the client's own User-Agent field rather than
    // being added beside it.
    EXPECT_EQ(request.find("User-Agent:"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nCookie: a=b\r\n"), std::string::npos) << request;
}

TEST(WsTestClient, TryReadKeepsAQuietConnectionAndTheFragmentsReadSoFar) {
    Sent pong;
    auto server = std::make_unique<WsTestServer>([&](Peer& peer) {
        peer.acceptUpgrade();
        peer.send(wsFrame(false, kWsText, "hel"));
        // The rest of the message is sent only after the client's "go", so the first tryRead sees
        // just one fragment.
        if (sentBy(peer.readFrame()).payload != "go") return;
        peer.send(wsFrame(true, kWsPing, "p") + wsFrame(true, kWsContinuation, "lo"));
        pong = sentBy(peer.readFrame());
    }, cert());
    WsTestClient client(server->port(), cert().certPem);
    ASSERT_TRUE(client.connect("/ws")) << client.lastError();
    // A read that times out on an unfinished message leaves the connection open and keeps the
    // fragment; "hel" is joined with "lo" later.
    EXPECT_FALSE(client.tryRead(50ms)) << "only the first fragment came";
    EXPECT_TRUE(client.connected()) << client.lastError();
    ASSERT_TRUE(client.sendText("go"));
    // The ping between the fragments is answered with a pong while the message is assembled.
    EXPECT_EQ(client.tryRead(5s), "hello") << client.lastError();
    client.drop();
    server.reset();
    EXPECT_EQ(pong.opcode, kWsPong);
    EXPECT_EQ(pong.payload, "p");
}

TEST(WsTestClient, ClosingHandshakeAndTimeOut) {
    {
        Sent sent;
        auto server = std::make_unique<WsTestServer>([&](Peer& peer) {
            peer.acceptUpgrade();
            peer.send(wsFrame(true, kWsText, "before the close"));  // dropped by close()
            sent = sentBy(peer.readFrame());
            // The server's closing frame completes the handshake that close() started.
            peer.send(wsFrame(true, kWsClose, code(1000)));
        }, cert());
        WsTestClient client(server->port(), cert().certPem);
        ASSERT_TRUE(client.connect("/ws")) << client.lastError();
        // close() succeeds once the server answered, and the text frame sent before the close is
        // never returned.
        EXPECT_TRUE(client.close(1001, "leaving")) << client.lastError();
        EXPECT_FALSE(client.connected());
        server.reset();
        EXPECT_EQ(sent.opcode, kWsClose);
        EXPECT_EQ(sent.payload, code(1001) + "leaving");
    }
    {
        // A server that says nothing: the read fails within the client's time-out and drops.
        WsTestServer server([&](Peer& peer) {
            peer.acceptUpgrade();
            peer.readFrame();  // ends when the client drops
        }, cert());
        // The third argument sets the client's time-out to 200 ms, well below the server's
        // ten-second read limit.
        WsTestClient client(server.port(), cert().certPem, 200ms);
        ASSERT_TRUE(client.connect("/ws")) << client.lastError();
        EXPECT_FALSE(client.read());
        EXPECT_NE(client.lastError().find("timed out"), std::string::npos) << client.lastError();
        EXPECT_FALSE(client.connected());
        // After the time-out the client has dropped, so nothing more can be sent.
        EXPECT_FALSE(client.sendText("late"));
    }
}

}  // namespace
