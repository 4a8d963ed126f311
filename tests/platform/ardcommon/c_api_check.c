/* The log, clock and software-type calls compile and link from C. */
#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/ArdTime.h"
#include "platform/ardcommon/SoftwareType.h"

int ardCApiCheck(const char* path) {
    char type[ARD_SOFTWARE_TYPE_SIZE] = {0};
    if (WinUtilsSoftwareType(type, sizeof type) != 0) return -1;
    if (ArdWLogEnableModule(1, 0) != 0 || ArdWLogSetFileMode(path, ARD_WLOG_FILE_APPEND) != 0) return -1;
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    return ArdWLog(0, 2, "%s:%d  from C, type %s, tick %lld", __func__, __LINE__, type, ArdTimeTickCount());
}
