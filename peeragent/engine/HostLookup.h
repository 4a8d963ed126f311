#pragma once
// Host lookups that never block an event loop. An address literal is
// answered without a lookup; a name is resolved on a thread of its own, which
// wakes the loop as soon as it has finished. Either way the callback runs on
// the loop's thread (never inside evaddrinfo_new), exactly once, unless the
// requester releases the request first.
//
// Used for the control host, the STUN host and the statistics host.
#include <netdb.h>
#include <stddef.h>

struct event_base;
class ArdHostInfo;

extern "C" {

enum {
    EVADDRINFO_HOST_MAX = 127,
    EVADDRINFO_PORT_MAX = 63,
    P2P_DNS_SECONDS = 7,  // how long the session's lookups may take
};

// result: the resolved addresses, or null when the lookup failed or took too
// long. The list belongs to the request: copy what is needed.
typedef void (*evaddrinfo_cb)(const struct addrinfo* result, void* arg);

typedef struct evaddrinfo_req evaddrinfo_req;

// Starts resolving host:port (port "0" when empty or null) for at most
// `seconds`, asking the host cache `hosts` which host to resolve (the
// engine's). Null for a missing host cache, base, host or callback,
// seconds <= 0, a host or port that is too long, or when the thread cannot
// start. Call on the loop's thread, or before the loop runs.
evaddrinfo_req* evaddrinfo_new(ArdHostInfo* hosts, struct event_base* base, const char* host, const char* port,
                               int seconds, evaddrinfo_cb cb, void* arg);
// Releases the requester's reference; its callback will not run any more.
// Call on the loop's thread; null is ignored.
void evaddrinfo_free_internal(evaddrinfo_req* req);

// Splits "host[:port]" at the first ':' into host (at most 127 characters)
// and port (at most 63); without a port, defaultPort. 0, or -1 for an empty
// host or a part that is too long.
int p2p_split_host_port(const char* text, char* host, size_t hostSize, char* port, size_t portSize,
                        const char* defaultPort);

// The lookup a session starts for one of its hosts: splits `text` (defaultPort
// when it names none), logs it with logId and starts a P2P_DNS_SECONDS lookup
// on base. Started: the request in *slot (a previous pending one of that kind)
// is released and replaced by the new one; 0. Otherwise -1 and *slot is kept.
int p2p_dns_request_start(ArdHostInfo* hosts, const void* logId, struct event_base* base, const char* text,
                          const char* defaultPort, evaddrinfo_cb cb, void* arg, evaddrinfo_req** slot);

}  // extern "C"
