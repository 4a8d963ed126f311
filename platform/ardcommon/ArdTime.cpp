/*
 * Reads the realtime and monotonic clocks as whole milliseconds for C callers.
 */
#include "platform/ardcommon/ArdTime.h"

#include <time.h>

namespace {

long long readClock(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    // Nanoseconds are cut, not rounded: 2 s and 1999999 ns give 2001.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

long long ArdTimeCurrentTimeMSec(void) { return readClock(CLOCK_REALTIME); }

long long ArdTimeTickCount(void) { return readClock(CLOCK_MONOTONIC); }

}  // extern "C"
