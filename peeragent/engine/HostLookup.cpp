/*
 * Resolves host:port for an event loop without blocking it and delivers the answer through a
 * callback on the loop's thread. evaddrinfo_new answers an address literal at once and activates
 * its event by hand; for a name it starts a detached thread that asks the host cache which host to
 * resolve, resolves it, stores the list under the lock and writes the eventfd. The loop's event
 * fires on that write or at the deadline, whichever comes first, and calls the callback once. The
 * requester and the thread each hold a reference, and the last release frees the request and its
 * result.
 */
#include "peeragent/engine/HostLookup.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdLog.h"

struct evaddrinfo_req {
    // Loop thread only: fires once, when the lookup thread signals `wake`,
    // when a literal was answered at once, or at the deadline.
    struct event* event;
    int wake;  // eventfd the lookup thread writes when done; -1 for a literal
    char host[EVADDRINFO_HOST_MAX + 1];
    char port[EVADDRINFO_PORT_MAX + 1];
    evaddrinfo_cb cb;  // loop thread only; cleared once called
    void* arg;
    ArdHostInfo* hosts;  // the host cache the lookup thread asks
    pthread_mutex_t lock;
    // Under the lock: written by the lookup thread, read by the loop.
    struct addrinfo* result;
    int refs;  // the requester, and the lookup thread while it runs
};

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;

// Frees everything regardless of refs, so it is called directly only where no thread was started;
// otherwise it runs through release.
void freeRequest(evaddrinfo_req* req) {
    if (req->result) freeaddrinfo(req->result);
    if (req->wake >= 0) close(req->wake);
    pthread_mutex_destroy(&req->lock);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  evaddrinfo_free_internal %p\n", "evaddrinfo_free_internal", __LINE__,
            static_cast<void*>(req));
    free(req);
}

// Drops one reference; the last one frees the request.
void release(evaddrinfo_req* req) {
    pthread_mutex_lock(&req->lock);
    // The count is read under the lock, and the free happens outside it because freeRequest
    // destroys that mutex.
    int left = --req->refs;
    pthread_mutex_unlock(&req->lock);
    if (left == 0) freeRequest(req);
}

// Families other than IPv4 and IPv6 leave an empty text and port 0.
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

// Only the first address of the list is logged.
void logResolved(const char* func, int line, const evaddrinfo_req* req, const struct addrinfo* list) {
    char ip[INET6_ADDRSTRLEN];
    int port = 0;
    addressText(list->ai_addr, ip, sizeof ip, &port);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') '%s:%d'\n", func, line, req->host, req->port, ip, port);
}

struct addrinfo hintsFor(int flags) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps one entry per address instead of one for each socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

void* thread_getaddrinfo(void* p) {
    evaddrinfo_req* req = static_cast<evaddrinfo_req*>(p);
    ArdHostInfo* info = req->hosts;
    char chosen[256] = "";
    struct addrinfo* list = nullptr;
    // The cache writes into `chosen` the host to resolve for req->host; a negative result skips
    // the lookup, and the failure is still reported to the loop.
    int rc = info->GetHostInfo(req->host, req->port, chosen, sizeof chosen, nullptr);
    if (rc < 0) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') failed: %d; %s\n", __func__, __LINE__, req->host,
                req->port, rc, gai_strerror(rc));
    } else {
        struct addrinfo hints = hintsFor(0);
        rc = getaddrinfo(chosen, req->port, &hints, &list);
        if (rc != 0 || !list) {
            ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') failed: %d; %s\n", __func__, __LINE__,
                    req->host, req->port, rc, gai_strerror(rc));
            // getaddrinfo leaves the list undefined on failure, so it is cleared before being
            // published.
            list = nullptr;
        } else {
            // The cache learns that `chosen` worked only after getaddrinfo returned a non-empty
            // list.
            info->MarkLastAddrValid(req->host, chosen, 1);
            logResolved(__func__, __LINE__, req, list);
        }
    }
    pthread_mutex_lock(&req->lock);
    req->result = list;
    pthread_mutex_unlock(&req->lock);
    // Wakes the loop now, found or not; the descriptor lives while this thread holds its reference.
    uint64_t one = 1;
    (void)!write(req->wake, &one, sizeof one);
    // After this the request may already be freed, since the requester could have released it
    // during the lookup.
    release(req);
    return nullptr;
}

void evaddrinfo_event_cb(evutil_socket_t, short, void* p) {
    evaddrinfo_req* req = static_cast<evaddrinfo_req*>(p);
    pthread_mutex_lock(&req->lock);
    const struct addrinfo* result = req->result;  // none at the deadline, or when the lookup failed
    pthread_mutex_unlock(&req->lock);
    // The event is freed before the callback, and the pointer is cleared, so a later
    // evaddrinfo_free_internal does not free it a second time.
    event_free(req->event);
    req->event = nullptr;
    evaddrinfo_cb cb = req->cb;
    void* arg = req->arg;
    // Clearing cb makes a second firing a no-op; the result stays owned by req until its last
    // release.
    req->cb = nullptr;
    // Nothing of req is touched after this: the callback may release it.
    if (cb) cb(result, arg);
}

