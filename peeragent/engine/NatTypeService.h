#pragma once
// The engine's NAT-type service: sessions queue a detection request and get
// the result through their callback, on the service's one worker thread. A
// small ring holds the waiting requests; a local socket pair wakes the worker.
#include <atomic>
#include <mutex>
#include <thread>

#include "peeragent/engine/EngineClock.h"
#include "peeragent/engine/Stun.h"

struct p2p_settings;

enum {
    STUN_GNT_RING_SLOTS = 20,  // one slot stays free, so 19 requests can wait
    STUN_GNT_HOST_MAX = 128,   // host texts must be shorter
};

// Called on the worker thread with the settings the service was given (where
// the type is kept) and the NAT-type number (-1 on failure).
typedef void (*STUN_nat_type_cb)(struct p2p_settings* settings, int natType, void* arg);

// The detection the worker runs in place of STUN_get_nat_type (tests).
typedef int (*STUN_gnt_detector)(const char* host, int verbose);

typedef struct stun_gnt_request {
    char host[STUN_GNT_HOST_MAX];
    int verbose;
    long long deadlineMs;  // monotonic clock (ArdTimeTickCount)
    STUN_nat_type_cb cb;
    void* arg;
} stun_gnt_request;

typedef struct stun_gnt_service {
    const p2p_clock* clock = nullptr;  // the engine's; the requests' deadlines
    p2p_settings* settings = nullptr;  // handed to the callbacks
    std::mutex lock;  // the ring, the wake-up socket's write end and the worker
    stun_gnt_request slots[STUN_GNT_RING_SLOTS] = {};
    int readIndex = 0;
    int writeIndex = 0;
    int wakeWrite = -1;
    bool running = false;
    std::thread worker;  // joined when a new one starts and when the service stops
    std::atomic<bool> runningFlag{false};
    std::atomic<STUN_gnt_detector> detector{nullptr};  // null: STUN_get_nat_type
    StunDetectOptions detect{};                        // the detections' waits and ports; set before the first request
} stun_gnt_service;

extern "C" {

// Starts the service's worker unless it runs; 0 when it runs (also when it
// already ran), -1 on failure.
[[nodiscard]] int STUN_init_async(struct stun_gnt_service* service);
[[nodiscard]] int STUN_init_gnt_async(struct stun_gnt_service* service);

// Queues a detection against `host` ("ip[:port]" or a host name). A result
// reached `seconds` or more after the call is dropped, not delivered.
// 0 when queued; -1 for no worker, an empty or overlong host, or a full ring.
[[nodiscard]] int STUN_get_nat_type_async(struct stun_gnt_service* service, const char* host, int verbose, int seconds,
                            STUN_nat_type_cb cb, void* arg);

// 1 while the worker runs.
int STUN_gnt_running(struct stun_gnt_service* service);

// Ends the worker (after a detection under way) and waits for it.
void STUN_gnt_stop(struct stun_gnt_service* service);

// Test support: the detection the worker runs (null: STUN_get_nat_type).
void STUN_gnt_set_detector(struct stun_gnt_service* service, STUN_gnt_detector detector);
// Closes the wake-up socket's write end; the worker then leaves as on a
// failed socket, and the next request starts a new one.
void STUN_gnt_close_wakeup(struct stun_gnt_service* service);

}  // extern "C"
