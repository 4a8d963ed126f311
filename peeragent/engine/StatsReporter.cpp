#include "peeragent/engine/StatsReporter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/HostLookup.h"
#include "peeragent/engine/TlsSettings.h"
#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/ArdSSLManager.h"

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;
constexpr int kReconnectPauseMs = 500;
constexpr int kHeaderSize = 1024;
constexpr int kReadChunk = 1023;

// The reporter; touched only by its own thread once it runs (init fills it
// before the thread starts, the thread's end clears it).
struct Reporter {
    struct event_base* base = nullptr;
    evutil_socket_t pair[2] = {-1, -1};  // [0] wakes, [1] is watched
    struct event* localEvent = nullptr;
    struct event* timer = nullptr;
    char host[EVADDRINFO_HOST_MAX + EVADDRINFO_PORT_MAX + 2] = "";  // the setting's text
    char name[EVADDRINFO_HOST_MAX + 1] = "";
    char port[EVADDRINFO_PORT_MAX + 1] = "";
    struct sockaddr_storage addr {};
    socklen_t addrLen = 0;
    char addrText[INET6_ADDRSTRLEN + 8] = "";
    evaddrinfo_req* lookup = nullptr;
    struct bufferevent* conn = nullptr;
    bool tls = false;  // conn is the TLS one
    bool connected = false;
};

Reporter g_rep;
std::atomic<bool> g_running{false};

// The queue, and the running state's changes, under this lock.
std::mutex g_queueMutex;
char* g_queue[P2P_FEEDBACK_QUEUE_SLOTS] = {};
int g_read = 0;
int g_write = 0;

// Caller holds g_queueMutex.
void clearQueueLocked() {
    for (char*& text : g_queue) {
        free(text);
        text = nullptr;
    }
    g_read = g_write = 0;
}

char* dequeue() {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (g_read == g_write) return nullptr;
    char* text = g_queue[g_read];
    g_queue[g_read] = nullptr;
    g_read = (g_read + 1) % P2P_FEEDBACK_QUEUE_SLOTS;
    return text;
}

void breakLoop() { event_base_loopbreak(g_rep.base); }

void connectionError() {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: connection error\n", __func__, __LINE__);
    breakLoop();
}

void closeConnection() {
    if (g_rep.conn) bufferevent_free(g_rep.conn);  // closes the socket and frees a TLS object
    g_rep.conn = nullptr;
    g_rep.tls = false;
    g_rep.connected = false;
}

void cb_stat_event(struct bufferevent* bev, short events, void* arg);

void cb_stat_read(struct bufferevent* bev, void*) {
    char buf[kReadChunk + 1];
    size_t n;
    while ((n = bufferevent_read(bev, buf, kReadChunk)) > 0) {
        buf[n] = '\0';
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: response from stat: [%s]\n", __func__, __LINE__, buf);
    }
}

int connect_to_stat_tcp() {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: tcp connecting to [%s]\n", __func__, __LINE__, g_rep.addrText);
    closeConnection();
    g_rep.conn = bufferevent_socket_new(g_rep.base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!g_rep.conn) return -1;
    bufferevent_setcb(g_rep.conn, cb_stat_read, nullptr, cb_stat_event, nullptr);
    bufferevent_enable(g_rep.conn, EV_READ | EV_WRITE);
    if (bufferevent_socket_connect(g_rep.conn, reinterpret_cast<struct sockaddr*>(&g_rep.addr),
                                   static_cast<int>(g_rep.addrLen)) != 0) {
        closeConnection();
        return -1;
    }
    return 0;
}

