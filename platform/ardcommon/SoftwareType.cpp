/*
 * Copies the crash handler's software-type text, terminated, into the caller's buffer.
 */
#include "platform/ardcommon/SoftwareType.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "platform/CrashHandler.h"

extern "C" int WinUtilsSoftwareType(char* buffer, size_t size) {
    if (!buffer || size == 0) return -EINVAL;
    std::string type = crashSoftwareType();
    // The terminator counts, so three characters need size 4; a buffer that is too small is left
    // untouched.
    if (type.size() + 1 > size) return -ERANGE;
    memcpy(buffer, type.c_str(), type.size() + 1);
    return 0;
}
