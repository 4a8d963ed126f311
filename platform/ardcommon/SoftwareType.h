#pragma once
// Software-type text carried in the name of a crash dump: the machine
// architecture the program was built for ("x64", "arm64", "x86", "arm" or the
// kernel's machine name).
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ARD_SOFTWARE_TYPE_SIZE = 64 };

// Writes the terminated text into buffer (size bytes, normally
// ARD_SOFTWARE_TYPE_SIZE); 0, or -EINVAL for a missing buffer, -ERANGE when it
// does not fit.
int WinUtilsSoftwareType(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