// Moves the connected socket under TLS. The server is verified like every
// other TLS peer of the agent (trusted chain, its name).
int connect_to_stat_ssl() {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: ssl connecting to [%s]\n", __func__, __LINE__, g_rep.addrText);
    evutil_socket_t fd = bufferevent_getfd(g_rep.conn);
    bufferevent_setfd(g_rep.conn, -1);  // the plain one lets go of the socket
    bufferevent_free(g_rep.conn);
    g_rep.conn = nullptr;
    SSL* ssl = ArdSSLManager::GetInstance()->NewSSL(g_rep.name, nullptr, nullptr);
    if (ssl) {
        g_rep.conn = bufferevent_openssl_socket_new(g_rep.base, fd, ssl, BUFFEREVENT_SSL_CONNECTING,
                                                    BEV_OPT_CLOSE_ON_FREE);
        if (!g_rep.conn) SSL_free(ssl);
    }
    if (!g_rep.conn) {
        evutil_closesocket(fd);
        return -1;
    }
    g_rep.tls = true;
    bufferevent_setcb(g_rep.conn, cb_stat_read, nullptr, cb_stat_event, nullptr);
    bufferevent_enable(g_rep.conn, EV_READ | EV_WRITE);
    return 0;
}

void cb_stat_event(struct bufferevent*, short events, void*) {
    if (events & BEV_EVENT_CONNECTED) {
        if (g_rep.tls) {
            ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: ssl connected with [%s]\n", __func__, __LINE__,
                    g_rep.addrText);
            g_rep.connected = true;
            return;
        }
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: tcp connected with [%s]\n", __func__, __LINE__,
                g_rep.addrText);
        if (p2p_config_get_stat_ssl() != 1) {
            g_rep.connected = true;
            return;
        }
        if (connect_to_stat_ssl() != 0) connectionError();
        return;
    }
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: connection with [%s] closed/fail, re-connect\n", __func__,
            __LINE__, g_rep.addrText);
    std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPauseMs));
    closeConnection();
    if (connect_to_stat_tcp() != 0) connectionError();
}

void cb_feedback_timer(evutil_socket_t, short events, void*) {
    if (!(events & EV_TIMEOUT)) {
        connectionError();
        return;
    }
    if (!g_rep.conn || !g_rep.connected) return;
    char* text = dequeue();
    if (!text) return;
    const char* token = p2p_config_get_token();
    char header[kHeaderSize];
    int n = snprintf(header, sizeof header,
                     "POST /stat HTTP/1.1\r\nUser-Agent: Z2O-Rodidev/%s\r\nHost: %s\r\nConnection: keep-alive\r\n"
                     "Content-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\nX-Token: %s\r\n\r\n",
                     p2p_config_get_client_type(), g_rep.host, static_cast<int>(strlen(text)), token ? token : "");
    if (n < 0 || n >= kHeaderSize) {
        if (feedback_queue_enqueue(text, 0) != 0) free(text);
        return;
    }
    bufferevent_write(g_rep.conn, header, static_cast<size_t>(n));
    bufferevent_write(g_rep.conn, text, strlen(text));
    free(text);
}

void cb_local_event(evutil_socket_t fd, short events, void*) {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: local event: %#x(EV_READ: %d)\n", __func__, __LINE__, events,
            EV_READ);
    char drain[16];
    (void)!read(fd, drain, sizeof drain);
    breakLoop();
}

void dns_cb(const struct addrinfo* result, void*) {
    if (!result) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: dns query fail: [%s]\n", __func__, __LINE__, g_rep.host);
        connectionError();
        return;
    }
    memcpy(&g_rep.addr, result->ai_addr, result->ai_addrlen);
    g_rep.addrLen = result->ai_addrlen;
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (result->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        port = ntohs(in->sin_port);
    } else if (result->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(result->ai_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        port = ntohs(in6->sin6_port);
    }
    snprintf(g_rep.addrText, sizeof g_rep.addrText, "%s:%d", ip, port);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: dns query ok: [%s] -> [%s]\n", __func__, __LINE__, g_rep.host,
            g_rep.addrText);
    if (connect_to_stat_tcp() != 0) connectionError();
}

// Frees everything of the reporter. Caller holds g_queueMutex.
void cleanupLocked() {
    closeConnection();
    evaddrinfo_free_internal(g_rep.lookup);
    if (g_rep.timer) event_free(g_rep.timer);
    if (g_rep.localEvent) event_free(g_rep.localEvent);
    for (evutil_socket_t& fd : g_rep.pair)
        if (fd >= 0) evutil_closesocket(fd);
    if (g_rep.base) event_base_free(g_rep.base);
    g_rep = Reporter();
    clearQueueLocked();
}

