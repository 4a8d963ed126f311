#include "common/WssClient.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/ClientLogger.h"
#include "common/SafeFormat.h"
#include "platform/System.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One message on its way out.
struct WriteJob {
    std::string text;
    bool waited = true;  // a caller blocks in send() for the outcome
    // Set on the I/O thread under Session::mutex:
    bool done = false;
    bool notOpen = false;
    std::string error;  // empty: written
};

// One connection: its I/O context, stream and thread. Handlers queued on the
// context refer to the session by address; the context is a member, so none of
// them can outlive it, and none runs once the thread has been joined.
struct Session {
    net::io_context ioc;  // first: destroyed after the stream
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    // Keeps run() going while no read is queued (no message handler yet).
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    std::atomic<std::thread::id> ioThreadId{};
    // Handshake done, no closing frame sent or received, no failure seen.
    std::atomic<bool> open{false};

    // I/O thread only.
    bool closing = false;  // close() began: late completions stay quiet
    bool reading = false;
    bool writing = false;
    std::deque<std::shared_ptr<WriteJob>> writes;

    // Wakes callers blocked in send() and close().
    std::mutex mutex;
    std::condition_variable cv;
    bool accepting = true;  // new writes may still be queued
    bool ended = false;     // the I/O thread has left run()
    bool closeDone = false;
    std::string closeError;

    template <typename F>
    void withStream(F&& f) {
        if (tls)
            f(*tls);
        else
            f(*plain);
    }
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
    bool onIoThread() const { return ioThreadId.load() == std::this_thread::get_id(); }
    void closeSocket() {
        if (!plain && !tls) return;
        error_code ignored;
        lowest().socket().close(ignored);
    }
};

