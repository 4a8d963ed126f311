#include "peeragent/engine/Random.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include <array>
#include <mutex>
#include <random>

namespace {

// 256 bits from getrandom(); std::random_device only when that fails.
std::mt19937_64 seededGenerator() {
    std::array<uint32_t, 8> words{};
    size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(words.data());
    while (got < sizeof(words)) {
        ssize_t n = getrandom(p + got, sizeof(words) - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < sizeof(words)) {
        std::random_device device;
        for (auto& w : words) w = device();
    }
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
}

std::mutex& generatorLock() {
    static std::mutex lock;
    return lock;
}

std::mt19937_64& generator();

// A forked child must not repeat its parent's draws: it seeds anew.
void lockBeforeFork() { generatorLock().lock(); }
void unlockInParent() { generatorLock().unlock(); }
void reseedInChild() {
    generator() = seededGenerator();
    generatorLock().unlock();
}

std::mt19937_64& generator() {
    static std::mt19937_64 g = [] {
        pthread_atfork(&lockBeforeFork, &unlockInParent, &reseedInChild);
        return seededGenerator();
    }();
    return g;
}

}  // namespace

int EngineRandom_Range(int lo, int hi) {
    if (hi <= lo) return lo;
    std::uniform_int_distribution<int> pick(lo, hi);
    std::lock_guard<std::mutex> hold(generatorLock());
    return pick(generator());
}

void EngineRandom_Bytes(void* out, size_t size) {
    if (!out) return;
    auto* p = static_cast<unsigned char*>(out);
    std::lock_guard<std::mutex> hold(generatorLock());
    while (size > 0) {
        uint64_t v = generator()();
        size_t n = size < sizeof(v) ? size : sizeof(v);
        memcpy(p, &v, n);
        p += n;
        size -= n;
    }
}
