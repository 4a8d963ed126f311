#pragma once
// One peer-to-peer session of the engine: the session object the task service
// owns, the session context with its state machine, its options, and the
// engine's start-up.
//
// A session runs on its own event base and thread. The task service allocates
// a zeroed p2p_obj_s, fills the base, the six texts and the operations
// (p2p_session_ops), then create (with the engine, Engine.h) -> start -> runs
// the loop; it watches
// `running`, `failureCode`, `subCode` and isDone from another thread and
// destroys the context after the loop has ended.
//
// Phase 0 (discovery): look up the control host, connect it over plain TCP
// (only to learn the local address towards the cloud), look up the STUN host
// (when the request's cannot be looked up: TLS on that connection, then the
// STUN host an earlier session learnt, valid 600 s; none: -2033), learn the
// own public addresses, then switch to the session phase (5): look up
// the control host again, connect it, take the socket under TLS (the cloud's
// certificate and name verified), send the connect request, poll vpnConfig
// until the remote site has answered, then punch towards its devices with the
// discovery socket. Status 7: the owner block `punch` holds the punched socket
// (punchedSocket) and the peer's address (peerAddress, also in addr4).
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "peeragent/engine/CloudControl.h"
#include "peeragent/engine/HolePunch.h"
#include "peeragent/engine/HostLookup.h"

struct event;
struct event_base;
struct bufferevent;
struct ssl_st;
struct p2p_engine;
struct stun_gnt_service;

// Session status (stun_ctx::status).
enum P2P_STATUS {
    P2P_STATUS_QUERY_CONTROL = 1,   // looking up the control host
    P2P_STATUS_CONNECT_CONTROL = 2, // connecting the control host
    P2P_STATUS_QUERY_STUN = 3,      // looking up the STUN host
    P2P_STATUS_STUN = 4,            // querying STUN servers
    P2P_STATUS_CONNECT_SENT = 5,    // connect request sent, waiting for its answer
    P2P_STATUS_POLLING = 6,         // polling vpnConfig until the peer is ready
    P2P_STATUS_PUNCHED = 7,         // done
};

enum P2P_PHASE {
    P2P_PHASE_DISCOVERY = 0,
    P2P_PHASE_SESSION = 5,
};

// failureCode: the step in progress, or why the session stopped there. Socket
// errors of the STUN socket are stored as minus errno.
enum P2P_STAGE_CODE {
    P2P_OK = 0,
    P2P_ERR_NO_MEMORY = -2002,
    P2P_ERR_EVENT = -2003,
    P2P_ERR_CONTROL_LOOKUP_START = -2004,
    P2P_ERR_STUN_LOOKUP_START = -2006,
    P2P_STAGE_CONTROL_LOOKUP = -2007,
    P2P_STAGE_STUN_LOOKUP = -2009,
    P2P_ERR_CONTROL_TCP = -2010,
    P2P_ERR_CONTROL_TLS = -2011,
    P2P_STAGE_ASK_STUN_HOST = -2019,
    P2P_STAGE_STUN = -2021,
    P2P_ERR_STUN_ANSWER = -2022,
    P2P_STAGE_CONNECT_SENT = -2023,
    P2P_ERR_CONNECT_ANSWER = -2024,
    P2P_STAGE_POLLING = -2025,
    P2P_ERR_VPNCONFIG_ANSWER = -2026,
    P2P_STAGE_PUNCHING = -2027,
    P2P_ERR_PUNCH = -2028,
    P2P_STAGE_CONTROL_TCP = -2030,
    P2P_STAGE_CONTROL_TLS = -2031,
    P2P_ERR_UNKNOWN_REQUEST = -2033,
    P2P_ERR_CONNECT_BUILD = -2034,
    P2P_ERR_VPNCONFIG_BUILD = -2035,
};

enum {
    P2P_STATS_MAX_DEV = 12,
    P2P_ADDRESS_TEXT_SIZE = 128,
    P2P_DETECT_SERVERS = 10,
    P2P_DETECT_MAX_INDEX = 9,    // detection answers taken at most
    P2P_STUN_SENT_SLOTS = 32,    // queries remembered to match answers
    P2P_CONNCTRL_TIMEOUT_DEFAULT = 4000,
};

// Timings and counters of one session (wall-clock ms, 0 until set); the task
// service reads them after the loop has ended.
typedef struct p2p_stats {
    int32_t stage;  // 1 created, 2 discovery ended, 3 peers known, 4 punched
    int64_t startTime;
    int64_t getStunIpTime;
    int64_t getAddressTime;
    int64_t getNatTypeTime;
    int64_t prepareP2PReqTime;
    int64_t prepareP2PRespTime;
    int32_t sendReadyTimes;
    int64_t prepareReadyTime;
    int64_t punchStartTime;
    int64_t punchStopTime;
    int32_t punchType;
    int32_t appNATType;
    int32_t ipNum;
    int32_t wanNum;
    int32_t devNATType[P2P_STATS_MAX_DEV];
    int32_t devIpNum[P2P_STATS_MAX_DEV];
    int32_t devImplVersion;
} p2p_stats;

// Times of a session; 0 keeps the built-in value. The engine holds one set
// and each session takes a copy when it is made.
typedef struct p2p_session_options {
    int detectDeadlineMs;  // detection after the first answer (5000)
    int stunTimeoutMs;     // first STUN time-out, doubled on each miss (1000)
    int natTypeWaitMs;     // longest wait for the NAT type at the end (5000)
    int detectPort;        // UDP port of the detection servers (3478)
    int pollIntervalMs;    // vpnConfig polling while the remote site has not answered (1000)
    HolePunchTiming punch;  // the punch's timing; fields of 0 keep its own values
} p2p_session_options;

