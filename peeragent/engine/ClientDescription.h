#pragma once
// The machine as the connect request describes it to the cloud: its host name
// and the hardware address of its first network adapter.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The fully qualified DNS name of this computer (the plain host name when it
// has none) in UTF-8, terminated, cut to size bytes. 0, or an errno value
// (EINVAL for a missing buffer, or the error of gethostname).
int GetComputerNameUtf8(char* buffer, size_t size);

// The hardware address of the first adapter that has one (not all zero) as six
// upper-case hex pairs joined by "-", e.g. "0A-1B-2C-3D-4E-5F". 0, or an errno
// value: EINVAL when size is below 18, ENODATA when no adapter has an address,
// or the error of the adapter list.
[[nodiscard]] int GetFirstMacAddress(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
