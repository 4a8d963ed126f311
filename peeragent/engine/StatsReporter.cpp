/*
 * Runs a reporter thread that posts queued JSON texts to the stat host over HTTP, optionally moved
 * under TLS once TCP connects. p2p_feedback_init, under the reporter's mutex, builds an event
 * base, a socket pair for waking, a periodic timer and a host lookup, then starts feedback_thread,
 * which dispatches the base until a loop break. The lookup callback connects, and each timer tick
 * takes at most one text from the ring that feedback_queue_enqueue fills. p2p_feedback_exit writes
 * a byte into the pair to break the loop and joins the thread, which frees everything under the
 * mutex.
 */
#include "peeragent/engine/StatsReporter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/HostLookup.h"
#include "peeragent/engine/TlsSettings.h"
#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/ArdSSLManager.h"

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;
// Pause before reconnecting after a close or failure, slept on the loop thread inside
// cb_stat_event.
constexpr int kReconnectPauseMs = 500;
// A header that would not fit in this buffer sends the text back to the queue.
constexpr int kHeaderSize = 1024;
// One byte less than the buffer, so a terminator always fits after a full chunk.
constexpr int kReadChunk = 1023;

// Caller holds the reporter's mutex.
void clearQueueLocked(p2p_feedback& fb) {
    // Frees every slot, not only those between the indexes. dequeue nulls each slot it takes, so
    // nothing is freed twice.
    for (char*& text : fb.queue) {
        free(text);
        text = nullptr;
    }
    fb.readIndex = fb.writeIndex = 0;
}

char* dequeue(p2p_feedback& fb) {
    std::lock_guard<std::mutex> lock(fb.mutex);
    // Equal indexes mean empty. The caller owns the returned text and must free it.
    if (fb.readIndex == fb.writeIndex) return nullptr;
    char* text = fb.queue[fb.readIndex];
    fb.queue[fb.readIndex] = nullptr;
    fb.readIndex = (fb.readIndex + 1) % P2P_FEEDBACK_QUEUE_SLOTS;
    return text;
}

void connectionError(p2p_feedback_link& rep) {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: connection error\n", __func__, __LINE__);
    // Breaking the loop ends feedback_thread, which cleans up and clears running. The reporter
    // then stays down until p2p_feedback_init is called again.
    event_base_loopbreak(rep.base);
}

void closeConnection(p2p_feedback_link& rep) {
    if (rep.conn) bufferevent_free(rep.conn);  // closes the socket and frees a TLS object
    rep.conn = nullptr;
    // Resets the flags, so the next connection starts plain and unconnected.
    rep.tls = false;
    rep.connected = false;
}

void cb_stat_event(struct bufferevent* bev, short events, void* arg);

void cb_stat_read(struct bufferevent* bev, void*) {
    char buf[kReadChunk + 1];
    size_t n;
    // Drains everything buffered; answers are only logged.
    while ((n = bufferevent_read(bev, buf, kReadChunk)) > 0) {
        buf[n] = '\0';
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: response from stat: [%s]\n", __func__, __LINE__, buf);
    }
}

// Starts a plain TCP connect to the looked-up address on a new buffered socket that closes its fd
// when freed. Returns 0 once the connect is started and -1 otherwise; completion arrives in
// cb_stat_event.
int connect_to_stat_tcp(p2p_feedback* reporter) {
    p2p_feedback_link& rep = reporter->link;
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: tcp connecting to [%s]\n", __func__, __LINE__, rep.addrText);
    closeConnection(rep);
    rep.conn = bufferevent_socket_new(rep.base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!rep.conn) return -1;
    bufferevent_setcb(rep.conn, cb_stat_read, nullptr, cb_stat_event, reporter);
    bufferevent_enable(rep.conn, EV_READ | EV_WRITE);
    if (bufferevent_socket_connect(rep.conn, reinterpret_cast<struct sockaddr*>(&rep.addr),
                                   static_cast<int>(rep.addrLen)) != 0) {
        closeConnection(rep);
        return -1;
    }
    return 0;
}