X509Ptr readCertificate(const std::filesystem::path& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Header fields are ours, but a value with a line break would split the request.
bool validHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace

struct WssClient::Impl {
    Impl(std::string h, std::string p, std::string pa, bool ssl, Options o)
        : host(std::move(h)),
          port(std::move(p)),
          path(std::move(pa)),
          sslEnabled(ssl),
          options(std::move(o)),
          logger(options.logger),
          headers(options.headers) {
        // TLS 1.2 only, no compression; the peer is checked against the pinned
        // certificate alone (verifyPinned).
        SSL_CTX* ctx = tls.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_compression);
        tls.set_verify_mode(net::ssl::verify_peer);
        SSL_CTX_set_cert_verify_callback(ctx, &Impl::verifyPinned, this);
    }

    // The server's certificate must be the pinned one, byte for byte; its names
    // and issuer do not matter (the local service signs its own).
    static int verifyPinned(X509_STORE_CTX* store, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        for (const auto& pin : self->pinned)
            if (leaf && X509_cmp(leaf, pin.get()) == 0) return 1;
        self->pinMismatch = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        return 0;
    }

    void log(int level, const std::string& text) {
        if (logger) logger->log(level, "[WebSocket] " + text);
    }

    // A connect failed: the line, and the reason kept for lastError().
    void connectFailed(const std::string& reason) {
        log(ClientLogger::Error, safeFormat("Connection error: {}.", reason));
        std::lock_guard<std::mutex> lock(configMutex);
        lastError = reason;
    }

    std::shared_ptr<Session> current() {
        std::lock_guard<std::mutex> lock(sessionMutex);
        return session;
    }

    void reportConnection(bool up) {
        ConnectionHandler handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            handler = connectionHandler;
        }
        if (!handler) return;
        try {
            handler(up);
        } catch (const std::exception& e) {
            log(ClientLogger::Error, safeFormat("Connection handler exception: {}.", e.what()));
        } catch (...) {
            log(ClientLogger::Error, "Connection handler exception: unknown exception.");
        }
    }

    // The connection is gone; tell the handler once per connection.
    void lost() {
        if (connected.exchange(false)) reportConnection(false);
    }

    void deliver(const std::string& text) {
        MessageHandler handler;
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            handler = messageHandler;
        }
        if (!handler) return;
        try {
            handler(text);
        } catch (const std::exception& e) {
            log(ClientLogger::Error, safeFormat("Message handler exception: {}.", e.what()));
        } catch (...) {
            log(ClientLogger::Error, "Message handler exception: unknown exception.");
        }
    }

    // --- on the I/O thread ---

    void startRead(Session& s) {
        if (s.reading || s.closing || !s.open) return;
        s.reading = true;
        auto buffer = std::make_shared<beast::flat_buffer>();
        s.withStream([&](auto& stream) {
            stream.async_read(*buffer, [this, &s, buffer](error_code ec, std::size_t) {
                s.reading = false;
                onRead(s, *buffer, ec);
            });
        });
    }

    void onRead(Session& s, beast::flat_buffer& buffer, error_code ec) {
        if (s.closing) return;
        if (ec) {
            s.open = false;
            log(ClientLogger::Error, safeFormat("Read error: {}.", ec.message()));
            lost();
            return;
        }
        deliver(beast::buffers_to_string(buffer.data()));
        if (connected && s.open) startRead(s);
    }

    void startWrite(Session& s) {
        while (!s.writing && !s.writes.empty()) {
            auto job = s.writes.front();
            if (s.closing || !s.open) {
                s.writes.pop_front();
                completeWrite(s, *job, true, {});
                continue;
            }
            s.writing = true;
            s.withStream([&](auto& stream) {
                stream.async_write(net::buffer(job->text), [this, &s, job](error_code ec, std::size_t) {
                    s.writing = false;
                    s.writes.pop_front();
                    if (ec) s.open = false;
                    completeWrite(s, *job, false, ec);
                    startWrite(s);
                });
            });
        }
    }

    void completeWrite(Session& s, WriteJob& job, bool notOpen, error_code ec) {
        if (job.waited) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                job.done = true;
                job.notOpen = notOpen;
                job.error = ec ? ec.message() : std::string();
            }
            s.cv.notify_all();
            return;
        }
        // Queued from a handler on this thread: nobody waits, report here.
        if (notOpen) {
            log(ClientLogger::Error, "Cannot send message: WebSocket not open.");
        } else if (ec && !s.closing) {
            log(ClientLogger::Error, safeFormat("Send exception: {}.", ec.message()));
            lost();
        }
    }

    void beginClose(Session& s) {
        s.closing = true;
        s.open = false;
        bool streamOpen = false;
        s.withStream([&](auto& stream) { streamOpen = stream.is_open(); });
        if (!streamOpen) return finishClose(s, {});
        s.withStream([&](auto& stream) {
            stream.async_close(ws::close_code::normal, [this, &s](error_code ec) { finishClose(s, ec); });
        });
    }

    void finishClose(Session& s, error_code ec) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.closeDone = true;
            s.closeError = ec ? ec.message() : std::string();
        }
        s.cv.notify_all();
    }

    void ioThread(Session& s) {
        s.ioThreadId = std::this_thread::get_id();
        try {
            s.ioc.run();
        } catch (const std::exception& e) {
            s.open = false;
            log(ClientLogger::Error, safeFormat("IO thread error: {}.", e.what()));
            lost();
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.ended = true;
        }
        s.cv.notify_all();
    }

    // --- on the owner's thread ---

    // Closing handshake (when open), then the I/O thread is stopped and joined.
    void shutDown(Session& s) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.accepting = false;
        }
        if (!s.thread.joinable()) return;
        if (s.open) {
            net::post(s.ioc, [this, &s] { beginClose(s); });
            std::unique_lock<std::mutex> lock(s.mutex);
            bool finished = s.cv.wait_for(lock, options.closeTimeout, [&] { return s.closeDone || s.ended; });
            if (!finished)
                log(ClientLogger::Error, "Close error: the server did not finish the closing handshake in time.");
            else if (s.closeDone && !s.closeError.empty())
                log(ClientLogger::Error, safeFormat("Close error: {}.", s.closeError));
        }
        try {
            s.ioc.stop();
        } catch (const std::exception& e) {
            log(ClientLogger::Error, safeFormat("IO context stop exception: {}.", e.what()));
        }
        s.thread.join();
        s.open = false;
        s.closeSocket();  // the thread is gone: nothing else touches the stream
    }

    // Runs one operation of the handshake phase on this thread. The deadline
    // timer, run by the same loop, closes the socket, so the operation ends.
    template <typename Start>
    error_code await(Session& s, Start&& start) {
        std::optional<error_code> result;
        start([&result](error_code ec, auto&&...) { result = ec; });
        while (!result) {
            if (s.ioc.run_one() == 0) s.ioc.restart();
        }
        return *result;
    }

    // One deadline for TCP connect, TLS handshake and WebSocket handshake: it
    // closes the socket when it fires. Its handler refers to this object and
    // runs on the session's loop before the object goes, whatever happens.
    class Deadline {
    public:
        Deadline(Session& s, std::chrono::milliseconds after) : s_(s), timer_(s.ioc) {
            timer_.expires_after(after);
            timer_.async_wait([this](error_code ec) {
                ran_ = true;
                if (ec) return;
                timedOut_ = true;
                s_.closeSocket();
            });
        }
        ~Deadline() {
            finish();
            s_.ioc.restart();
        }
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

        // Stops the timer; true when it fired (after the last step too: it
        // still closed the socket).
        bool finish() {
            timer_.cancel();
            while (!ran_) {
                if (s_.ioc.run_one() == 0) s_.ioc.restart();
            }
            return timedOut_;
        }
        bool timedOut() const { return timedOut_; }
        // Throws a step's failure: its time-out, else its error.
        void check(error_code ec, const char* step) const {
            if (timedOut_) throw std::runtime_error(safeFormat("{} timed out", step));
            if (ec) throw std::runtime_error(ec.message());
        }

    private:
        Session& s_;
        net::steady_timer timer_;
        bool ran_ = false;
        bool timedOut_ = false;
    };

    // What the WebSocket handshake sends and gets.
    struct Upgrade {
        std::string hostHeader;
        std::string target;
        ws::response_type response;
        // The failure text of a declined upgrade, with the server's status.
        std::string declined(error_code ec) const {
            int status = response.result_int();
            return status != 0 && status != 101 ? safeFormat("{} (HTTP {})", ec.message(), status) : ec.message();
        }
    };

    std::filesystem::path serverCertFile() const {
        return options.serverCertFile.empty() ? defaultServerCertFile() : options.serverCertFile;
    }

    // The session's stream: over TLS with the pinned certificates, or plain.
    void makeStream(Session& s) {
        if (!sslEnabled) {
            log(ClientLogger::Info, "Creating non-SSL WebSocket connection.");
            s.plain = std::make_unique<PlainStream>(s.ioc);
            return;
        }
        log(ClientLogger::Info, "Creating SSL WebSocket connection.");
        // The service's own pair, and by default also its backup pair, which
        // the service serves when its own pair cannot be used.
        const auto certFile = serverCertFile();
        pinned.clear();
        if (auto own = readCertificate(certFile)) pinned.push_back(std::move(own));
        if (options.serverCertFile.empty())
            if (auto backup = readCertificate(certFile.parent_path() / "backup" / certFile.filename()))
                pinned.push_back(std::move(backup));
        pinMismatch = false;
        if (pinned.empty()) throw std::runtime_error(safeFormat("cannot read the server certificate {}", certFile.string()));
        s.tls = std::make_unique<TlsStream>(s.ioc, tls);
        if (!SSL_set_tlsext_host_name(s.tls->next_layer().native_handle(), host.c_str()))
            throw std::runtime_error("Failed to set SNI Hostname");
    }

    void handshakeTls(Session& s, const tcp::resolver::results_type& endpoints, Upgrade& up, Deadline& deadline) {
        TlsStream& stream = *s.tls;
        log(ClientLogger::Info, "Connecting to SSL WebSocket server....");
        deadline.check(await(s, [&](auto h) { beast::get_lowest_layer(stream).async_connect(endpoints, h); }),
                       "TCP connect");
        log(ClientLogger::Info, "Connection established, performing SSL handshake....");
        error_code ec = await(s, [&](auto h) { stream.next_layer().async_handshake(net::ssl::stream_base::client, h); });
        if (!deadline.timedOut() && ec && pinMismatch)
            throw std::runtime_error(
                safeFormat("the server's certificate is not the one in {}", serverCertFile().string()));
        deadline.check(ec, "TLS handshake");
        log(ClientLogger::Info, safeFormat("SSL handshake completed, performing WebSocket handshake at path: {}.", path));
        ec = await(s, [&](auto h) { stream.async_handshake(up.response, up.hostHeader, up.target, h); });
        if (!deadline.timedOut() && ec) throw std::runtime_error(up.declined(ec));
        deadline.check(ec, "WebSocket handshake");
    }

    void handshakePlain(Session& s, const tcp::resolver::results_type& endpoints, Upgrade& up, Deadline& deadline) {
        PlainStream& stream = *s.plain;
        log(ClientLogger::Info, "Connecting to non-SSL WebSocket server....");
        deadline.check(await(s, [&](auto h) { beast::get_lowest_layer(stream).async_connect(endpoints, h); }),
                       "TCP connect");
        log(ClientLogger::Info, safeFormat("Connection established, performing WebSocket handshake at path: {}.", path));
        log(ClientLogger::Info, safeFormat("Starting WebSocket handshake with host={}, path={}.", host, up.target));
        error_code ec = await(s, [&](auto h) { stream.async_handshake(up.response, up.hostHeader, up.target, h); });
        if (ec) {
            std::string text = deadline.timedOut() ? "timed out" : up.declined(ec);
            log(ClientLogger::Error, safeFormat("WebSocket handshake failed: {} (code: {}).", text, ec.value()));
            throw std::runtime_error("WebSocket handshake failed: " + text);
        }
    }

    // Steps 3 to 5 of a connect on a fresh session; throws the failure text.
    void establish(Session& s, const std::string& portText,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
        for (const auto& [name, value] : headers)
            if (!validHeader(name, value)) throw std::runtime_error("invalid upgrade header field");
        Upgrade up;
        up.target = path.empty() ? "/" : path;
        // Host names the port too: the local server admits only its own origin.
        up.hostHeader = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;

        log(ClientLogger::Info, safeFormat("Resolving WebSocket host: {}:{}.", host, portText));
        tcp::resolver resolver(s.ioc);
        auto endpoints = resolver.resolve(host, portText);
        log(ClientLogger::Info, "Host resolved successfully, connecting....");
        makeStream(s);
        s.withStream([&](auto& stream) {
            stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
        });
        {
            Deadline deadline(s, options.connectTimeout);
            if (sslEnabled)
                handshakeTls(s, endpoints, up, deadline);
            else
                handshakePlain(s, endpoints, up, deadline);
            if (deadline.finish()) throw std::runtime_error("WebSocket handshake timed out");
        }
        log(ClientLogger::Info, "WebSocket handshake completed successfully.");

        s.withStream([&](auto& stream) {
            stream.text(true);
            ws::stream_base::timeout t;
            t.handshake_timeout = options.closeTimeout;  // bounds the closing handshake
            t.idle_timeout = ws::stream_base::none();
            t.keep_alive_pings = false;
            stream.set_option(t);
        });
        s.open = true;
    }

    std::string host;
    std::string port;  // under configMutex
    std::string path;
    bool sslEnabled;
    Options options;
    ClientLogger* logger;  // null: no lines
    std::vector<std::pair<std::string, std::string>> headers;  // under configMutex
    net::ssl::context tls{net::ssl::context::tls_client};
    std::vector<X509Ptr> pinned;  // connect's thread only
    bool pinMismatch = false;  // set by verifyPinned during connect's TLS handshake
    std::mutex configMutex;
    std::mutex handlerMutex;
    MessageHandler messageHandler;
    ConnectionHandler connectionHandler;
    std::atomic<bool> connected{false};
    std::string lastError;  // under configMutex
    std::mutex writeMutex;  // one send at a time
    std::mutex sessionMutex;
    std::shared_ptr<Session> session;  // last: gone before the TLS context
};

