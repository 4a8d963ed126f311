#pragma once
// A small table of the engine keyed by encryptInfo: the session stores a 4-bit
// value for the peer it punches to. 16 entries; when all are used the entry
// stored longest ago makes room. Thread-safe.
#include <mutex>

#include "peeragent/engine/EngineClock.h"

enum {
    P2P_PEER_CACHE_SIZE = 16,
    P2P_PEER_CACHE_KEY_MAX = 47,
    P2P_PEER_CACHE_KIND_VALUE = 1,  // the one kind of value stored
};

typedef struct p2p_peer_cache_entry {
    char key[P2P_PEER_CACHE_KEY_MAX + 1];
    int value;  // 4 bits
    int used;
    long long storedAt;  // seconds
} p2p_peer_cache_entry;

typedef struct p2p_peer_cache {
    const p2p_clock* clock = nullptr;  // the engine's; when entries were stored
    std::mutex mutex;
    p2p_peer_cache_entry entries[P2P_PEER_CACHE_SIZE] = {};  // under mutex
    int used = 0;                                         // under mutex
    bool initialised = false;                             // under mutex
} p2p_peer_cache;

extern "C" {

// Empties the table on the first call; later calls keep it.
void p2p_peer_cache_init(struct p2p_peer_cache* cache);
// Stores the low 4 bits of *(int*)value under key (1 to 47 characters); kind
// must be P2P_PEER_CACHE_KIND_VALUE and size at least sizeof(int). 0 or -1.
int p2p_peer_cache_put(struct p2p_peer_cache* cache, const char* key, int kind, const void* value, int size);
// The value stored under key, or -1 when there is none.
int p2p_peer_cache_get(struct p2p_peer_cache* cache, const char* key);

}  // extern "C"
