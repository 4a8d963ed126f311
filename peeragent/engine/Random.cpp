#include "peeragent/engine/Random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <random>

namespace {

// getrandom() never returns short for small requests once the kernel's pool
// is ready; std::random_device only when it fails outright.
void kernelBytes(void* out, size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(p + got, size - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got == size) return;
    std::random_device device;
    while (got < size) {
        unsigned int v = device();
        size_t n = size - got < sizeof v ? size - got : sizeof v;
        memcpy(p + got, &v, n);
        got += n;
    }
}

// 64 random bits a draw, for the standard distributions.
struct KernelBits {
    using result_type = uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT64_MAX; }
    result_type operator()() {
        result_type v;
        kernelBytes(&v, sizeof v);
        return v;
    }
};

}  // namespace

int randomInRange(int lo, int hi) {
    if (hi <= lo) return lo;
    KernelBits bits;
    return std::uniform_int_distribution<int>(lo, hi)(bits);
}

void randomBytes(void* out, size_t size) {
    if (out) kernelBytes(out, size);
}