std::filesystem::path WssClient::defaultServerCertFile() {
    return std::filesystem::path(platform::executablePath()).parent_path() / "QuonService.crt";
}

WssClient::WssClient(std::string host, std::string port, std::string path, bool sslEnabled, Options options)
    : impl(std::make_unique<Impl>(std::move(host), std::move(port), std::move(path), sslEnabled, std::move(options))) {
    impl->log(ClientLogger::Info, safeFormat("WebSocket client initialized: {}:{}{}, SSL={}.", impl->host, impl->port,
                                             impl->path, sslEnabled ? "enabled" : "disabled"));
}

WssClient::~WssClient() {
    close();
}

bool WssClient::connect() {
    Impl& d = *impl;
    if (auto s = d.current(); s && s->onIoThread()) {
        d.connectFailed("connect is not possible from a handler of this client");
        return false;
    }
    // Closes an open connection and ends the I/O thread of a lost one.
    close();
    std::string portText;
    std::vector<std::pair<std::string, std::string>> headers;
    {
        std::lock_guard<std::mutex> lock(d.configMutex);
        portText = d.port;
        headers = d.headers;
    }
    auto s = std::make_shared<Session>();
    try {
        d.establish(*s, portText, headers);
    } catch (const std::exception& e) {
        d.connectFailed(e.what());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(d.configMutex);
        d.lastError.clear();
    }
    {
        std::lock_guard<std::mutex> lock(d.sessionMutex);
        d.session = s;  // the previous stream goes
    }
    if (!d.connected.exchange(true)) d.reportConnection(true);
    try {
        s->work.emplace(net::make_work_guard(s->ioc));
        s->thread = std::thread([&d, raw = s.get()] { d.ioThread(*raw); });
        bool reading;
        {
            std::lock_guard<std::mutex> lock(d.handlerMutex);
            reading = static_cast<bool>(d.messageHandler);
        }
        if (reading) net::post(s->ioc, [&d, raw = s.get()] { d.startRead(*raw); });
    } catch (const std::exception& e) {
        d.connectFailed(e.what());
        s->open = false;
        if (!s->thread.joinable()) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->ended = true;
        }
        d.lost();
        return false;
    }
    return true;
}

