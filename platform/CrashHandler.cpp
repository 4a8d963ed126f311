/*
 * Writes a text crash dump from a fatal-signal handler and then lets the signal's default action
 * end the process. installAt prepares everything the handler needs in advance: the name parts, the
 * UTC offset, a warmed-up backtrace and an alternate signal stack. It then registers onSignal for
 * the five signals and onTerminate as the terminate handler; g_installed names the single object
 * the handler writes for. onTerminate stores the exception's text and aborts, so SIGABRT reaches
 * onSignal, whose writeDump builds the file name and text in fixed buffers without allocating. The
 * destructor undoes only the registrations that still point at this object.
 */
#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "platform/LocalTime.h"
#include "platform/System.h"

namespace {

// The handler installed last: a signal handler has no owner to ask but this.
std::atomic<CrashHandler*> g_installed{nullptr};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

// A fixed-size text builder usable inside a signal handler: it never allocates, silently cuts text
// past its capacity, and always keeps one byte free for a terminating NUL.
struct Buf {
    char data[8192];
    size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data - 1) data[len++] = *s++;
    }
    // Digits come out least significant first into tmp and are copied back reversed, after
    // zero-padding to width; num(7, 2) gives "07" and num(255, 0, 16) gives "ff".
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
    // Shifting the count to start in March puts each leap day at the end of its year, and each
    // 400-year era spans 146097 days; a March-based year is why January and February add one. For
    // days 0: 719468 gives era 4, doe 135080, yoe 369, doy 306, mp 10, which yields 1970-01-01.
    days += 719468;
    // Floors the division for negative day counts, so dates before the era's start land in the
    // right era.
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

// Copies at most cap-1 bytes and always terminates the result.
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

// The path splits at its last '.' only when that dot comes after the last '/', so "/a.b/dump"
// keeps "dump" whole and takes the extension "dmp".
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

void CrashHandler::writeDump(int sig, siginfo_t* info) {
    if (!base_[0]) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Local time is the UTC seconds plus the offset read at install, because a time-zone lookup
    // cannot be made from inside a signal handler.
    long local = static_cast<long>(ts.tv_sec) + utcOffset_;
    // Floor division keeps the seconds of the day within 0..86399 even for local times before
    // 1970.
    long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long secs = local - days * 86400;
    int Y, M, D;
    civil(days, Y, M, D);
    Buf name;
    appendName(name, base_, type_, Y, M, D, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60), ext_);
    // A full Buf may have cut the name short, so nothing is written rather than opening a
    // shortened path.
    if (name.len >= sizeof name.data - 1) return;  // cut name: refuse rather than write elsewhere
    name.data[name.len] = '\0';
    // Its owner's alone, as the logs beside it: it shows the process's addresses.
    int fd = open(name.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The open also fails when the name is a symbolic link, because of O_NOFOLLOW.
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
    if (terminateText_[0]) {
        text.put("\nterminate: ");
        text.put(terminateText_);
    }
    text.put("\nbacktrace:\n");
    // A short or failed write is ignored, since the handler has nowhere to report it.
    ssize_t ignored = write(fd, text.data, text.len);
    (void)ignored;
    void* frames[64];
    // backtrace_symbols_fd writes the symbol names straight to the descriptor and does not
    // allocate the way backtrace_symbols does.
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
}

void CrashHandler::onSignal(int sig, siginfo_t* info, void*) {
    // inHandler_ stops a second fault raised during the dump from re-entering writeDump; that
    // fault goes straight to the default action.
    if (CrashHandler* self = g_installed.load(); self && !self->inHandler_) {
        self->inHandler_ = 1;
        self->writeDump(sig, info);
    }
    // Default action: the process ends as it would have without us.
    raiseWithDefaultAction(sig);
}

