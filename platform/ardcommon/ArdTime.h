#pragma once
// Clocks of the peer agent (the real ones; the engine and the log take them
// as function pointers, which tests replace on their own objects).
#ifdef __cplusplus
extern "C" {
#endif

// Wall-clock time in milliseconds since the epoch.
long long ArdTimeCurrentTimeMSec(void);
// Milliseconds of a monotonic clock (arbitrary origin).
long long ArdTimeTickCount(void);

typedef long long (*ArdTimeSource)(void);

#ifdef __cplusplus
}
#endif
