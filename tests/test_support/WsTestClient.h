#pragma once
// A small blocking WebSocket-over-TLS client for loopback tests, on plain
// sockets and OpenSSL (WsTestClient.cpp; no Asio here, so test files stay quick
// to compile). Every call waits at most the time-out given at construction; a
// call that runs out of time fails and drops the connection.
//
//   WsTestClient c(port, cert.certPem);
//   ASSERT_TRUE(c.connect("/websocket", {{"Cookie", "QuonSessionID=abc"}})) << c.lastError();
//   c.sendText("hello");
//   auto m = c.read();                      // next text or binary message
//   c.close();                              // closing handshake
//
// A refused upgrade leaves the HTTP answer in status(), header() and body().
// The client answers pings while it reads, and answers a closing frame of the
// server's with its own. Frames that break the protocol (masked, reserved bits,
// bad close codes, text that is no UTF-8, ...) fail the read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class WsTestClient {
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    // caPem empty: no certificate verification.
    explicit WsTestClient(std::uint16_t port, std::string caPem = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // TCP, TLS and WebSocket handshakes to 127.0.0.1 with extra request headers
    // (a header named like one of the client's own replaces it).
    bool connect(const std::string& target, const HeaderList& headers = {});

    bool connected() const;
    // The HTTP answer to the upgrade: 101 when upgraded.
    int status() const;
    std::string header(std::string_view name) const;
    std::string body() const;
    const std::string& lastError() const;

    bool sendText(std::string_view text);
    bool sendBinary(std::string_view bytes);

    // The next message; nothing when the connection ended (see closeCode()),
    // failed, or the time ran out.
    std::optional<std::string> read();
    // The next message when one comes within `limit`. Unlike read(), running
    // out of time keeps the connection: connected() tells a quiet connection
    // from an ended one.
    std::optional<std::string> tryRead(std::chrono::milliseconds limit);
    bool lastWasBinary() const;

    // Reads (and discards) until the server ends the connection. True when it
    // did so within the time-out; closeCode() then tells how.
    bool waitClosed();
    // Code of the server's close frame; 0 when the connection ended without one.
    std::uint16_t closeCode() const;
    std::string closeReason() const;

    // Closing handshake started by the client.
    bool close(std::uint16_t code = 1000, std::string_view reason = {});

    // Ends the TCP connection without a closing frame.
    void drop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
