#pragma once
// The engine's one random generator: seeded once from the kernel's random
// source, shared by every thread (a lock guards it). Transaction ids, the NAT
// test ports and the punch ports all draw from it.
#include <stddef.h>
#include <stdint.h>

// A number in lo..hi, both included (lo when hi < lo).
int EngineRandom_Range(int lo, int hi);

// Fills `size` bytes.
void EngineRandom_Bytes(void* out, size_t size);
