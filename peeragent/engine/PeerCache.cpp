#include "peeragent/engine/PeerCache.h"

#include <string.h>

#include <mutex>

#include "platform/ardcommon/ArdTime.h"

namespace {

struct Entry {
    char key[P2P_PEER_CACHE_KEY_MAX + 1];
    int value;  // 4 bits
    int used;
    long long storedAt;  // seconds
};

std::mutex g_mutex;
std::once_flag g_once;
Entry g_entries[P2P_PEER_CACHE_SIZE];  // under g_mutex
int g_used = 0;

long long nowSeconds() { return ArdTimeCurrentTimeMSec() / 1000; }

}  // namespace

extern "C" {

void p2p_peer_cache_init(void) {
    std::call_once(g_once, [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        memset(g_entries, 0, sizeof g_entries);
        g_used = 0;
    });
}

int p2p_peer_cache_put(const char* key, int kind, const void* value, int size) {
    if (!key || kind != P2P_PEER_CACHE_KIND_VALUE || !value || size < static_cast<int>(sizeof(int))) return -1;
    size_t len = strlen(key);
    if (len == 0 || len > P2P_PEER_CACHE_KEY_MAX) return -1;
    int v;
    memcpy(&v, value, sizeof v);

    std::lock_guard<std::mutex> lock(g_mutex);
    Entry* slot = nullptr;
    Entry* firstFree = nullptr;
    Entry* oldest = nullptr;
    for (Entry& e : g_entries) {
        if (e.used && strcmp(e.key, key) == 0) {
            slot = &e;
            break;
        }
        if (!e.used && !firstFree) firstFree = &e;
        if (e.used && (!oldest || e.storedAt < oldest->storedAt)) oldest = &e;
    }
    if (!slot) slot = firstFree;
    if (!slot) slot = oldest;
    if (!slot->used) ++g_used;
    memcpy(slot->key, key, len + 1);
    slot->value = v & 0xF;
    slot->used = 1;
    slot->storedAt = nowSeconds();
    return 0;
}

int p2p_peer_cache_get(const char* key) {
    if (!key) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Entry& e : g_entries)
        if (e.used && strcmp(e.key, key) == 0) return e.value;
    return -1;
}

}  // extern "C"
