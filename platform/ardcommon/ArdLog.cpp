#include "platform/ardcommon/ArdLog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/FileIo.h"
#include "platform/LocalTime.h"
#include "platform/LogFile.h"
#include "platform/ardcommon/ArdTime.h"

namespace {

// Filters are atomics so a dropped line costs no lock; the file descriptor and
// every whole-line write are under the mutex so lines never interleave.
std::atomic<unsigned long long> g_modules{0};
std::atomic<int> g_level{0};
std::atomic<int> g_mode{0};
std::atomic<int> g_timestamp{0};
std::atomic<int> g_timestampFormat{4};
std::atomic<ArdTimeSource> g_clock{&ArdTimeCurrentTimeMSec};
std::mutex g_fileMutex;
// Leaked: a thread may log while the process exits.
platform::LogFile& logFile() {
    static auto* file = new platform::LogFile;
    return *file;
}

void appendTimestamp(std::string& line, int format) {
    long long ms = g_clock.load()();
    char buf[64];
    if (format == 0) {
        snprintf(buf, sizeof buf, "%lld ", ms);
        line += buf;
        return;
    }
    time_t secs = static_cast<time_t>(ms / 1000);
    int milli = static_cast<int>(ms % 1000);
    if (milli < 0) {  // before the epoch: keep the fields consistent
        milli += 1000;
        --secs;
    }
    bool withDate = format != 1 && format != 2;
    bool withMilliseconds = format != 1 && format != 3;
    line += platform::localTimeText(secs, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S");
    if (withMilliseconds) {
        snprintf(buf, sizeof buf, ".%03d", milli);
        line += buf;
    }
    line += ' ';
}

}  // namespace

extern "C" {

int ArdWLogInit(void) {
    g_modules = 0;
    g_level = 0;
    g_mode = 0;
    g_timestamp = 0;
    g_timestampFormat = 4;
    g_clock = &ArdTimeCurrentTimeMSec;
    std::lock_guard<std::mutex> lock(g_fileMutex);
    logFile().close();
    return 0;
}

int ArdWLogEnableTimestamp(int enable) {
    g_timestamp = enable ? 1 : 0;
    return 0;
}

int ArdWLogSetTimestampFormat(int format) {
    g_timestampFormat = format;
    return 0;
}

int ArdWLogSetLevel(int level) {
    g_level = level;
    return 0;
}

int ArdWLogEnableModule(int enable, int module) {
    if (module < 0 || module > ARD_WLOG_MAX_MODULE) return -EINVAL;
    unsigned long long bit = 1ULL << module;
    if (enable)
        g_modules.fetch_or(bit);
    else
        g_modules.fetch_and(~bit);
    return 0;
}

int ArdWLogSetFileMode(const char* path, int fileMode) {
    if (!path || !*path) return -EINVAL;
    if (fileMode != ARD_WLOG_FILE_APPEND && fileMode != ARD_WLOG_FILE_TRUNCATE) return -EINVAL;
    // Opened aside: a path that cannot be opened keeps the file there was.
    platform::LogFile file;
    if (!file.open(path, 0644,
                   fileMode == ARD_WLOG_FILE_TRUNCATE ? platform::LogFile::Open::Truncate : platform::LogFile::Open::Append))
        return -errno;
    std::lock_guard<std::mutex> lock(g_fileMutex);
    logFile().swap(file);
    return 0;
}

int ArdWLogSetMode(int mode) {
    g_mode = mode;
    return 0;
}

int ArdWLogSetClock(long long (*wallMsec)(void)) {
    g_clock = wallMsec ? wallMsec : &ArdTimeCurrentTimeMSec;
    return 0;
}

int ArdWLog(int module, int level, const char* format, ...) {
    int mode = g_mode.load();
    if (!(mode & (ARD_WLOG_MODE_FILE | ARD_WLOG_MODE_STDERR))) return 0;
    if (module < 0 || module > ARD_WLOG_MAX_MODULE || !(g_modules.load() & (1ULL << module))) return 0;
    if (level < g_level.load() || !format) return 0;

    std::string line;
    line.reserve(256);
    if (g_timestamp.load()) appendTimestamp(line, g_timestampFormat.load());
    char head[64];
    snprintf(head, sizeof head, "[M%d L%d] ", module, level);
    line += head;
    if (mode & ARD_WLOG_MODE_THREAD_ID) {
        snprintf(head, sizeof head, "[TID:%ld] ", static_cast<long>(syscall(SYS_gettid)));
        line += head;
    }

    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return 0;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        line.append(small, static_cast<size_t>(n));
    } else {
        size_t at = line.size();
        line.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, again);
        line.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
    if (line.empty() || line.back() != '\n') line += '\n';

    std::lock_guard<std::mutex> lock(g_fileMutex);
    bool written = false;
    if ((mode & ARD_WLOG_MODE_FILE) && logFile().isOpen()) {
        logFile().write(line);  // a log write error is not reported to the caller
        written = true;
    }
    if (mode & ARD_WLOG_MODE_STDERR) {
        platform::writeAll(STDERR_FILENO, line);
        written = true;
    }
    return written ? static_cast<int>(line.size()) : 0;
}

int ArdWDirectoryCreate(const char* path) {
    if (!path || !*path) return -EINVAL;
    std::string p(path);
    // Create each prefix in turn, like mkdir -p.
    for (size_t pos = 1; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != '/') continue;
        std::string prefix = p.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
        return -errno;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

}  // extern "C"
