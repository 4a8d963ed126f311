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
#include <string_view>

#include "platform/FileIo.h"
#include "platform/LocalTime.h"
#include "platform/LogFile.h"
#include "platform/LogText.h"
#include "platform/ProductGroup.h"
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
// The file's settings, under g_fileMutex.
struct FileSettings {
    std::string group;       // "": owner only
    long long limit = 0;     // bytes per file; 0: none
    std::string pathFormat;  // of the next file
    long long rotateAt = 0;  // size of the open file at which the next one is tried
};

// The open file with its settings. Leaked: a thread may log while the process exits.
struct FileSink {
    platform::LogFile file;
    FileSettings settings;
};
FileSink& fileSink() {
    static auto* file = new FileSink;
    return *file;
}
platform::LogFile& logFile() { return fileSink().file; }
FileSettings& fileSettings() { return fileSink().settings; }

// The open file's mode: its group's (0640) or its owner's alone. A file this
// process may not change (another owner's) keeps its mode.
void restrictFile(const platform::LogFile& file, const std::string& group) {
    if (!file.isOpen()) return;
    if (group.empty() || !platform::restrictSecretFile(file.fd(), group)) ::fchmod(file.fd(), 0600);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The next file's path: the format at the log's time, "_<n>" before the
// extension while the name is taken.
std::string nextPath(const std::string& format) {
    const long long ms = g_clock.load()();
    const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const std::string first = platform::localTimeText(secs, format.c_str());
    if (first.empty() || !exists(first)) return first;
    const size_t slash = first.rfind('/');
    size_t dot = first.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = first.size();
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = first.substr(0, dot) + "_" + std::to_string(n) + first.substr(dot);
        if (!exists(candidate)) return candidate;
    }
    return {};
}

// After a line: a full file makes way for the next one. Under g_fileMutex.
void rotateIfFull() {
    FileSettings& settings = fileSettings();
    platform::LogFile& current = logFile();
    if (settings.limit <= 0 || !current.isOpen() || current.size() < settings.rotateAt) return;
    const std::string path = nextPath(settings.pathFormat);
    platform::LogFile next;
    if (path.empty() || !next.open(path, 0600, platform::LogFile::Open::Append)) {
        settings.rotateAt = current.size() + settings.limit;
        return;
    }
    restrictFile(next, settings.group);
    current.swap(next);
    settings.rotateAt = settings.limit;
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
    fileSettings() = FileSettings{};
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
    if (!file.open(path, 0600,
                   fileMode == ARD_WLOG_FILE_TRUNCATE ? platform::LogFile::Open::Truncate : platform::LogFile::Open::Append))
        return -errno;
    std::lock_guard<std::mutex> lock(g_fileMutex);
    restrictFile(file, fileSettings().group);
    logFile().swap(file);
    fileSettings().rotateAt = fileSettings().limit;
    return 0;
}

int ArdWLogSetFileGroup(const char* group) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    fileSettings().group = group ? group : "";
    restrictFile(logFile(), fileSettings().group);
    return 0;
}

int ArdWLogSetFileLimit(long long maxBytes, const char* pathFormat) {
    if (maxBytes < 0 || (maxBytes > 0 && (!pathFormat || !*pathFormat))) return -EINVAL;
    std::lock_guard<std::mutex> lock(g_fileMutex);
    FileSettings& settings = fileSettings();
    settings.limit = maxBytes;
    settings.pathFormat = maxBytes > 0 ? pathFormat : "";
    settings.rotateAt = maxBytes;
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
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    std::string_view body(text);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    line += platform::escapeAndCutLogText(body, ARD_WLOG_MAX_TEXT);
    line += '\n';

    std::lock_guard<std::mutex> lock(g_fileMutex);
    bool written = false;
    if ((mode & ARD_WLOG_MODE_FILE) && logFile().isOpen()) {
        (void)logFile().write(line);  // a log write error is not reported to the caller
        written = true;
        rotateIfFull();
    }
    if (mode & ARD_WLOG_MODE_STDERR) {
        (void)platform::writeAll(STDERR_FILENO, line);  // likewise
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