// Moves the connected socket under TLS. The server is verified like every
// other TLS peer of the agent (trusted chain, its name).
int connect_to_stat_ssl(p2p_feedback* reporter) {
    p2p_feedback_link& rep = reporter->link;
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: ssl connecting to [%s]\n", __func__, __LINE__, rep.addrText);
    // The plain buffered socket closes its fd when freed, so the fd is detached first to keep the
    // connected socket for TLS.
    evutil_socket_t fd = bufferevent_getfd(rep.conn);
    bufferevent_setfd(rep.conn, -1);  // the plain one lets go of the socket
    bufferevent_free(rep.conn);
    rep.conn = nullptr;
    // TLS settings are applied afresh before each SSL object, which receives rep.name as the peer
    // name.
    applyTlsSettings(reporter->programSettings, *reporter->tls);
    SSL* ssl = reporter->tls->NewSSL(rep.name, nullptr, nullptr);
    if (ssl) {
        rep.conn = bufferevent_openssl_socket_new(rep.base, fd, ssl, BUFFEREVENT_SSL_CONNECTING, BEV_OPT_CLOSE_ON_FREE);
        // On success the TLS buffered socket owns both the SSL and the fd; if it cannot be made,
        // the SSL is freed here.
        if (!rep.conn) SSL_free(ssl);
    }
    if (!rep.conn) {
        // Nothing owns the fd after a failure, so it is closed here.
        evutil_closesocket(fd);
        return -1;
    }
    rep.tls = true;
    bufferevent_setcb(rep.conn, cb_stat_read, nullptr, cb_stat_event, reporter);
    bufferevent_enable(rep.conn, EV_READ | EV_WRITE);
    return 0;
}

void cb_stat_event(struct bufferevent*, short events, void* arg) {
    p2p_feedback* reporter = static_cast<p2p_feedback*>(arg);
    p2p_feedback_link& rep = reporter->link;
    // With TLS, CONNECTED arrives twice: after TCP, while rep.tls is false, and again after the
    // handshake. Only the last sets connected, so the timer never writes over the plain socket.
    if (events & BEV_EVENT_CONNECTED) {
        if (rep.tls) {
            ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: ssl connected with [%s]\n", __func__, __LINE__,
                    rep.addrText);
            rep.connected = true;
            return;
        }
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: tcp connected with [%s]\n", __func__, __LINE__,
                rep.addrText);
        if (p2p_config_get_stat_ssl(reporter->settings) != 1) {
            rep.connected = true;
            return;
        }
        if (connect_to_stat_ssl(reporter) != 0) connectionError(rep);
        return;
    }
    // Any other event reconnects over plain TCP after the pause, freeing the old connection
    // whether it was TLS or not.
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: connection with [%s] closed/fail, re-connect\n", __func__,
            __LINE__, rep.addrText);
    std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPauseMs));
    closeConnection(rep);
    if (connect_to_stat_tcp(reporter) != 0) connectionError(rep);
}

// Runs on each tick of the persistent timer and sends at most one text per tick, only while
// connected. Until then, texts wait in the queue.
void cb_feedback_timer(evutil_socket_t, short events, void* arg) {
    p2p_feedback* reporter = static_cast<p2p_feedback*>(arg);
    p2p_feedback_link& rep = reporter->link;
    if (!(events & EV_TIMEOUT)) {
        connectionError(rep);
        return;
    }
    if (!rep.conn || !rep.connected) return;
    char* text = dequeue(*reporter);
    if (!text) return;
    char token[P2P_CONFIG_TEXT_SIZE];
    char clientType[P2P_CONFIG_TEXT_SIZE];
    // A null return means no token; the header then carries an empty X-Token.
    bool hasToken = p2p_config_get_token(reporter->settings, token) != nullptr;
    char header[kHeaderSize];
    int n = snprintf(header, sizeof header,
                     "POST /stat HTTP/1.1\r\nUser-Agent: Z2O-Rodidev/%s\r\nHost: %s\r\nConnection: keep-alive\r\n"
                     "Content-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\nX-Token: %s\r\n\r\n",
                     p2p_config_get_client_type(reporter->settings, clientType), rep.host, static_cast<int>(strlen(text)),
                     hasToken ? token : "");
    // If formatting fails or the header does not fit, the text goes back to the queue's write end
    // with copy 0, so the queue owns it. If the queue is full, the text is freed.
    if (n < 0 || n >= kHeaderSize) {
        if (feedback_queue_enqueue(reporter, text, 0) != 0) free(text);
        return;
    }
    // bufferevent_write copies into the output buffer, so the text can be freed right after.
    bufferevent_write(rep.conn, header, static_cast<size_t>(n));
    bufferevent_write(rep.conn, text, strlen(text));
    free(text);
}

