#pragma once
// The engine's clocks, in milliseconds: wall time since the epoch (peer
// cache, statistics times) and a monotonic tick (deadlines, validity of
// learnt hosts). The engine holds one; its parts keep a pointer to it, so
// tests set their own before the engine's threads start.
typedef struct p2p_clock {
    long long (*wallMs)(void);
    long long (*tickMs)(void);
} p2p_clock;
