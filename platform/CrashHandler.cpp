#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "platform/LocalTime.h"
#include "platform/System.h"

namespace {

// Everything the handler needs is prepared beforehand: it may only use
// async-signal-safe calls.
char g_base[4096];     // dump path up to its last '.'
char g_ext[64] = "dmp";
char g_type[64];  // software type
char g_terminateText[512];
long g_utcOffset = 0;  // seconds east of UTC, read at install time
volatile sig_atomic_t g_inHandler = 0;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
alignas(16) char g_altStack[64 * 1024];

struct Buf {
    char data[8192];
    size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data - 1) data[len++] = *s++;
    }
    void num(unsigned long v, int width = 0, int base = 10) {
        char tmp[32];
        int n = 0;
        do {
            int d = static_cast<int>(v % base);
            tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            v /= base;
        } while (v && n < 31);
        while (n < width && n < 31) tmp[n++] = '0';
        while (n > 0 && len < sizeof data - 1) data[len++] = tmp[--n];
    }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil(long days, int& y, int& m, int& d) {
    days += 719468;
    long era = (days >= 0 ? days : days - 146096) / 146097;
    long doe = days - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

void appendName(Buf& b, const char* base, const char* type, int Y, int M, int D, int h, int mi,
                int s, const char* ext) {
    b.put(base);
    b.put("_");
    b.put(type);
    b.put("_");
    b.num(static_cast<unsigned long>(Y), 4);
    b.put("-");
    b.num(static_cast<unsigned long>(M), 2);
    b.put("-");
    b.num(static_cast<unsigned long>(D), 2);
    b.put(" ");
    b.num(static_cast<unsigned long>(h), 2);
    b.put("-");
    b.num(static_cast<unsigned long>(mi), 2);
    b.put("-");
    b.num(static_cast<unsigned long>(s), 2);
    b.put(".");
    b.put(ext);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void writeDump(int sig, siginfo_t* info) {
    if (!g_base[0]) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long local = static_cast<long>(ts.tv_sec) + g_utcOffset;
    long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long secs = local - days * 86400;
    int Y, M, D;
    civil(days, Y, M, D);
    Buf name;
    appendName(name, g_base, g_type, Y, M, D, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60), g_ext);
    if (name.len >= sizeof name.data - 1) return;  // cut name: refuse rather than write elsewhere
    name.data[name.len] = '\0';
    int fd = open(name.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;  // no "logs" folder: no dump
    Buf text;
    text.put("signal: ");
    text.put(signalName(sig));
    text.put(" (");
    text.num(static_cast<unsigned long>(sig));
    text.put(")\ncode: ");
    text.num(static_cast<unsigned long>(info ? info->si_code : 0));
    text.put("\naddress: 0x");
    text.num(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 0, 16);
    text.put("\npid: ");
    text.num(static_cast<unsigned long>(getpid()));
    if (g_terminateText[0]) {
        text.put("\nterminate: ");
        text.put(g_terminateText);
    }
    text.put("\nbacktrace:\n");
    ssize_t ignored = write(fd, text.data, text.len);
    (void)ignored;
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
}

void onSignal(int sig, siginfo_t* info, void*) {
    if (!g_inHandler) {
        g_inHandler = 1;
        writeDump(sig, info);
    }
    // Default action: the process ends as it would have without us.
    raiseWithDefaultAction(sig);
}

void onTerminate() {
    // Keep the reason for the dump; abort() then takes the signal path.
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            snprintf(g_terminateText, sizeof g_terminateText, "uncaught exception: %s", e.what());
        } catch (...) {
            snprintf(g_terminateText, sizeof g_terminateText, "uncaught exception of unknown type");
        }
    } else {
        snprintf(g_terminateText, sizeof g_terminateText, "std::terminate called");
    }
    std::abort();
}

void copyInto(char* dst, size_t cap, const std::string& s) {
    size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

}  // namespace

std::string crashSoftwareType() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    struct utsname u {};
    return uname(&u) == 0 && u.machine[0] ? u.machine : "unknown";
#endif
}

std::string crashDumpFileName(const std::string& dumpPath, const std::string& softwareType,
                              int year, int month, int day, int hour, int minute, int second) {
    auto dot = dumpPath.rfind('.');
    auto slash = dumpPath.rfind('/');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string base = hasExt ? dumpPath.substr(0, dot) : dumpPath;
    std::string ext = hasExt ? dumpPath.substr(dot + 1) : "dmp";
    Buf b;
    appendName(b, base.c_str(), softwareType.c_str(), year, month, day, hour, minute, second, ext.c_str());
    return std::string(b.data, b.len);
}

void installCrashHandlerAt(const std::string& dumpPath, const std::string& softwareType) {
    auto dot = dumpPath.rfind('.');
    auto slash = dumpPath.rfind('/');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string base = hasExt ? dumpPath.substr(0, dot) : dumpPath;
    std::string ext = hasExt ? dumpPath.substr(dot + 1) : "dmp";
    if (base.size() >= sizeof g_base - 64 || ext.size() >= sizeof g_ext) return;  // too long: no handler
    std::string type = softwareType.empty() ? crashSoftwareType() : softwareType;
    if (type.size() >= sizeof g_type) return;  // too long: no handler
    copyInto(g_base, sizeof g_base, base);
    copyInto(g_ext, sizeof g_ext, ext);
    copyInto(g_type, sizeof g_type, type);

    g_utcOffset = platform::localTime(time(nullptr)).tm_gmtoff;

    // backtrace() loads its unwinder on first use; do that here, not in the handler.
    void* warm[2];
    backtrace(warm, 2);

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    std::set_terminate(onTerminate);
}

void installCrashHandler(const std::string& softwareType) {
    std::filesystem::path exe = platform::executablePath();
    if (exe.empty()) return;
    installCrashHandlerAt((exe.parent_path() / "logs" / (exe.stem().string() + ".dmp")).string(), softwareType);
}

void raiseWithDefaultAction(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}
