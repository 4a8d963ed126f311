#pragma once
// Crash dumps: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (std::terminate and
// pure virtual calls end in SIGABRT) a text dump with the signal, the faulting
// address and a backtrace is written into "logs" beside the program, named
// <program>_<software type>_YYYY-MM-DD HH-MM-SS.dmp, the software type being the
// architecture the program was built for ("x64" on x86-64); then the default
// action runs.
//
// Each program's owner makes one CrashHandler at its start and keeps it for
// the run. Signals belong to the process: the handler installed last is the
// one that writes; once it is destroyed the default actions are back.
#include <signal.h>

#include <exception>
#include <memory>
#include <string>

class CrashHandler {
public:
    CrashHandler();
    // Uninstalls when it is the one installed (default actions, no dump).
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // Dump path: <program folder>/logs/<program name>.dmp. A missing "logs"
    // folder means no dump. softwareType: the name's second field; empty:
    // crashSoftwareType().
    void install(const std::string& softwareType = {});
    // Same with an explicit dump path (tests). A path or type too long for
    // the prepared buffers installs nothing.
    void installAt(const std::string& dumpPath, const std::string& softwareType = {});

private:
    static void onSignal(int sig, siginfo_t* info, void* context);
    [[noreturn]] static void onTerminate();
    void writeDump(int sig, siginfo_t* info);

    // Everything the signal handler uses is prepared beforehand: it may only
    // make async-signal-safe calls.
    char base_[4096] = {};  // dump path up to its last '.'
    char ext_[64] = "dmp";
    char type_[64] = {};  // software type
    char terminateText_[512] = {};
    long utcOffset_ = 0;  // seconds east of UTC, read at install time
    volatile sig_atomic_t inHandler_ = 0;
    std::unique_ptr<char[]> altStack_;  // the signal stack of the installing thread
    std::terminate_handler previousTerminate_ = nullptr;
    bool installed_ = false;
};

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
