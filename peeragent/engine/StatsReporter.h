#pragma once
// Statistics reporter: sends queued JSON texts to the statistics host
// ("stat_host" setting; TLS when "stat_ssl" is 1) as "POST /stat" requests, one
// per 200 ms, from a thread and event loop of its own. Without a statistics
// host it never starts: p2p_feedback_init then only reports failure.
#ifdef __cplusplus
extern "C" {
#endif

enum {
    P2P_FEEDBACK_QUEUE_SLOTS = 16,  // 15 texts can wait
    P2P_FEEDBACK_TICK_MS = 200,
};

// Starts the reporter unless it runs already (then 0). -1 when there is no
// statistics host or something cannot be set up; the queue is emptied first.
int p2p_feedback_init(void);
// Queues a text: a copy of it (copy != 0), or the malloc'ed text itself, which
// the queue then owns. 0, or -1 when the queue is full or out of memory (the
// text stays the caller's).
int feedback_queue_enqueue(char* text, int copy);

// 1 while the reporter's thread runs.
int p2p_feedback_is_running(void);
// Asks a running reporter to end and waits for its thread (bounded). 0 when it
// is not running afterwards, -1 when it did not end in time.
int p2p_feedback_exit(void);

#ifdef __cplusplus
}
#endif
