#pragma once
// Runs one session of the engine on its own event base and thread, the way the
// task service does, with a plain TCP control host that hangs up on TLS and a
// scripted STUN responder on loopback addresses.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Properties.h"
#include "peeragent/engine/Engine.h"
#include "peeragent/engine/Session.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/StunMessage.h"
#include "platform/System.h"
#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdLog.h"
#include "test_support/WaitUntil.h"

// Waits (bounded) until pred() holds.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return waitUntil(std::move(pred), limit, std::chrono::milliseconds(5));
}

// A TCP listener whose connections complete in the kernel's backlog.
class TcpListener {
public:
    explicit TcpListener(const char* ip = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~TcpListener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Accepts (and closes) every connection waiting now.
    int acceptAll() {
        int n = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return n;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return n;
            close(c);
            ++n;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A control host without TLS: it accepts every connection and hangs up on
// the first bytes one sends, so a session that reaches the session phase ends
// there with -2011 (its TLS greeting is answered by the end of the stream).
class PlainControlHost {
public:
    PlainControlHost() {
        thread_ = std::thread([this] { loop(); });
    }
    ~PlainControlHost() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : conns_) close(p.fd);
    }
    int port() const { return listener_.port(); }
    // Connections accepted since the last call.
    int acceptAll() { return accepted_.exchange(0); }

private:
    void loop() {
        while (!stop_) {
            std::vector<pollfd> p{{listener_.fd(), POLLIN, 0}};
            p.insert(p.end(), conns_.begin(), conns_.end());
            if (poll(p.data(), p.size(), 10) <= 0) continue;
            for (size_t i = p.size(); i-- > 1;) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                close(p[i].fd);
                conns_.erase(conns_.begin() + static_cast<long>(i - 1));
            }
            if (p[0].revents & POLLIN) {
                int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns_.push_back({c, POLLIN, 0});
                    ++accepted_;
                }
            }
        }
    }

    TcpListener listener_;
    std::vector<pollfd> conns_;  // loop thread only
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 that nobody listens on.
inline int closedTcpPort() {
    TcpListener l;
    return l.port();
}

// UDP responders on several loopback addresses sharing one port; a handler
// decides what each request gets.
class FakeStun {
public:
    struct Request {
        int server;  // index into the addresses
        StunMessage msg;
        sockaddr_in from;
    };
    using Handler = std::function<void(FakeStun& stun, const Request& req)>;

    ~FakeStun() { stop(); }

    bool start(const std::vector<std::string>& addrs, Handler handler) {
        addrs_ = addrs;
        handler_ = std::move(handler);
        for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
            std::vector<int> fds;
            int port = 0;
            bool ok = true;
            for (const auto& a : addrs) {
                int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa = address(a, port);
                socklen_t len = sizeof sa;
                if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    close(fd);
                    ok = false;
                    break;
                }
                getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
                port = ntohs(sa.sin_port);
                fds.push_back(fd);
            }
            if (ok) {
                fds_ = fds;
                port_ = port;
            } else {
                for (int fd : fds) close(fd);
            }
        }
        if (port_ == 0) return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

    int port() const { return port_; }

    // Which servers were asked, in order.
    std::vector<int> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

    static sockaddr_in address(const std::string& ip, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

    // Sends bytes from server `server`'s socket.
    void send(int server, const sockaddr_in& to, const std::string& bytes) {
        sendto(fds_[server], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // A binding answer to `req` naming mapped ("ip:port") and the changed IP
    // (none when empty); `id` replaces the transaction id when given.
    static std::string answer(const StunMessage& req, const std::string& mapped, const std::string& changedIp,
                              const uint8_t* id = nullptr) {
        StunMessage m{};
        m.header.type = STUN_BINDING_RESPONSE;
        memcpy(m.header.id, id ? id : req.header.id, STUN_TID_SIZE);
        m.hasMappedAddress = 1;
        m.mappedAddress = addr4(mapped);
        if (!changedIp.empty()) {
            m.hasChangedAddress = 1;
            m.changedAddress = addr4(changedIp + ":3479");
        }
        char buf[512];
        int n = STUN_encode_message(&m, buf, sizeof buf, nullptr, 0);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

private:
    static StunAddr4 addr4(const std::string& text) {
        auto colon = text.find(':');
        in_addr a{};
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &a);
        StunAddr4 out{};
        out.addr = ntohl(a.s_addr);
        out.port = colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
        return out;
    }

    void loop() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                char buf[2048];
                Request req{};
                req.server = static_cast<int>(i);
                socklen_t len = sizeof req.from;
                ssize_t n = recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&req.from), &len);
                if (n <= 0 || !STUN_parse_message(buf, static_cast<unsigned>(n), &req.msg, 0)) continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    asked_.push_back(req.server);
                }
                handler_(*this, req);
            }
        }
    }

    std::vector<std::string> addrs_;
    std::vector<int> fds_;
    int port_ = 0;
    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> asked_;
};