// Woken by the byte p2p_feedback_exit writes into the pair. One read drains it and the loop
// breaks; without EV_PERSIST the event fires only once.
void cb_local_event(evutil_socket_t fd, short events, void* arg) {
    p2p_feedback* reporter = static_cast<p2p_feedback*>(arg);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: local event: %#x(EV_READ: %d)\n", __func__, __LINE__, events,
            EV_READ);
    char drain[16];
    (void)!read(fd, drain, sizeof drain);
    event_base_loopbreak(reporter->link.base);
}

void dns_cb(const struct addrinfo* result, void* arg) {
    p2p_feedback* reporter = static_cast<p2p_feedback*>(arg);
    p2p_feedback_link& rep = reporter->link;
    if (!result) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: dns query fail: [%s]\n", __func__, __LINE__, rep.host);
        connectionError(rep);
        return;
    }
    // Only the first result of the list is used.
    memcpy(&rep.addr, result->ai_addr, result->ai_addrlen);
    rep.addrLen = result->ai_addrlen;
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
    // addrText ("ip:port") is used only in the logs; for a family other than IPv4 or IPv6 it reads
    // ":0".
    snprintf(rep.addrText, sizeof rep.addrText, "%s:%d", ip, port);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: dns query ok: [%s] -> [%s]\n", __func__, __LINE__, rep.host,
            rep.addrText);
    if (connect_to_stat_tcp(reporter) != 0) connectionError(rep);
}

// Frees everything of the reporter. Caller holds the reporter's mutex.
void cleanupLocked(p2p_feedback& fb) {
    // Frees the connection, lookup, events and socket pair before the base they belong to. It then
    // resets the link to its defaults and empties the queue.
    p2p_feedback_link& rep = fb.link;
    closeConnection(rep);
    evaddrinfo_free_internal(rep.lookup);
    if (rep.timer) event_free(rep.timer);
    if (rep.localEvent) event_free(rep.localEvent);
    for (int& fd : rep.pair)
        if (fd >= 0) evutil_closesocket(fd);
    if (rep.base) event_base_free(rep.base);
    rep = p2p_feedback_link();
    clearQueueLocked(fb);
}

// Runs on the reporter's own thread until a loop break. Cleanup happens here under the mutex, so
// init and exit see either a running reporter or one already cleaned up.
void feedback_thread(p2p_feedback* reporter) {
    p2p_feedback& fb = *reporter;
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback_thread start\n", __func__, __LINE__);
    event_base_dispatch(fb.link.base);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback_thread exit\n", __func__, __LINE__);
    std::lock_guard<std::mutex> lock(fb.mutex);
    cleanupLocked(fb);
    // running becomes false only after cleanup, so p2p_feedback_is_running keeps reporting 1 until
    // the resources are freed.
    fb.running.store(false);
}

// Frees whatever init had built so far and returns -1.
int initFail(p2p_feedback& fb, const char* func) {
    cleanupLocked(fb);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  p2p feedback init fail\n", func, __LINE__);
    return -1;
}

}  // namespace

