#include "peeragent/engine/HostLookup.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdLog.h"

struct evaddrinfo_req {
    struct event* timer;  // loop thread only
    char host[EVADDRINFO_HOST_MAX + 1];
    char port[EVADDRINFO_PORT_MAX + 1];
    evaddrinfo_cb cb;  // loop thread only; cleared once called
    void* arg;
    pthread_mutex_t lock;
    // Under the lock: written by the lookup thread, read by the timer.
    int remaining;  // ms
    struct addrinfo* result;
    int refs;  // the requester and the lookup thread
};

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;

std::atomic<ArdHostInfo*> g_hostInfo{nullptr};

ArdHostInfo* hostInfo() {
    ArdHostInfo* info = g_hostInfo.load();
    return info ? info : ArdHostInfo::GetInstance();
}

void freeRequest(evaddrinfo_req* req) {
    if (req->result) freeaddrinfo(req->result);
    pthread_mutex_destroy(&req->lock);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  evaddrinfo_free_internal %p\n", "evaddrinfo_free_internal", __LINE__,
            static_cast<void*>(req));
    free(req);
}

// Drops one reference; the last one frees the request.
void release(evaddrinfo_req* req) {
    pthread_mutex_lock(&req->lock);
    int left = --req->refs;
    pthread_mutex_unlock(&req->lock);
    if (left == 0) freeRequest(req);
}

void addressText(const struct sockaddr* sa, char* ip, size_t ipSize, int* port) {
    ip[0] = '\0';
    *port = 0;
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, ip, static_cast<socklen_t>(ipSize));
        *port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, static_cast<socklen_t>(ipSize));
        *port = ntohs(in6->sin6_port);
    }
}

void* thread_getaddrinfo(void* p) {
    evaddrinfo_req* req = static_cast<evaddrinfo_req*>(p);
    ArdHostInfo* info = hostInfo();
    char chosen[256] = "";
    struct addrinfo* list = nullptr;
    int rc = info->GetHostInfo(req->host, req->port, chosen, sizeof chosen, nullptr);
    if (rc < 0) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') failed: %d; %s\n", __func__, __LINE__, req->host,
                req->port, rc, gai_strerror(rc));
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        rc = getaddrinfo(chosen, req->port, &hints, &list);
        if (rc != 0 || !list) {
            ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') failed: %d; %s\n", __func__, __LINE__,
                    req->host, req->port, rc, gai_strerror(rc));
            list = nullptr;
        } else {
            info->MarkLastAddrValid(req->host, chosen, 1);
            char ip[INET6_ADDRSTRLEN];
            int port = 0;
            addressText(list->ai_addr, ip, sizeof ip, &port);
            ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') '%s:%d'\n", __func__, __LINE__, req->host,
                    req->port, ip, port);
        }
    }
    pthread_mutex_lock(&req->lock);
    req->result = list;
    if (!list) req->remaining = 0;  // reported at the next tick
    pthread_mutex_unlock(&req->lock);
    release(req);
    return nullptr;
}

void evaddrinfo_timer_cb(evutil_socket_t, short, void* p) {
    evaddrinfo_req* req = static_cast<evaddrinfo_req*>(p);
    pthread_mutex_lock(&req->lock);
    int before = req->remaining;
    req->remaining -= EVADDRINFO_POLL_MS;
    const struct addrinfo* result = req->result;
    pthread_mutex_unlock(&req->lock);
    if (!result && before > EVADDRINFO_POLL_MS) return;
    event_free(req->timer);
    req->timer = nullptr;
    evaddrinfo_cb cb = req->cb;
    void* arg = req->arg;
    req->cb = nullptr;
    // Nothing of req is touched after this: the callback may release it.
    if (cb) cb(result, arg);
}

bool copyText(char* dst, size_t dstSize, const char* src, size_t len) {
    if (len >= dstSize) return false;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

}  // namespace

void evaddrinfo_set_host_info(ArdHostInfo* info) { g_hostInfo.store(info); }

ArdHostInfo* evaddrinfo_host_info() { return hostInfo(); }

extern "C" {

evaddrinfo_req* evaddrinfo_new(struct event_base* base, const char* host, const char* port, int seconds,
                               evaddrinfo_cb cb, void* arg) {
    if (!base || !host || !cb || seconds <= 0) return nullptr;
    if (!port || !*port) port = "0";
    if (strlen(host) > EVADDRINFO_HOST_MAX || strlen(port) > EVADDRINFO_PORT_MAX) return nullptr;
    if (seconds > 24 * 3600) seconds = 24 * 3600;  // keeps the ms count in range

    evaddrinfo_req* req = static_cast<evaddrinfo_req*>(calloc(1, sizeof(evaddrinfo_req)));
    if (!req) return nullptr;
    snprintf(req->host, sizeof req->host, "%s", host);
    snprintf(req->port, sizeof req->port, "%s", port);
    req->cb = cb;
    req->arg = arg;
    req->remaining = seconds * 1000;
    req->refs = 2;
    if (pthread_mutex_init(&req->lock, nullptr) != 0) {
        free(req);
        return nullptr;
    }
    req->timer = event_new(base, -1, EV_PERSIST, evaddrinfo_timer_cb, req);
    struct timeval tick = {0, EVADDRINFO_POLL_MS * 1000};
    pthread_attr_t attr;
    bool attrOk = pthread_attr_init(&attr) == 0;
    pthread_t thread;
    if (!req->timer || event_add(req->timer, &tick) != 0 || !attrOk ||
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
        pthread_create(&thread, &attr, thread_getaddrinfo, req) != 0) {
        if (attrOk) pthread_attr_destroy(&attr);
        if (req->timer) event_free(req->timer);
        pthread_mutex_destroy(&req->lock);
        free(req);
        return nullptr;
    }
    pthread_attr_destroy(&attr);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  evaddrinfo_new %p\n", __func__, __LINE__, static_cast<void*>(req));
    return req;
}

void evaddrinfo_free_internal(evaddrinfo_req* req) {
    if (!req) return;
    if (req->timer) {
        event_free(req->timer);
        req->timer = nullptr;
    }
    req->cb = nullptr;
    release(req);
}

int p2p_split_host_port(const char* text, char* host, size_t hostSize, char* port, size_t portSize,
                        const char* defaultPort) {
    if (!text || !host || !port || hostSize == 0 || portSize == 0) return -1;
    const char* colon = strchr(text, ':');
    size_t hostLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (hostLen == 0 || hostLen > EVADDRINFO_HOST_MAX || !copyText(host, hostSize, text, hostLen)) return -1;
    const char* given = colon ? colon + 1 : "";
    if (!*given) given = defaultPort ? defaultPort : "";
    size_t portLen = strlen(given);
    if (portLen > EVADDRINFO_PORT_MAX || !copyText(port, portSize, given, portLen)) return -1;
    return 0;
}

int p2p_dns_request_start(const void* logId, struct event_base* base, const char* text, const char* defaultPort,
                          evaddrinfo_cb cb, void* arg, evaddrinfo_req** slot) {
    if (!slot) return -1;
    char host[EVADDRINFO_HOST_MAX + 1];
    char port[EVADDRINFO_PORT_MAX + 1];
    if (p2p_split_host_port(text, host, sizeof host, port, sizeof port, defaultPort) != 0) return -1;
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]dns request '%s:%s'...\n", __func__, __LINE__, logId, host,
            port);
    evaddrinfo_req* req = evaddrinfo_new(base, host, port, P2P_DNS_SECONDS, cb, arg);
    if (!req) return -1;
    evaddrinfo_free_internal(*slot);
    *slot = req;
    return 0;
}

}  // extern "C"