// Host names of the tests: literals as they are, "stun6.test" is ::1, anything
// else does not resolve (no query leaves the machine).
inline int testResolver(const std::string& name, const std::string&, std::vector<std::string>& out) {
    if (name == "stun6.test") {
        out.push_back("::1");
        return 0;
    }
    return EAI_NONAME;
}

// The host cache of the tests. Lookup threads may outlive a session: it
// lives as long as the process.
inline ArdHostInfo* testHosts() {
    static ArdHostInfo* hosts = new ArdHostInfo([] { return int64_t(0); }, testResolver);
    return hosts;
}

using EnginePtr = std::unique_ptr<p2p_engine, P2PEngineFree>;

// The STUN host the engine has learnt; empty when none.
inline std::string knownStunHost(p2p_engine* engine) {
    char out[P2P_CONFIG_TEXT_SIZE];
    const char* host = p2p_config_get_stun_host(engine->settings.get(), out);
    return host ? host : "";
}

// One session object of `engine` with its loop thread.
class SessionRun {
public:
    SessionRun(p2p_engine* engine, const std::string& stunUrl, const std::string& controlUrl,
               const std::string& encryptInfo = "enc-0001") {
        base = event_base_new();
        obj = new p2p_obj_s();
        obj->base = base;
        const std::string values[P2P_TEXT_COUNT] = {stunUrl, controlUrl, controlUrl, "client-0001", "pc", encryptInfo};
        for (int i = 0; i < P2P_TEXT_COUNT; ++i) obj->texts[i] = strdup(values[i].c_str());
        p2p_session_ops_fill(&obj->p2p_ops);
        p2p_params params{base, obj->texts, obj, engine, nullptr};
        ctx = obj->p2p_ops.create(&params);
        obj->handle = ctx;
    }
    ~SessionRun() {
        if (loop_.joinable()) {
            event_base_loopbreak(base);
            loop_.join();
        }
        obj->p2p_ops.destroy(ctx);
        p2p_free_texts(obj);
        delete obj;
        event_base_free(base);
    }
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    int start() { return obj->p2p_ops.start(ctx); }
    void run() {
        obj->running = 1;
        loop_ = std::thread([this] {
            event_base_dispatch(base);
            obj->running = 0;
        });
    }
    // Starts and runs; true when the loop ended within the limit (joined then).
    bool runToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (start() != 0) return false;
        run();
        return waitEnd(limit);
    }
    bool waitEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!waitFor([this] { return obj->running.load() == 0; }, limit)) return false;
        loop_.join();
        return true;
    }

    event_base* base = nullptr;
    p2p_obj_s* obj = nullptr;
    stun_ctx* ctx = nullptr;

private:
    std::thread loop_;
};

// Common set-up: an engine of the test's own with short discovery times, a
// NAT type the detection "finds" at once and test host names; the session
// phase recorded. `timing` is the engine's session options: a change holds for
// the sessions made after it.
class SessionTest : public ::testing::Test {
protected:
    static int natTypeFound(const char*, int) { return 6; }

    void SetUp() override {
        ArdWLogInit();
        ArdWLogEnableModule(1, 0);
        ArdWLogEnableModule(1, 5);
        ArdWLogSetMode(ARD_WLOG_MODE_STDERR);
        STUN_gnt_set_detector(e->natType.get(), &SessionTest::natTypeFound);
        timing.detectDeadlineMs = 3000;
        timing.stunTimeoutMs = 200;
        timing.natTypeWaitMs = 3000;
        ASSERT_EQ(p2p_startup(e), 0);
    }

    std::string controlUrl() const { return "127.0.0.1:" + std::to_string(control.port()); }

    // Another engine like the test's, with these options, started.
    EnginePtr startEngine(const p2p_session_options& options) {
        EnginePtr engine(p2p_engine_new(&options, testHosts(), &tlsSettings));
        STUN_gnt_set_detector(engine->natType.get(), &SessionTest::natTypeFound);
        p2p_startup(engine.get());
        return engine;
    }

    // Discovery ended and the session phase got as far as TLS with the plain
    // control host.
    static bool reachedSessionPhase(const SessionRun& s) {
        return s.ctx->phase.load() == P2P_PHASE_SESSION && s.ctx->status.load() == P2P_STATUS_CONNECT_CONTROL &&
               s.obj->failureCode.load() == P2P_ERR_CONTROL_TLS;
    }

    PlainControlHost control;
    // The program's settings: beside the test program.
    ProgramSettings tlsSettings{
        ProgramSettings::inFolder(std::filesystem::path(platform::executablePath()).parent_path())};
    EnginePtr engine{p2p_engine_new(nullptr, testHosts(), &tlsSettings)};
    p2p_engine* e = engine.get();
    p2p_session_options& timing = *e->options;
};
