#pragma once
// Statistics reporter: sends queued JSON texts to the statistics host
// ("stat_host" setting; TLS when "stat_ssl" is 1) as "POST /stat" requests, one
// per 200 ms, from a thread and event loop of its own. Without a statistics
// host it never starts: p2p_feedback_init then only reports failure.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "peeragent/engine/HostLookup.h"

class ArdHostInfo;
class ArdSSLManager;
class ProgramSettings;
struct p2p_settings;
struct event;
struct event_base;
struct bufferevent;

enum {
    P2P_FEEDBACK_QUEUE_SLOTS = 16,  // 15 texts can wait
    P2P_FEEDBACK_TICK_MS = 200,
};

// The reporter's loop and link; touched only by its own thread once it runs
// (init fills it before the thread starts, the thread's end clears it).
typedef struct p2p_feedback_link {
    struct event_base* base = nullptr;
    int pair[2] = {-1, -1};  // [0] wakes, [1] is watched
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
} p2p_feedback_link;

typedef struct p2p_feedback {
    // What the reporter uses of its engine, set when the engine is made.
    p2p_settings* settings = nullptr;  // the statistics host, TLS choice, token, client type
    ArdHostInfo* hosts = nullptr;      // the look-up of the statistics host
    ArdSSLManager* tls = nullptr;
    ProgramSettings* programSettings = nullptr;  // its TLS settings (TlsSettings.h); may be null
    std::mutex mutex;  // the queue, and the running state's changes
    char* queue[P2P_FEEDBACK_QUEUE_SLOTS] = {};
    int readIndex = 0;
    int writeIndex = 0;
    p2p_feedback_link link;
    std::thread thread;  // joined by p2p_feedback_exit and by the next start
    std::atomic<bool> running{false};
} p2p_feedback;

extern "C" {

// Starts the reporter unless it runs already (then 0). -1 when there
// is no statistics host or something cannot be set up; the queue is emptied first.
int p2p_feedback_init(struct p2p_feedback* reporter);
// Queues a text: a copy of it (copy != 0), or the malloc'ed text itself, which
// the queue then owns. 0, or -1 when the queue is full or out of memory (the
// text stays the caller's).
[[nodiscard]] int feedback_queue_enqueue(struct p2p_feedback* reporter, char* text, int copy);

// 1 while the reporter's thread runs.
int p2p_feedback_is_running(struct p2p_feedback* reporter);
// Ends a running reporter and waits for its thread; what waits in the queue
// is freed. 0.
int p2p_feedback_exit(struct p2p_feedback* reporter);

}  // extern "C"