void* feedback_thread(void*) {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback_thread start\n", __func__, __LINE__);
    event_base_dispatch(g_rep.base);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback_thread exit\n", __func__, __LINE__);
    std::lock_guard<std::mutex> lock(g_queueMutex);
    cleanupLocked();
    g_running.store(false);
    return nullptr;
}

int initFail(const char* func) {
    cleanupLocked();
    ArdWLog(kLogModule, kLogLevel, "%s:%d  p2p feedback init fail\n", func, __LINE__);
    return -1;
}

}  // namespace

extern "C" {

int p2p_feedback_init(void) {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (g_running.load()) return 0;
    clearQueueLocked();
    const char* host = p2p_config_get_stat_host();
    if (!host) return initFail(__func__);
    snprintf(g_rep.host, sizeof g_rep.host, "%s", host);

    g_rep.base = event_base_new();
    if (!g_rep.base) return initFail(__func__);
    if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, g_rep.pair) != 0) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  socketpair for feedback fail, errno: %d\n", __func__, __LINE__, errno);
        return initFail(__func__);
    }
    evutil_make_socket_nonblocking(g_rep.pair[1]);
    evutil_make_socket_closeonexec(g_rep.pair[0]);
    evutil_make_socket_closeonexec(g_rep.pair[1]);
    g_rep.localEvent = event_new(g_rep.base, g_rep.pair[1], EV_READ, cb_local_event, nullptr);
    g_rep.timer = event_new(g_rep.base, -1, EV_PERSIST, cb_feedback_timer, nullptr);
    struct timeval tick = {0, P2P_FEEDBACK_TICK_MS * 1000};
    if (!g_rep.localEvent || event_add(g_rep.localEvent, nullptr) != 0 || !g_rep.timer ||
        event_add(g_rep.timer, &tick) != 0)
        return initFail(__func__);

    const char* defaultPort = p2p_config_get_stat_ssl() == 1 ? "443" : "80";
    if (p2p_split_host_port(g_rep.host, g_rep.name, sizeof g_rep.name, g_rep.port, sizeof g_rep.port,
                            defaultPort) != 0)
        return initFail(__func__);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: dns request: [%s:%s]\n", __func__, __LINE__, g_rep.name,
            g_rep.port);
    g_rep.lookup = evaddrinfo_new(g_rep.base, g_rep.name, g_rep.port, P2P_DNS_SECONDS, dns_cb, nullptr);
    if (!g_rep.lookup) return initFail(__func__);

    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread, &attr, feedback_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  create feedback_thread fail. errno: %d\n", __func__, __LINE__, rc);
        return initFail(__func__);
    }
    g_running.store(true);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  p2p feedback init ok\n", __func__, __LINE__);
    return 0;
}

int feedback_queue_enqueue(char* text, int copy) {
    if (!text) return -1;
    std::lock_guard<std::mutex> lock(g_queueMutex);
    int next = (g_write + 1) % P2P_FEEDBACK_QUEUE_SLOTS;
    if (next == g_read) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback queue full\n", __func__, __LINE__);
        return -1;
    }
    char* stored = text;
    if (copy) {
        stored = strdup(text);
        if (!stored) {
            ArdWLog(kLogModule, kLogLevel, "%s:%d  memory insufficient, strdup fail\n", __func__, __LINE__);
            return -1;
        }
    }
    g_queue[g_write] = stored;
    g_write = next;
    return 0;
}

int p2p_feedback_is_running(void) { return g_running.load() ? 1 : 0; }

int p2p_feedback_exit(void) {
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        if (!g_running.load()) return 0;
        char byte = 1;
        (void)!write(g_rep.pair[0], &byte, 1);
    }
    for (int i = 0; i < 500 && g_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_running.load() ? -1 : 0;
}

}  // extern "C"