void CrashHandler::onTerminate() {
    // Keep the reason for the dump; abort() then takes the signal path.
    if (CrashHandler* self = g_installed.load()) {
        char* text = self->terminateText_;
        const size_t size = sizeof self->terminateText_;
        // After an uncaught exception, rethrowing it is the only way to read its type and what()
        // text.
        if (auto ep = std::current_exception()) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                snprintf(text, size, "uncaught exception: %s", e.what());
            } catch (...) {
                snprintf(text, size, "uncaught exception of unknown type");
            }
        } else {
            snprintf(text, size, "std::terminate called");
        }
    }
    std::abort();
}

CrashHandler::CrashHandler() = default;

CrashHandler::~CrashHandler() {
    if (!installed_) return;
    CrashHandler* self = this;
    // g_installed is cleared only while it still points here, so a handler installed later keeps
    // working.
    if (!g_installed.compare_exchange_strong(self, nullptr)) return;  // another one was installed since
    // A handler put on top of ours since (the log's, which chains to ours) stays.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : kSignals) {
        struct sigaction current {};
        // Only signals still routed to onSignal go back to the default action.
        if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == &CrashHandler::onSignal)
            sigaction(sig, &dfl, nullptr);
    }
    // The earlier terminate handler comes back only if ours is still the current one.
    if (std::get_terminate() == &CrashHandler::onTerminate) std::set_terminate(previousTerminate_);
    // The signal stack goes with this object when it is this thread's; one
    // still set on the thread that installed it is left to that thread.
    stack_t current{};
    // The alternate stack belongs to a thread, so it is turned off here only when it is this
    // thread's. Otherwise the buffer is released from the unique_ptr without being freed, because
    // another thread may still use it.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == altStack_.get()) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    } else {
        (void)altStack_.release();
    }
}

void CrashHandler::installAt(const std::string& dumpPath, const std::string& softwareType) {
    auto dot = dumpPath.rfind('.');
    auto slash = dumpPath.rfind('/');
    bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string base = hasExt ? dumpPath.substr(0, dot) : dumpPath;
    std::string ext = hasExt ? dumpPath.substr(dot + 1) : "dmp";
    // A refused install leaves installed_ unchanged, and the name fields keep whatever an earlier
    // install set.
    if (base.size() >= sizeof base_ - 64 || ext.size() >= sizeof ext_) return;  // too long: no handler
    std::string type = softwareType.empty() ? crashSoftwareType() : softwareType;
    if (type.size() >= sizeof type_) return;  // too long: no handler
    copyInto(base_, sizeof base_, base);
    copyInto(ext_, sizeof ext_, ext);
    copyInto(type_, sizeof type_, type);

    utcOffset_ = platform::localTime(time(nullptr)).tm_gmtoff;

    // backtrace() loads its unwinder on first use; do that here, not in the handler.
    void* warm[2];
    backtrace(warm, 2);

    // A repeated install reuses the same stack buffer.
    if (!altStack_) altStack_ = std::make_unique<char[]>(kAltStackSize);
    stack_t ss{};
    ss.ss_sp = altStack_.get();
    ss.ss_size = kAltStackSize;
    // With SA_ONSTACK below, a SIGSEGV from a stack overflow on this thread still has room to run
    // the handler; other threads keep their own stacks.
    sigaltstack(&ss, nullptr);

    // The object is published before the handlers are registered, so a signal arriving right after
    // sigaction finds it.
    g_installed.store(this);
    struct sigaction sa {};
    sa.sa_sigaction = &CrashHandler::onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    std::terminate_handler previous = std::set_terminate(&CrashHandler::onTerminate);
    // Only the first install records the earlier handler; a repeat would record onTerminate
    // itself, and the destructor would then restore ours.
    if (!installed_) previousTerminate_ = previous;
    installed_ = true;
}

void CrashHandler::install(const std::string& softwareType) {
    std::filesystem::path exe = platform::executablePath();
    if (exe.empty()) return;
    installAt((exe.parent_path() / "logs" / (exe.stem().string() + ".dmp")).string(), softwareType);
}

// While its handler runs, the signal is blocked, so it is unblocked here for the raise to deliver
// it at once under SIG_DFL.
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
