#pragma once
// Clocks of the peer agent. Both can be replaced by a test (ArdTimeSetSource).
#ifdef __cplusplus
extern "C" {
#endif

// Wall-clock time in milliseconds since the epoch.
long long ArdTimeCurrentTimeMSec(void);
// Milliseconds of a monotonic clock (arbitrary origin).
long long ArdTimeTickCount(void);

typedef long long (*ArdTimeSource)(void);
// Replaces the sources of the two calls above; a null pointer restores the real clock.
void ArdTimeSetSource(ArdTimeSource wallMsec, ArdTimeSource tickMsec);

#ifdef __cplusplus
}
#endif
