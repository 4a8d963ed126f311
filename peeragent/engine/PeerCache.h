#pragma once
// A small process-wide table keyed by encryptInfo: the session stores a 4-bit
// value for the peer it punches to. 16 entries; when all are used the entry
// stored longest ago makes room. Thread-safe.
#ifdef __cplusplus
extern "C" {
#endif

enum {
    P2P_PEER_CACHE_SIZE = 16,
    P2P_PEER_CACHE_KEY_MAX = 47,
    P2P_PEER_CACHE_KIND_VALUE = 1,  // the one kind of value stored
};

// Empties the table on the first call of the process; later calls keep it.
void p2p_peer_cache_init(void);
// Stores the low 4 bits of *(int*)value under key (1 to 47 characters); kind
// must be P2P_PEER_CACHE_KIND_VALUE and size at least sizeof(int). 0 or -1.
int p2p_peer_cache_put(const char* key, int kind, const void* value, int size);
// The value stored under key, or -1 when there is none.
int p2p_peer_cache_get(const char* key);

#ifdef __cplusplus
}
#endif
