#pragma once
// WebSocket client of the client programs: one connection to one server, over
// TLS 1.2 or plain TCP. `connect`, `send` and `close` are synchronous; an I/O
// thread per connection reads and hands every text message to the message
// handler; the connection handler hears true when a connection comes up and
// false (once per connection) when an established one is lost. Lines go to
// the ClientLogger of the options with the prefix "[WebSocket] ".
//
//   WssClientOptions o;
//   o.headers = {{"Cookie", "QuonSessionID=" + token}};
//   WssClient c("127.0.0.1", "8400", "/api/app/quon/veskvpn/ws/status", true, o);
//   c.setConnectionHandler([](bool up) { ... });
//   c.setMessageHandler([](const std::string& text) { ... });  // on the I/O thread
//   if (c.connect()) c.send("{...}");
//   c.close();
//
// The networking stays in WssClient.cpp; this header is free of Asio.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ClientLogger;

struct WssClientOptions {
    // PEM file holding the one certificate the server must present (compared
    // whole; names are not checked). Empty: "QuonService.crt" beside the running
    // program, the local service's own certificate, or "backup/QuonService.crt"
    // there, its backup pair. Read at every TLS connect.
    std::filesystem::path serverCertFile;
    // Extra header fields of the upgrade request, e.g. the session cookie or the
    // peer-link secret. Never logged.
    std::vector<std::pair<std::string, std::string>> headers;
    // Bound on TCP connect, TLS handshake and WebSocket handshake together, so a
    // server that accepts and then stays silent cannot hang `connect`.
    std::chrono::milliseconds connectTimeout{10'000};
    // Bound on the closing handshake of `close`.
    std::chrono::milliseconds closeTimeout{5'000};
    // Where the lines go; null: nowhere.
    ClientLogger* logger = nullptr;
};

class WssClient {
public:
    using Options = WssClientOptions;
    using MessageHandler = std::function<void(const std::string& text)>;
    using ConnectionHandler = std::function<void(bool connected)>;

    // Stores the values and makes no connection. `port` is decimal text; `path`
    // empty means "/".
    WssClient(std::string host, std::string port, std::string path, bool sslEnabled, Options options = {});
    // close(), then everything is released. From the owner's thread, never from
    // a handler; a derived class closes first when its handlers use its members.
    virtual ~WssClient();
    WssClient(const WssClient&) = delete;
    WssClient& operator=(const WssClient&) = delete;

    // Opens the connection (closing an open one first, without telling the
    // connection handler). True once the WebSocket handshake succeeded and the
    // I/O thread runs; the connection handler has then heard true. Never throws.
    // Not for the I/O thread (handlers).
    [[nodiscard]] bool connect();
    // One text message. From any thread but the I/O thread: true once written.
    // From the I/O thread (inside a handler): queued behind writes in progress,
    // true when queued.
    [[nodiscard]] bool send(const std::string& text);
    // Closing handshake with code 1000 and the end of the I/O thread. Does not
    // call the connection handler. From a handler it only starts the closing
    // handshake; the thread is joined by the next connect or the destructor.
    void close();

    // Replaces the handler; on an open connection reading starts at once.
    void setMessageHandler(MessageHandler handler);
    void setConnectionHandler(ConnectionHandler handler);
    // Port text of the next `connect`.
    void setPort(std::string port);
    // Extra upgrade header fields of the next `connect` (in place of the
    // options' ones), e.g. a renewed session cookie.
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers);
    // Why the last `connect` failed (the text of its "Connection error" line);
    // empty after a successful one and before any.
    std::string lastError() const;

    // "QuonService.crt" in the folder of the running program.
    static std::filesystem::path defaultServerCertFile();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