extern "C" {

// Under the mutex, builds the resources in order; any failure frees them all and returns -1. On
// success it starts the thread and sets running.
int p2p_feedback_init(p2p_feedback* reporter) {
    p2p_feedback& fb = *reporter;
    p2p_feedback_link& rep = fb.link;
    std::lock_guard<std::mutex> lock(fb.mutex);
    // A second init while the reporter runs changes nothing.
    if (fb.running.load()) return 0;
    // A reporter that ended by itself is gone but for its thread.
    if (fb.thread.joinable()) fb.thread.join();
    clearQueueLocked(fb);
    char host[P2P_CONFIG_TEXT_SIZE];
    if (!p2p_config_get_stat_host(reporter->settings, host)) return initFail(fb, __func__);
    snprintf(rep.host, sizeof rep.host, "%s", host);

    rep.base = event_base_new();
    if (!rep.base) return initFail(fb, __func__);
    // pair[0] is the write end that p2p_feedback_exit uses. pair[1] is read by cb_local_event and
    // made non-blocking.
    if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, rep.pair) != 0) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  socketpair for feedback fail, errno: %d\n", __func__, __LINE__, errno);
        return initFail(fb, __func__);
    }
    evutil_make_socket_nonblocking(rep.pair[1]);
    evutil_make_socket_closeonexec(rep.pair[0]);
    evutil_make_socket_closeonexec(rep.pair[1]);
    rep.localEvent = event_new(rep.base, rep.pair[1], EV_READ, cb_local_event, reporter);
    rep.timer = event_new(rep.base, -1, EV_PERSIST, cb_feedback_timer, reporter);
    // The timer repeats every P2P_FEEDBACK_TICK_MS, placed in the microsecond field.
    struct timeval tick = {0, P2P_FEEDBACK_TICK_MS * 1000};
    if (!rep.localEvent || event_add(rep.localEvent, nullptr) != 0 || !rep.timer || event_add(rep.timer, &tick) != 0)
        return initFail(fb, __func__);

    // Used when the host text names no port: 443 when stat SSL is 1, else 80.
    const char* defaultPort = p2p_config_get_stat_ssl(reporter->settings) == 1 ? "443" : "80";
    if (p2p_split_host_port(rep.host, rep.name, sizeof rep.name, rep.port, sizeof rep.port, defaultPort) != 0)
        return initFail(fb, __func__);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  feedback: dns request: [%s:%s]\n", __func__, __LINE__, rep.name, rep.port);
    // The lookup runs on the reporter's base, so dns_cb runs on the reporter thread once dispatch
    // starts.
    rep.lookup = evaddrinfo_new(reporter->hosts, rep.base, rep.name, rep.port, P2P_DNS_SECONDS, dns_cb, reporter);
    if (!rep.lookup) return initFail(fb, __func__);

    try {
        // std::thread throws system_error when the thread cannot start; the resources are freed in
        // that case.
        fb.thread = std::thread(feedback_thread, reporter);
    } catch (const std::system_error& e) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  create feedback_thread fail. errno: %d\n", __func__, __LINE__,
                e.code().value());
        return initFail(fb, __func__);
    }
    // running is set while the mutex is still held. The thread's cleanup takes the same mutex, so
    // it cannot clear running before this line sets it.
    fb.running.store(true);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  p2p feedback init ok\n", __func__, __LINE__);
    return 0;
}

// Stores text at writeIndex. One slot always stays empty to tell full from empty, so the ring
// holds P2P_FEEDBACK_QUEUE_SLOTS − 1 texts: with 8 slots, readIndex 0 and writeIndex 7, next is 0
// and the queue is full. With copy 0 the queue owns text only on success; with copy nonzero it
// stores a strdup copy.
int feedback_queue_enqueue(p2p_feedback* reporter, char* text, int copy) {
    if (!text) return -1;
    p2p_feedback& fb = *reporter;
    std::lock_guard<std::mutex> lock(fb.mutex);
    int next = (fb.writeIndex + 1) % P2P_FEEDBACK_QUEUE_SLOTS;
    if (next == fb.readIndex) {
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
    fb.queue[fb.writeIndex] = stored;
    fb.writeIndex = next;
    return 0;
}

int p2p_feedback_is_running(p2p_feedback* reporter) { return reporter->running.load() ? 1 : 0; }

// Wakes the loop only if the reporter runs. It takes the thread out under the mutex and joins it
// outside the lock, because the thread's cleanup needs the mutex. Then it empties the queue and
// always returns 0.
int p2p_feedback_exit(p2p_feedback* reporter) {
    p2p_feedback& fb = *reporter;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(fb.mutex);
        if (fb.running.load()) {
            char byte = 1;
            (void)!write(fb.link.pair[0], &byte, 1);
        }
        // Moving the thread out leaves fb.thread empty, so a later init finds nothing to join.
        thread = std::move(fb.thread);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(fb.mutex);
    clearQueueLocked(fb);
    return 0;
}

}  // extern "C"
