/*
 * Writes the architecture name as terminated text. The name is fixed at compile time for four
 * known architectures; otherwise it is the running kernel's machine name.
 */
#include "platform/ardcommon/WinUtils.h"

#include <errno.h>
#include <string.h>
#include <sys/utsname.h>

#include <string>

extern "C" int WinUtilsSoftwareType(char* buffer, size_t size) {
    if (!buffer || size == 0) return -EINVAL;
#if defined(__x86_64__)
    std::string type = "x64";
#elif defined(__aarch64__)
    std::string type = "arm64";
#elif defined(__i386__)
    std::string type = "x86";
#elif defined(__arm__)
    std::string type = "arm";
#else
    struct utsname u {};
    // A failed uname gives "unknown".
    std::string type = uname(&u) == 0 ? u.machine : "unknown";
#endif
    if (type.size() + 1 > size) return -ERANGE;
    memcpy(buffer, type.c_str(), type.size() + 1);
    return 0;
}
