#pragma once
// A small blocking WebSocket-over-TLS client for loopback tests. Every call
// waits at most the time-out given at construction; a call that runs out of
// time fails and drops the connection.
//
//   WsTestClient c(port, cert.certPem);
//   ASSERT_TRUE(c.connect("/websocket", {{"Cookie", "QuonSessionID=abc"}})) << c.lastError();
//   c.sendText("hello");
//   auto m = c.read();                      // next text or binary message
//   c.close();                              // closing handshake
//
// A refused upgrade leaves the HTTP answer in status(), header() and body().
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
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
                          std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : port_(port), caPem_(std::move(caPem)), timeout_(timeout), tls_(boost::asio::ssl::context::tls_client) {
        if (!caPem_.empty()) {
            tls_.add_certificate_authority(boost::asio::buffer(caPem_));
            tls_.set_verify_mode(boost::asio::ssl::verify_peer);
        }
    }
    ~WsTestClient() { drop(); }
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // TCP, TLS and WebSocket handshakes to 127.0.0.1 with extra request headers.
    bool connect(const std::string& target, const HeaderList& headers = {}) {
        drop();
        status_ = 0;
        closeCode_ = 0;
        ws_.emplace(ioc_, tls_);
        if (!caPem_.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws_->next_layer().native_handle()), "127.0.0.1");
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port_);
        if (!run([&](auto h) { boost::beast::get_lowest_layer(*ws_).socket().async_connect(ep, h); }, "connect"))
            return false;
        if (!run([&](auto h) { ws_->next_layer().async_handshake(boost::asio::ssl::stream_base::client, h); },
                 "TLS handshake"))
            return false;
        ws_->set_option(boost::beast::websocket::stream_base::decorator(
            [headers](boost::beast::websocket::request_type& req) {
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
        response_ = {};
        bool ok = run([&](auto h) { ws_->async_handshake(response_, "127.0.0.1:" + std::to_string(port_), target, h); }, "WebSocket handshake");
        status_ = response_.result_int();
        if (!ok) drop();
        return ok;
    }

    bool connected() const { return ws_.has_value(); }
    // The HTTP answer to the upgrade: 101 when upgraded.
    int status() const { return status_; }
    std::string header(std::string_view name) const {
        auto it = response_.find(boost::beast::string_view(name.data(), name.size()));
        return it == response_.end() ? std::string() : std::string(it->value());
    }
    std::string body() const { return response_.body(); }
    const std::string& lastError() const { return error_; }

    bool sendText(std::string_view text) { return send(text, true); }
    bool sendBinary(std::string_view bytes) { return send(bytes, false); }

    // The next message; nothing when the connection ended (see closeCode()),
    // failed, or the time ran out.
    std::optional<std::string> read() {
        if (!ws_) {
            fail("not connected");
            return std::nullopt;
        }
        boost::beast::flat_buffer buffer;
        if (!run([&](auto h) { ws_->async_read(buffer, h); }, "read")) {
            drop();
            return std::nullopt;
        }
        lastBinary_ = ws_->got_binary();
        return boost::beast::buffers_to_string(buffer.data());
    }
    bool lastWasBinary() const { return lastBinary_; }

    // Reads (and discards) until the server ends the connection. True when it
    // did so within the time-out; closeCode() then tells how.
    bool waitClosed() {
        while (ws_) {
            if (!read()) return error_.find("timed out") == std::string::npos;
        }
        return true;
    }
    // Code of the server's close frame; 0 when the connection ended without one.
    std::uint16_t closeCode() const { return closeCode_; }
    std::string closeReason() const { return closeReason_; }

    // Closing handshake started by the client.
    bool close(std::uint16_t code = 1000, std::string_view reason = {}) {
        if (!ws_) return fail("not connected");
        boost::beast::websocket::close_reason cr(static_cast<boost::beast::websocket::close_code>(code),
                                                 boost::beast::string_view(reason.data(), reason.size()));
        bool ok = run([&](auto h) { ws_->async_close(cr, h); }, "close");
        drop();
        return ok;
    }

    // Ends the TCP connection without a closing frame.
    void drop() {
        if (!ws_) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(*ws_).socket().close(ignored);
        ioc_.restart();
        ioc_.poll();
        ws_.reset();
    }

private:
    using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    bool send(std::string_view data, bool text) {
        if (!ws_) return fail("not connected");
        ws_->text(text);
        return run([&](auto h) { ws_->async_write(boost::asio::buffer(data.data(), data.size()), h); }, "write");
    }

    // Starts one operation and runs the context until it completes or the time
    // runs out; on time-out the socket is closed and the operation ends aborted.
    template <typename Start>
    bool run(Start&& start, const char* what) {
        bool done = false;
        lastEc_ = {};
        start([this, &done](boost::system::error_code ec, auto&&...) {
            done = true;
            lastEc_ = ec;
        });
        ioc_.restart();
        ioc_.run_for(timeout_);
        if (!done) {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(*ws_).socket().close(ignored);
            ioc_.restart();
            ioc_.run();
            error_ = std::string(what) + ": timed out";
            return false;
        }
        if (lastEc_) {
            if (lastEc_ == boost::beast::websocket::error::closed) {
                closeCode_ = ws_->reason().code;
                closeReason_ = std::string(ws_->reason().reason.data(), ws_->reason().reason.size());
            }
            error_ = std::string(what) + ": " + lastEc_.message();
            return false;
        }
        return true;
    }

    bool fail(const char* what) {
        error_ = what;
        return false;
    }

    std::uint16_t port_;
    std::string caPem_;
    std::chrono::milliseconds timeout_;
    boost::asio::io_context ioc_;
    boost::asio::ssl::context tls_;
    std::optional<Stream> ws_;
    boost::beast::websocket::response_type response_;
    boost::system::error_code lastEc_;
    int status_ = 0;
    std::uint16_t closeCode_ = 0;
    std::string closeReason_;
    bool lastBinary_ = false;
    std::string error_;
};