// An address literal: its one address without the host cache and without a
// thread. 1 when `host` is one (req->result filled; null when the port is
// unusable), 0 when it is a name.
int answerLiteral(evaddrinfo_req* req) {
    struct addrinfo hints = hintsFor(AI_NUMERICHOST);
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(req->host, req->port, &hints, &list);
    // EAI_NONAME under AI_NUMERICHOST means host is a name, so the caller goes on to start the
    // thread.
    if (rc == EAI_NONAME) return 0;
    // Any other failure still counts as a literal, and the callback later receives null.
    if (rc != 0 || !list) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  getaddrinfo('%s:%s') failed: %d; %s\n", __func__, __LINE__, req->host,
                req->port, rc, gai_strerror(rc));
        if (list) freeaddrinfo(list);
        list = nullptr;
    } else {
        logResolved(__func__, __LINE__, req, list);
    }
    req->result = list;
    return 1;
}

bool copyText(char* dst, size_t dstSize, const char* src, size_t len) {
    // A text that exactly fills dst (len == dstSize) is refused, because the terminator needs a
    // byte.
    if (len >= dstSize) return false;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

}  // namespace

extern "C" {

evaddrinfo_req* evaddrinfo_new(ArdHostInfo* hosts, struct event_base* base, const char* host, const char* port,
                               int seconds, evaddrinfo_cb cb, void* arg) {
    if (!hosts || !base || !host || !cb || seconds <= 0) return nullptr;
    if (!port || !*port) port = "0";
    if (strlen(host) > EVADDRINFO_HOST_MAX || strlen(port) > EVADDRINFO_PORT_MAX) return nullptr;
    // The wait is capped at one day (86400 seconds).
    if (seconds > 24 * 3600) seconds = 24 * 3600;

    evaddrinfo_req* req = static_cast<evaddrinfo_req*>(calloc(1, sizeof(evaddrinfo_req)));
    if (!req) return nullptr;
    snprintf(req->host, sizeof req->host, "%s", host);
    snprintf(req->port, sizeof req->port, "%s", port);
    req->cb = cb;
    req->arg = arg;
    req->hosts = hosts;
    req->wake = -1;
    req->refs = 1;
    if (pthread_mutex_init(&req->lock, nullptr) != 0) {
        free(req);
        return nullptr;
    }
    if (answerLiteral(req)) {
        // Handed to the loop's next turn, like any other answer.
        req->event = event_new(base, -1, 0, evaddrinfo_event_cb, req);
        if (!req->event) {
            freeRequest(req);
            return nullptr;
        }
        event_active(req->event, EV_TIMEOUT, 1);
    } else {
        req->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // If eventfd fails, event stays null and the check below turns that into a failed start.
        if (req->wake >= 0) req->event = event_new(base, req->wake, EV_READ, evaddrinfo_event_cb, req);
        struct timeval limit = {seconds, 0};
        pthread_attr_t attr;
        bool attrOk = pthread_attr_init(&attr) == 0;
        pthread_t thread;
        // Set before pthread_create, because the thread may finish and release its reference
        // before this function returns.
        req->refs = 2;  // and the lookup thread
        if (!req->event || event_add(req->event, &limit) != 0 || !attrOk ||
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
            pthread_create(&thread, &attr, thread_getaddrinfo, req) != 0) {
            if (attrOk) pthread_attr_destroy(&attr);
            if (req->event) event_free(req->event);
            // No thread exists on this path, so the request is freed whole, despite refs being 2.
            freeRequest(req);
            return nullptr;
        }
        pthread_attr_destroy(&attr);
    }
    ArdWLog(kLogModule, kLogLevel, "%s:%d  evaddrinfo_new %p\n", __func__, __LINE__, static_cast<void*>(req));
    return req;
}

void evaddrinfo_free_internal(evaddrinfo_req* req) {
    if (!req) return;
    if (req->event) {
        event_free(req->event);
        req->event = nullptr;
    }
    req->cb = nullptr;
    // When the thread is still running, this only drops the count to 1, and the thread frees the
    // request when it finishes.
    release(req);
}

int p2p_split_host_port(const char* text, char* host, size_t hostSize, char* port, size_t portSize,
                        const char* defaultPort) {
    if (!text || !host || !port || hostSize == 0 || portSize == 0) return -1;
    const char* colon = strchr(text, ':');
    // The split happens at the first ':'. For example, "a:80" gives host "a" and port "80", "a:"
    // or "a" gives defaultPort, and ":80" is refused for its empty host.
    size_t hostLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (hostLen == 0 || hostLen > EVADDRINFO_HOST_MAX || !copyText(host, hostSize, text, hostLen)) return -1;
    const char* given = colon ? colon + 1 : "";
    // With no defaultPort the port is "", which evaddrinfo_new later turns into "0".
    if (!*given) given = defaultPort ? defaultPort : "";
    size_t portLen = strlen(given);
    if (portLen > EVADDRINFO_PORT_MAX || !copyText(port, portSize, given, portLen)) return -1;
    return 0;
}

int p2p_dns_request_start(ArdHostInfo* hosts, const void* logId, struct event_base* base, const char* text,
                          const char* defaultPort, evaddrinfo_cb cb, void* arg, evaddrinfo_req** slot) {
    if (!slot) return -1;
    char host[EVADDRINFO_HOST_MAX + 1];
    char port[EVADDRINFO_PORT_MAX + 1];
    if (p2p_split_host_port(text, host, sizeof host, port, sizeof port, defaultPort) != 0) return -1;
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]dns request '%s:%s'...\n", __func__, __LINE__, logId, host,
            port);
    evaddrinfo_req* req = evaddrinfo_new(hosts, base, host, port, P2P_DNS_SECONDS, cb, arg);
    if (!req) return -1;
    // The old request is released only once the new one started, so a failed start leaves *slot
    // and its pending callback untouched.
    evaddrinfo_free_internal(*slot);
    *slot = req;
    return 0;
}

}  // extern "C"
