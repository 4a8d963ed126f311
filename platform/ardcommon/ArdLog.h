#pragma once
// The peer agent's own log: printf-style lines filtered by module and level,
// written whole (one write per line) to a file and/or the standard error stream.
// Callable from C-style code; every call is thread-safe. Results are 0 on
// success or a negative errno value.
//
// Meaning of the settings:
// - level: a line is written when its level is at least the set level (0 at
//   start, so every level passes once its module is enabled).
// - modules 0..63, all disabled at start; lines of a disabled module are dropped.
// - mode bits: ARD_WLOG_MODE_FILE, ARD_WLOG_MODE_STDERR, ARD_WLOG_MODE_THREAD_ID;
//   0 at start (nothing is written).
// - time-stamp formats (local time of the log's clock, ArdTimeCurrentTimeMSec
//   unless ArdWLogSetClock gave another):
//   0 "1741000000123" (ms since the epoch), 1 "09:05:07", 2 "09:05:07.123",
//   3 "2025-03-03 09:05:07", 4 "2025-03-03 09:05:07.123"; other values act as 4.
// - file modes: ARD_WLOG_FILE_APPEND (created when missing) or ARD_WLOG_FILE_TRUNCATE.
// Line layout: [time-stamp ]"[M<module> L<level>] "[TID:<id>] ]<text>, and a
// line feed. The text (less the line feeds that end it) is escaped and cut as
// the service's lines are: control characters as \n, \t, \xNN, at most
// ARD_WLOG_MAX_TEXT bytes with "...(N bytes)" giving its size as it came.
// Files are made readable by their owner only (see ArdWLogSetFileGroup).
#ifdef __cplusplus
extern "C" {
#endif

enum {
    ARD_WLOG_MODE_FILE = 1,
    ARD_WLOG_MODE_STDERR = 2,
    ARD_WLOG_MODE_THREAD_ID = 8,
};
enum { ARD_WLOG_FILE_APPEND = 0, ARD_WLOG_FILE_TRUNCATE = 1 };
enum { ARD_WLOG_MAX_MODULE = 63 };
enum { ARD_WLOG_MAX_TEXT = 2048 };

// Back to the start state: no file, no module, level 0, no time-stamp, mode 0,
// the real clock.
int ArdWLogInit(void);
int ArdWLogEnableTimestamp(int enable);
int ArdWLogSetTimestampFormat(int format);
int ArdWLogSetLevel(int level);
int ArdWLogEnableModule(int enable, int module);
// Opens (and keeps open) the log file; the previous one is closed. The path is
// a native path ('/' separators).
int ArdWLogSetFileMode(const char* path, int fileMode);
// Log files opened from now on (and the one open now) go to group `group`
// with mode 0640, or stay 0600 where it does not exist or cannot be given;
// null or "": 0600 only. The group's members read them as they read the
// product's other files.
int ArdWLogSetFileGroup(const char* group);
// Once the file holds maxBytes (the line that reaches it written whole), the
// next lines go to a new file: `pathFormat` (strftime, local time of the log's
// clock) with "_<n>" before its extension when that name is taken. A new file
// that cannot be opened keeps the old one, tried again after another maxBytes.
// maxBytes 0: one file for good.
int ArdWLogSetFileLimit(long long maxBytes, const char* pathFormat);
int ArdWLogSetMode(int mode);
// The wall clock of the time-stamps, milliseconds since the epoch (tests);
// null: the real one.
int ArdWLogSetClock(long long (*wallMsec)(void));
// One line. Returns the number of bytes written to the log, 0 when filtered out.
int ArdWLog(int module, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Creates the folder and all missing parents (mode 0755 before the umask);
// an existing folder is success.
int ArdWDirectoryCreate(const char* path);

#ifdef __cplusplus
}
#endif
