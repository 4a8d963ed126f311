#pragma once
// A loopback WebSocket server for tests that must see exactly what a client
// put on the wire, or send what a well-behaved server never would: each
// connection (one at a time, TLS or plain TCP) gets the upgrade request read,
// then runs the test's script, which answers and frames by hand.
//
//   WsTestServer server([&](WsTestServer::Peer& peer) {
//       peer.acceptUpgrade();
//       peer.send(wsFrame(false, kWsText, "hel") + wsFrame(true, kWsContinuation, "lo"));
//       auto reply = peer.readFrame();      // unmasked payload, masked() as sent
//   }, makeTestCert());
//   WsTestClient client(server.port(), ...);
//
// After the script the server ends the connection in order (TLS close_notify or
// a TCP half-close) and waits, bounded, for the client's end. Reads time out
// after ten seconds.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/TestCert.h"
#include "test_support/WsFrames.h"

class WsTestServer {
public:
    struct Frame {
        bool fin = false;
        std::uint8_t opcode = 0;
        bool masked = false;
        std::string payload;  // unmasked
    };

    class Peer {
    public:
        // The upgrade request's head: request line and header fields, each ending in CRLF.
        const std::string& request() const { return request_; }
        // The first value of a request header (any case), empty when absent.
        std::string header(std::string_view name) const;
        // 101 with the accept key for the request's Sec-WebSocket-Key, and
        // `extraHeaders` (CRLF-terminated lines); without a key a 400 and false.
        bool acceptUpgrade(const std::string& extraHeaders = {});
        bool send(std::string_view bytes);
        bool sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
        // The next frame of the client; nothing at the end of the stream, on an error or after the time-out.
        std::optional<Frame> readFrame();

    private:
        friend class WsTestServer;
        struct Io;
        explicit Peer(Io& io) : io_(io) {}
        bool readHead();
        bool need(std::size_t n);

        Io& io_;
        std::string request_;
        std::string buffer_;
    };

    using Script = std::function<void(Peer&)>;

    // tls: the server's certificate and key; none for plain TCP.
    explicit WsTestServer(Script script, std::optional<TestCert> tls = std::nullopt);
    ~WsTestServer();  // stops accepting and waits for a running script
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    std::uint16_t port() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
