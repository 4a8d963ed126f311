/*
 * Keeps a 16-entry table, guarded by a mutex, that maps a key text to a 4-bit value with the
 * wall-clock second at which it was stored. A put overwrites an existing key. Otherwise it takes
 * the first free entry, and when none is free it takes the entry stored longest ago; a get scans
 * for an exact key match.
 */
#include "peeragent/engine/PeerCache.h"

#include <string.h>


namespace {

long long nowSeconds(const p2p_peer_cache& cache) { return cache.clock->wallMs() / 1000; }

}  // namespace

extern "C" {

void p2p_peer_cache_init(p2p_peer_cache* table) {
    p2p_peer_cache& cache = *table;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.initialised) return;
    memset(cache.entries, 0, sizeof cache.entries);
    cache.used = 0;
    cache.initialised = true;
}

int p2p_peer_cache_put(p2p_peer_cache* table, const char* key, int kind, const void* value, int size) {
    if (!key || kind != P2P_PEER_CACHE_KIND_VALUE || !value || size < static_cast<int>(sizeof(int))) return -1;
    size_t len = strlen(key);
    if (len == 0 || len > P2P_PEER_CACHE_KEY_MAX) return -1;
    int v;
    memcpy(&v, value, sizeof v);

    p2p_peer_cache& cache = *table;
    std::lock_guard<std::mutex> lock(cache.mutex);
    p2p_peer_cache_entry* slot = nullptr;
    p2p_peer_cache_entry* firstFree = nullptr;
    p2p_peer_cache_entry* oldest = nullptr;
    // The scan stops at a match, after which firstFree and oldest no longer matter; with no match,
    // either a free entry exists or all 16 are used and oldest is set, so slot is never null.
    for (p2p_peer_cache_entry& e : cache.entries) {
        if (e.used && strcmp(e.key, key) == 0) {
            slot = &e;
            break;
        }
        if (!e.used && !firstFree) firstFree = &e;
        // The strict < means that among entries with the same storedAt second, the first one in
        // the array is replaced.
        if (e.used && (!oldest || e.storedAt < oldest->storedAt)) oldest = &e;
    }
    if (!slot) slot = firstFree;
    if (!slot) slot = oldest;
    if (!slot->used) ++cache.used;
    memcpy(slot->key, key, len + 1);
    // Only the low 4 bits are kept; for example, 0x1A is stored as 10.
    slot->value = v & 0xF;
    slot->used = 1;
    slot->storedAt = nowSeconds(cache);
    return 0;
}

int p2p_peer_cache_get(p2p_peer_cache* table, const char* key) {
    if (!key) return -1;
    p2p_peer_cache& cache = *table;
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (const p2p_peer_cache_entry& e : cache.entries)
        if (e.used && strcmp(e.key, key) == 0) return e.value;
    return -1;
}

}  // extern "C"
