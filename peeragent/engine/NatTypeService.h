#pragma once
// The process-wide NAT-type service: sessions queue a detection request and get
// the result through their callback, on the service's one worker thread. A
// small ring holds the waiting requests; a local socket pair wakes the worker.
#ifdef __cplusplus
extern "C" {
#endif

enum {
    STUN_GNT_RING_SLOTS = 20,  // one slot stays free, so 19 requests can wait
    STUN_GNT_HOST_MAX = 128,   // host texts must be shorter
};

// Called on the worker thread with the NAT-type number (-1 on failure).
typedef void (*STUN_nat_type_cb)(int natType, void* arg);

// Starts the worker once; 0 when it runs (also when it already ran), -1 on failure.
int STUN_init_async(void);
int STUN_init_gnt_async(void);

// Queues a detection against `host` ("ip[:port]" or a host name). A result
// reached `seconds` or more after the call is dropped, not delivered.
// 0 when queued; -1 for no worker, an empty or overlong host, or a full ring.
int STUN_get_nat_type_async(const char* host, int verbose, int seconds, STUN_nat_type_cb cb, void* arg);

// 1 while the worker runs.
int STUN_gnt_running(void);

// Test support. The detection the worker runs (null: STUN_get_nat_type).
typedef int (*STUN_gnt_detector)(const char* host, int verbose);
void STUN_gnt_set_detector(STUN_gnt_detector detector);
// Closes the wake-up socket's write end; the worker then leaves as on a
// failed socket, and the next request starts a new one.
void STUN_gnt_close_wakeup(void);

#ifdef __cplusplus
}
#endif