struct stun_ctx;
struct p2p_params;

// The five operations the task service drives a session with, and the
// context they were made with: create finds it in p2p_params::context (the
// engine's own operations have none).
typedef struct p2p_session_ops {
    struct stun_ctx* (*create)(struct p2p_params* params);
    int (*start)(struct stun_ctx* ctx);
    int (*isDone)(struct stun_ctx* ctx);
    int (*unused)(struct stun_ctx* ctx);  // does nothing; never called
    void (*destroy)(struct stun_ctx* ctx);
    void* context;
} p2p_session_ops;

// The session object shared by the task service and the session's loop thread.
// Allocate it zeroed (value-initialised).
typedef struct p2p_obj_s {
    struct event_base* base;
    char* texts[P2P_TEXT_COUNT];  // owned; order of the P2P_TEXT_* indexes
    p2p_session_ops p2p_ops;
    struct stun_ctx* handle;
    std::atomic<int> running;      // 1 while the loop thread runs
    std::atomic<int> failureCode;  // P2P_STAGE_CODE
    std::atomic<int> subCode;      // minus the cloud's code; 0 when none
    p2p_stats stats;
    // Tells the owner that the session is done or its loop has ended, so the
    // owner can wait instead of polling (p2p_notify_owner). Set before start;
    // may be null.
    void (*notify)(void* arg);
    void* notifyArg;
} p2p_obj_s;

// The argument of create.
typedef struct p2p_params {
    struct event_base* base;
    char* const* texts;  // the six texts of the session object
    p2p_obj_s* owner;
    struct p2p_engine* engine;  // required; outlives the session
    void* context;              // the operations' context (p2p_session_ops::context)
} p2p_params;

// A STUN query sent; only answers matching one count.
typedef struct p2p_stun_sent {
    struct sockaddr_in dest;
    uint8_t id[16];
    int used;
} p2p_stun_sent;

// The session context, made by create and freed by destroy. Loop thread only,
// except status and phase, which the task service may read.
typedef struct stun_ctx {
    std::atomic<int> status;  // P2P_STATUS
    std::atomic<int> phase;   // P2P_PHASE
    struct event_base* base;
    char* const* texts;
    p2p_obj_s* owner;
    struct p2p_engine* engine;
    p2p_session_options options;  // the engine's at create, 0s replaced by the built-in values

    udp_punch_owner punch;

    int stunSocket;  // -1 = none
    struct event* stunEvent;

    struct bufferevent* controlConn;
    struct ssl_st* ssl;
    struct event* connectTimer;
    struct event* pollTimer;

    evaddrinfo_req* controlLookup;
    evaddrinfo_req* stunLookup;

    // The address of the last look-up (port in network order).
    int family;  // AF_INET or AF_INET6
    struct sockaddr_in6 addr6;
    struct sockaddr_in addr4;

    char addressText[P2P_ADDRESS_TEXT_SIZE];
    char* stunServerIp;  // owned; dotted IPv4 of the resolved STUN server

    int stunTimeout;  // ms
    p2p_public_list publicList;
    struct sockaddr_in detectServers[P2P_DETECT_SERVERS];  // port 0 = free
    int detectMode;
    int detectIndex;
    long long detectDeadline;  // monotonic ms (ArdTimeTickCount), 0 = none
    // Finish waits for the NAT type with this event (null when not waiting);
    // the thread that learns the type activates it. Needs a base with thread
    // support (p2p_startup).
    struct event* natTypeWait;
    bool finishedByDeadline;  // discovery ended by the detection deadline
    p2p_stun_sent sent[P2P_STUN_SENT_SLOTS];  // queries whose answers count
    int sentNext;

    long contentLength;  // of the answer being read, -1 = not known
    vpn_cloud_ctx cloud;  // sessionId, cloudResponseJson, cloudErrorResult
} stun_ctx;

extern "C" {

// The engine's start-up before every session (the once-only part runs once
// per engine): libevent's thread support, before the session's event base
// exists; the NAT-type worker; the statistics reporter; the peer cache. 0.
int p2p_startup(struct p2p_engine* engine);

struct stun_ctx* stun_ctx_create(struct p2p_params* params);
// Looks up the control host. 0, or -1 (failureCode -2004).
[[nodiscard]] int stun_ctx_start(struct stun_ctx* ctx);
// 1 when punched.
int stun_ctx_is_done(struct stun_ctx* ctx);
int stun_ctx_unused(struct stun_ctx* ctx);
// Closes and frees everything of the context; call after the loop has ended.
void stun_ctx_destroy(struct stun_ctx* ctx);

// Fills the five operations above.
void p2p_session_ops_fill(p2p_session_ops* ops);

// failureCode = -|code|, subCode = 0. Null is ignored.
void p2p_set_failure(p2p_obj_s* obj, int code);
// subCode = -|code|. Null is ignored.
void p2p_set_subcode(p2p_obj_s* obj, int code);
// The statistics of a session object, or null for none.
p2p_stats* p2p_get_stats(p2p_obj_s* obj);
// Frees the six texts (they become null).
void p2p_free_texts(p2p_obj_s* obj);
// Calls the owner's notify, if any. Null is ignored.
void p2p_notify_owner(p2p_obj_s* obj);

// Queues the NAT-type detection against `stunHost` ("ip[:port]" or a host
// name) on the engine's NAT-type service before any session asks: the first session then finds the type known
// (or waits only for the rest of this detection). The result is applied like
// a session's. 0 when queued, -1 when not (no worker, an empty or overlong host).
int p2p_session_prefetch_nat_type(struct stun_gnt_service* natType, const char* stunHost);

// Breaks the session's loop (every end of a session goes through here).
void p2p_session_stop(struct stun_ctx* ctx);

}  // extern "C"
