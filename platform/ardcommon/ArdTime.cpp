#include "platform/ardcommon/ArdTime.h"

#include <time.h>

#include <atomic>

namespace {

long long readClock(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long realWall() { return readClock(CLOCK_REALTIME); }
long long realTick() { return readClock(CLOCK_MONOTONIC); }

std::atomic<ArdTimeSource> g_wall{&realWall};
std::atomic<ArdTimeSource> g_tick{&realTick};

}  // namespace

extern "C" {

long long ArdTimeCurrentTimeMSec(void) { return g_wall.load()(); }

long long ArdTimeTickCount(void) { return g_tick.load()(); }

void ArdTimeSetSource(ArdTimeSource wallMsec, ArdTimeSource tickMsec) {
    g_wall = wallMsec ? wallMsec : &realWall;
    g_tick = tickMsec ? tickMsec : &realTick;
}

}  // extern "C"