bool WssClient::send(const std::string& text) {
    Impl& d = *impl;
    if (!d.connected) {
        d.log(ClientLogger::Error, "Cannot send message: not connected.");
        return false;
    }
    auto s = d.current();
    const bool onIoThread = s && s->onIoThread();
    // A handler cannot wait for a write that its own thread has to perform.
    std::unique_lock<std::mutex> serial(d.writeMutex, std::defer_lock);
    if (!onIoThread) serial.lock();
    auto job = std::make_shared<WriteJob>();
    job->text = text;
    job->waited = !onIoThread;
    bool queued = false;
    if (s && s->open) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->accepting && !s->ended) {
            net::post(s->ioc, [&d, raw = s.get(), job] {
                raw->writes.push_back(job);
                d.startWrite(*raw);
            });
            queued = true;
        }
    }
    if (!queued) {
        d.log(ClientLogger::Error, "Cannot send message: WebSocket not open.");
        return false;
    }
    if (onIoThread) return true;
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->cv.wait(lock, [&] { return job->done || s->ended; });
    }
    if (job->done && !job->notOpen && job->error.empty()) return true;
    if (job->done && job->notOpen) {
        d.log(ClientLogger::Error, "Cannot send message: WebSocket not open.");
        return false;
    }
    d.log(ClientLogger::Error,
          safeFormat("Send exception: {}.", job->done ? job->error : std::string("the connection was closed")));
    d.lost();
    return false;
}

