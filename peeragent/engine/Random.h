#pragma once
// The engine's random numbers, straight from the kernel's random source on
// every draw: no generator state to share between threads, sessions or a
// forked child. Transaction ids, the NAT test ports and the punch ports all
// draw from it.
#include <stddef.h>
#include <stdint.h>

// A number in lo..hi, both included (lo when hi < lo).
int randomInRange(int lo, int hi);

// Fills `size` bytes.
void randomBytes(void* out, size_t size);
