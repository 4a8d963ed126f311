#pragma once
// Crash dumps: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (std::terminate and
// pure virtual calls end in SIGABRT) a text dump with the signal, the faulting
// address and a backtrace is written into "logs" beside the program, named
// <program>_<software type>_YYYY-MM-DD HH-MM-SS.dmp, the software type being the
// architecture the program was built for ("x64" on x86-64); then the default
// action runs.
#include <string>

// Dump path: <program folder>/logs/<program name>.dmp. A missing "logs" folder
// means no dump. softwareType: the name's second field; empty: crashSoftwareType().
void installCrashHandler(const std::string& softwareType = {});
// Same with an explicit dump path (tests).
void installCrashHandlerAt(const std::string& dumpPath, const std::string& softwareType = {});
// From a fatal signal's handler: the signal's default action restored,
// unblocked and raised again, so the process ends as it would have without
// handlers. Async-signal-safe.
void raiseWithDefaultAction(int sig);
// The architecture this program was built for: "x64", "arm64", "x86", "arm",
// else the kernel's machine name (uname), else "unknown".
std::string crashSoftwareType();
// The dump name for a crash at the given local time fields (exposed for tests).
std::string crashDumpFileName(const std::string& dumpPath, const std::string& softwareType,
                              int year, int month, int day, int hour, int minute, int second);