void WssClient::close() {
    Impl& d = *impl;
    d.connected = false;
    auto s = d.current();
    if (!s) return;
    if (s->onIoThread()) {
        // From a handler: the thread cannot join itself. Start the closing
        // handshake and let the thread end; the next connect or the destructor
        // joins it.
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->accepting = false;
        }
        if (!s->closing) d.beginClose(*s);
        s->work.reset();
        return;
    }
    d.shutDown(*s);
}

void WssClient::setMessageHandler(MessageHandler handler) {
    Impl& d = *impl;
    {
        std::lock_guard<std::mutex> lock(d.handlerMutex);
        d.messageHandler = std::move(handler);
    }
    if (!d.connected) return;
    auto s = d.current();
    if (!s || !s->open) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->accepting && !s->ended) net::post(s->ioc, [&d, raw = s.get()] { d.startRead(*raw); });
}

void WssClient::setConnectionHandler(ConnectionHandler handler) {
    std::lock_guard<std::mutex> lock(impl->handlerMutex);
    impl->connectionHandler = std::move(handler);
}

void WssClient::setPort(std::string port) {
    std::lock_guard<std::mutex> lock(impl->configMutex);
    impl->port = std::move(port);
}

void WssClient::setHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard<std::mutex> lock(impl->configMutex);
    impl->headers = std::move(headers);
}

std::string WssClient::lastError() const {
    std::lock_guard<std::mutex> lock(impl->configMutex);
    return impl->lastError;
}

