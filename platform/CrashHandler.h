#pragma once
// Crash dumps: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (std::terminate and
// pure virtual calls end in SIGABRT) a text dump with the signal, the faulting
// address and a backtrace is written into "logs" beside the program, named
// <program>_x64_YYYY-MM-DD HH-MM-SS.dmp; then the default action runs.
#include <string>

// Dump path: <program folder>/logs/<program name>.dmp. A missing "logs" folder
// means no dump.
void installCrashHandler();
// Same with an explicit dump path (tests).
void installCrashHandlerAt(const std::string& dumpPath);
// Optional tag placed in the dump name (at most 255 characters).
void setCrashTag(const std::string& tag);
// The dump name for a crash at the given local time fields (exposed for tests).
std::string crashDumpFileName(const std::string& dumpPath, const std::string& tag, int year, int month, int day,
                              int hour, int minute, int second);
