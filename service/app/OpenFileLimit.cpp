/*
 * Raises the RLIMIT_NOFILE soft limit to the hard limit and returns the soft limit actually in
 * force: unchanged when it already equals the hard one or setrlimit fails, and 0 only when
 * getrlimit fails.
 */
#include "service/app/OpenFileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "service/core/log/Logging.h"

unsigned long raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        QLOG_WARNING << "[Main] Cannot read the open-file limit: " << std::strerror(errno);
        return 0;
    }
    // A soft limit already at the hard one (say 1024/1024) is returned as is, with nothing logged.
    if (lim.rlim_cur >= lim.rlim_max) return static_cast<unsigned long>(lim.rlim_cur);
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        QLOG_WARNING << "[Main] Cannot raise the open-file limit from " << before << ": " << std::strerror(errno);
        return static_cast<unsigned long>(before);
    }
    QLOG_INFO << "[Main] Open-file limit raised from " << before << " to " << lim.rlim_cur;
    return static_cast<unsigned long>(lim.rlim_cur);
}
