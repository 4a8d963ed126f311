#include "service/core/log/CrowFileLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/CrashHandler.h"
#include "platform/LocalTime.h"
#include "platform/System.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTicksPerHour = 36000000000LL;
// The writer is woken early once this much waits; a caller that finds this
// much more waiting writes it itself, so the buffer stays bounded.
constexpr size_t kWakeBytes = 1u << 20;
constexpr size_t kMaxPendingBytes = 16u << 20;
// Lines are buffered in chunks of this size; a burst's chunks beyond
// kKeptChunks are freed once written.
constexpr size_t kChunkBytes = 64u << 10;
constexpr size_t kKeptChunks = 32;

const char* const kLevelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

const char* levelName(qlog::LogLevel level) {
    int i = static_cast<int>(level);
    return (i >= 0 && i <= 4) ? kLevelNames[i] : "";
}

// A forked child has other thread ids than the cached ones.
std::atomic<unsigned> g_forkGeneration{0};
[[maybe_unused]] const int g_atforkRegistered =
    pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });

// "[%Y-%m-%d %H:%M:%S]" of one second, kept per thread: local time is
// computed once a second, not under the C library's time-zone lock per line.
struct StampCache {
    std::time_t second = std::numeric_limits<std::time_t>::min();
    char text[32];
    size_t size = 0;
};

const StampCache& stampOf(std::chrono::system_clock::time_point when) {
    thread_local StampCache cache;
    // Whole seconds, rounded down also before 1970.
    auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(secs);
    if (tt != cache.second) {
        cache.size = platform::formatLocalTime(cache.text, sizeof cache.text, tt, "[%Y-%m-%d %H:%M:%S]");
        cache.second = tt;
    }
    return cache;
}

// The start of a line: "[stamp] [LEVEL] [TID:n] ".
size_t formatHead(char* out, size_t cap, std::chrono::system_clock::time_point when, qlog::LogLevel level,
                  uint64_t threadId) {
    const StampCache& stamp = stampOf(when);
    std::string_view name = levelName(level);
    size_t n = 0;
    auto put = [&](std::string_view s) {
        size_t k = std::min(s.size(), cap - n);
        std::memcpy(out + n, s.data(), k);
        n += k;
    };
    put(std::string_view(stamp.text, stamp.size));
    put(" [");
    put(name);
    put("] [TID:");
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, threadId);
    put(std::string_view(digits, ec == std::errc() ? static_cast<size_t>(end - digits) : 0));
    put("] ");
    return n;
}

// ---- writes at the process's end ----

// Loggers alive now; flushed by exit() (the service's logger is never
// destroyed). Leaked, so that a thread logging during exit finds them.
std::mutex& liveMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<CrowFileLogger*>& liveLoggers() {
    static auto* s = new std::set<CrowFileLogger*>;
    return *s;
}

void flushLiveLoggers() {
    std::lock_guard<std::mutex> lock(liveMutex());
    for (CrowFileLogger* logger : liveLoggers())
        if (logger->madeInThisProcess()) logger->flush();
}

void addLive(CrowFileLogger* logger) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(flushLiveLoggers); });
    std::lock_guard<std::mutex> lock(liveMutex());
    liveLoggers().insert(logger);
}

void removeLive(CrowFileLogger* logger) {
    std::lock_guard<std::mutex> lock(liveMutex());
    liveLoggers().erase(logger);
}

// ---- fatal signals ----

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
struct sigaction g_previous[kFatalCount];
std::atomic<CrowFileLogger*> g_fatalLogger{nullptr};
volatile sig_atomic_t g_inFatal = 0;

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    if (!g_inFatal) {
        g_inFatal = 1;
        CrowFileLogger* logger = g_fatalLogger.load();
        if (logger && logger->madeInThisProcess()) logger->flushFromSignal();
    }
    // Then whatever was installed before (the crash dump), which ends the
    // process; when it returns, or there was none, the default action.
    for (size_t i = 0; i < kFatalCount; ++i) {
        if (kFatalSignals[i] != sig) continue;
        const struct sigaction& prev = g_previous[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
        }
    }
    raiseWithDefaultAction(sig);
}

void installFatalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onFatalSignal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < kFatalCount; ++i) sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    });
}

// A mutex that is free within a short while; never blocks for good (the
// holder may be the thread that crashed).
template <typename Mutex>
bool lockSoon(Mutex& m) {
    for (int i = 0; i < 100; ++i) {
        if (m.try_lock()) return true;
        timespec pause{0, 2000000};  // 2 ms
        nanosleep(&pause, nullptr);
    }
    return false;
}

bool writeFd(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The files of the logs folder readable by the group alone, or by their
// owner alone without a group (older versions left them readable by all).
void restrictEntries(const platform::LogFolder& folder, const std::string& group) {
    std::vector<platform::LogFolder::Entry> entries;
    if (!folder.list(entries)) return;
    for (const auto& e : entries) {
        if (e.kind != platform::LogFolder::Entry::Kind::File || (e.mode & 0137) == 0) continue;
        const int fd = ::openat(folder.fd(), e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (group.empty() || !platform::restrictSecretFile(fd, group)))
            ::fchmod(fd, 0600);
        ::close(fd);
    }
}

}  // namespace

CrowFileLogger::BufferMutex::BufferMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
}

CrowFileLogger::BufferMutex::~BufferMutex() { pthread_mutex_destroy(&m_); }

std::optional<int64_t> CrowFileLogger::maxTotalBytesSetting(ProgramSettings& settings) {
    return logMaxTotalBytes(settings);
}

CrowFileLogger::ServiceLog CrowFileLogger::ServiceLog::fromSettings(ProgramSettings& settings) {
    ServiceLog log;
    log.maxTotalBytes = logMaxTotalBytes(settings);
    log.group = StorageProtection::fromSettings(settings).group;
    return log;
}

platform::WritingPrograms CrowFileLogger::defaultWriters() {
    platform::WritingPrograms writers;
    writers.owner = ::geteuid();
    const fs::path self = platform::executablePath();
    if (self.empty()) return writers;
    writers.programs.insert(self);
    for (const char* sibling : {"PeerAgent", "Quon"}) {
        std::error_code ec;
        fs::path real = fs::canonical(self.parent_path() / sibling, ec);
        if (!ec) writers.programs.insert(real);
    }
    return writers;
}

fs::path CrowFileLogger::defaultAgentProgram() {
    const fs::path self = platform::executablePath();
    if (self.empty()) return {};
    std::error_code ec;
    fs::path real = fs::canonical(self.parent_path() / "PeerAgent", ec);
    return ec ? fs::path() : real;
}

namespace {
CrowFileLogger::Options serviceOptions(const CrowFileLogger::ServiceLog& service) {
    CrowFileLogger::Options options;
    options.maxTotalBytes = service.maxTotalBytes.value_or(CrowFileLogger::kDefaultMaxTotalBytes);
    options.group = service.group;
    options.flushOnFatalSignals = true;
    options.buffered = false;
    return options;
}
}  // namespace

CrowFileLogger::CrowFileLogger(ServiceLog service) : CrowFileLogger(serviceOptions(service)) {
    if (!service.maxTotalBytes)
        log(std::string("[Main] ") + kMaxTotalBytesKey + " is not a positive number; using " +
                std::to_string(kDefaultMaxTotalBytes),
            qlog::LogLevel::Critical);
}

CrowFileLogger::CrowFileLogger(Options options)
    : options_(std::move(options)), forkGeneration_(g_forkGeneration.load()) {
    echo_ = options_.echo;
    echoFrom_ = static_cast<int>(options_.echoFrom);
    buffered_ = options_.buffered;
    const int64_t start = ticksOf(options_.now());
    lastRotation_ = start;
    pendingLastTicks_ = start;
    fs::path parent = options_.basePath.parent_path();
    if (parent.empty()) parent = ".";
    bool made = true;
    if (!folder_.open(parent, &made)) {
        noteFailure(std::string(made ? "cannot open folder " : "cannot create folder ") + parent.string() + ": " +
                    std::strerror(errno));
    } else {
        restrictEntries(folder_, options_.group);
        openLogFile(start);
        // A folder left over the limits (an older version kept more) is brought
        // within them now rather than at the first rotation.
        try {
            cleanupArchives();
        } catch (const std::exception& e) {
            std::cerr << "Archive cleanup failed: " << e.what() << std::endl;
        }
    }
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    addLive(this);
    if (options_.flushOnFatalSignals) {
        installFatalHandlers();
        g_fatalLogger.store(this);
    }
    writer_ = std::thread([this] { writerLoop(); });
}

CrowFileLogger::~CrowFileLogger() {
    if (qlog::logger::handler() == this) qlog::logger::setHandler(nullptr);
    CrowFileLogger* self = this;
    g_fatalLogger.compare_exchange_strong(self, nullptr);
    removeLive(this);
    {
        std::lock_guard<BufferMutex> lock(bufferMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    flush();
    file_.close();
}

bool CrowFileLogger::madeInThisProcess() const noexcept {
    return forkGeneration_ == g_forkGeneration.load(std::memory_order_relaxed);
}

void CrowFileLogger::noteFailure(const std::string& what) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (failure_.empty()) failure_ = what;
}

std::string CrowFileLogger::failure() {
    flush();
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void CrowFileLogger::echoTo(std::FILE* stream, qlog::LogLevel from) {
    std::lock_guard<std::mutex> lock(echoMutex_);
    echoFrom_ = static_cast<int>(from);
    echo_ = stream;
}

fs::path CrowFileLogger::currentFile() const {
    fs::path p = options_.basePath;
    p += ".log";
    return p;
}

std::string CrowFileLogger::currentName() const { return options_.basePath.filename().string() + ".log"; }

int64_t CrowFileLogger::ticksOf(std::chrono::system_clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

int64_t CrowFileLogger::fileLimit() const {
    return serviceLogFileLimit(options_.maxFileSize, std::max<int64_t>(options_.maxTotalBytes, 0));
}

uint64_t CrowFileLogger::currentThreadId() {
    thread_local uint64_t id = 0;
    thread_local unsigned generation = ~0u;
    unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        id = static_cast<uint64_t>(syscall(SYS_gettid));
        generation = now;
    }
    return id;
}

std::string CrowFileLogger::formatLine(std::chrono::system_clock::time_point when, qlog::LogLevel level,
                                       uint64_t threadId, const std::string& text) {
    char head[96];
    size_t n = formatHead(head, sizeof head, when, level, threadId);
    std::string line(head, n);
    line += text;
    line += '\n';
    return line;
}

void CrowFileLogger::openLogFile(int64_t nowTicks) {
    struct stat st {};
    const bool existed = folder_.stat(currentName(), st);
    if (!file_.open(folder_, currentName(), 0600)) {
        noteFailure(std::string(existed ? "cannot open " : "cannot create ") + currentFile().string() + ": " +
                    std::strerror(errno));
        return;
    }
    restrictFile();
    if (existed && (file_.full(fileLimit()) || (nowTicks - lastRotation_) / kTicksPerHour >= 24)) {
        rotate(nowTicks);
        lastRotation_ = nowTicks;
    }
}

void CrowFileLogger::log(const std::string& message, qlog::LogLevel level) {
    const auto when = options_.now();
    const int lv = static_cast<int>(level);
    char head[96];
    const size_t headSize = formatHead(head, sizeof head, when, level, currentThreadId());

    if (lv >= echoFrom_.load(std::memory_order_relaxed) && echo_.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(echoMutex_);
        if (std::FILE* echo = echo_.load(); echo && lv >= echoFrom_.load()) {
            std::fprintf(echo, "[%s] %s\n", levelName(level), message.c_str());
            std::fflush(echo);
        }
    }

    const bool urgent = lv >= static_cast<int>(qlog::LogLevel::Warning) || !buffered_.load(std::memory_order_relaxed);
    const int64_t ticks = ticksOf(when);
    const size_t size = headSize + message.size() + 1;
    bool full = false;
    {
        std::lock_guard<BufferMutex> lock(bufferMutex_);
        if (pending_.empty() || pending_.back().size() + size > pending_.back().capacity()) {
            if (!freeChunks_.empty()) {
                pending_.push_back(std::move(freeChunks_.back()));
                freeChunks_.pop_back();
            } else {
                pending_.emplace_back();
            }
            pending_.back().reserve(std::max(kChunkBytes, size));
        }
        std::string& chunk = pending_.back();
        chunk.append(head, headSize);
        chunk.append(message);
        chunk.push_back('\n');
        const size_t before = pendingBytes_;
        pendingBytes_ += size;
        pendingLastTicks_ = std::max(pendingLastTicks_, ticks);
        full = pendingBytes_ >= kMaxPendingBytes;
        if (!urgent && !full && before < kWakeBytes && pendingBytes_ >= kWakeBytes) wake_.notify_one();
    }
    // A warning (any line when not buffered) is in the file before its
    // statement returns; so is a line that found the buffer full (the writer
    // is behind a slow disk).
    if (urgent || full) flush();
}

void CrowFileLogger::setBuffered(bool buffered) {
    buffered_ = buffered;
    if (!buffered) flush();
}

void CrowFileLogger::flush() {
    std::lock_guard<std::mutex> lock(fileMutex_);
    drainLocked();
}

void CrowFileLogger::drainLocked() {
    int64_t lastTicks = 0;
    {
        std::lock_guard<BufferMutex> lock(bufferMutex_);
        if (pending_.empty()) return;
        writing_.swap(pending_);
        pendingBytes_ = 0;
        lastTicks = pendingLastTicks_;
    }
    for (const auto& chunk : writing_) writeBatch(chunk, lastTicks);
    std::lock_guard<BufferMutex> lock(bufferMutex_);
    for (auto& chunk : writing_) {
        if (freeChunks_.size() >= kKeptChunks || chunk.capacity() > kChunkBytes) continue;
        chunk.clear();
        freeChunks_.push_back(std::move(chunk));
    }
    writing_.clear();
}

void CrowFileLogger::writeBatch(const std::string& lines, int64_t lastTicks) {
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t take = lines.size() - pos;
        bool sizeRotation = false;
        const int64_t limit = fileLimit();
        if (file_.size() + static_cast<int64_t>(take) >= limit) {
            // The whole lines that keep the file within its limit, so that its
            // archive fits the budget the clean-up holds it to: the line that
            // would pass the limit begins the next file. A line longer than
            // the limit fills a file of its own.
            const int64_t room = limit - file_.size();
            size_t end = room > 0 ? lines.rfind('\n', pos + static_cast<size_t>(room) - 1) : std::string::npos;
            if (end == std::string::npos || end < pos) {
                if (file_.size() > 0) {
                    rotate(lastTicks);
                    lastRotation_ = lastTicks;
                    continue;
                }
                end = lines.find('\n', pos);
            }
            take = (end == std::string::npos ? lines.size() : end + 1) - pos;
            sizeRotation = true;
        }
        if (!file_.write(std::string_view(lines.data() + pos, take))) {
            // A full disk: these lines are lost, the next ones are tried again.
            noteFailure("cannot write " + currentFile().string() + ": " + std::strerror(errno));
        }
        pos += take;
        if (sizeRotation || (lastTicks - lastRotation_) / kTicksPerHour >= 24) {
            rotate(lastTicks);
            lastRotation_ = lastTicks;
        }
    }
}

void CrowFileLogger::writerLoop() {
    using Steady = std::chrono::steady_clock;
    const auto cleanupEvery = options_.cleanupInterval;
    auto nextCleanup = Steady::now() + cleanupEvery;
    std::unique_lock<BufferMutex> lock(bufferMutex_);
    while (!stopping_) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.flushInterval);
        if (cleanupEvery.count() > 0)
            wait = std::min(wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(nextCleanup - Steady::now()),
                                           std::chrono::milliseconds(0)));
        wake_.wait_for(lock, wait, [this] { return stopping_ || pendingBytes_ >= kWakeBytes; });
        if (stopping_) break;
        const bool cleanupDue = cleanupEvery.count() > 0 && Steady::now() >= nextCleanup;
        if (pending_.empty() && !cleanupDue) continue;
        lock.unlock();
        if (cleanupDue) {
            std::lock_guard<std::mutex> file(fileMutex_);
            drainLocked();
            try {
                cleanupArchives();
            } catch (const std::exception& e) {
                std::cerr << "Archive cleanup failed: " << e.what() << std::endl;
            }
            nextCleanup = Steady::now() + cleanupEvery;
        } else {
            flush();
        }
        lock.lock();
    }
}

void CrowFileLogger::flushFromSignal() noexcept {
    // The batch a writer may be writing goes first, then what is buffered.
    const bool haveFile = lockSoon(fileMutex_);
    if (lockSoon(bufferMutex_)) {
        int fd = file_.fd();
        if (fd >= 0)
            for (const auto& chunk : pending_) writeFd(fd, chunk.data(), chunk.size());
        for (auto& chunk : pending_) chunk.clear();
        pendingBytes_ = 0;
        bufferMutex_.unlock();
    }
    if (haveFile) fileMutex_.unlock();
}

std::string CrowFileLogger::archiveName(int64_t nowTicks) const {
    char date[16];
    platform::formatLocalTime(date, sizeof date,
                              static_cast<std::time_t>(nowTicks / 10000000 - (nowTicks % 10000000 < 0 ? 1 : 0)),
                              "%Y%m%d");
    const std::string stem = options_.basePath.filename().string() + "_" + date;
    // A later rotation on the same day gets its own archive instead of replacing
    // the earlier one.
    std::string candidate = stem + ".log";
    struct stat st {};
    for (int n = 1; folder_.stat(candidate, st); ++n) {
        if (n >= 10000) return {};
        candidate = stem + "_" + std::to_string(n) + ".log";
    }
    return candidate;
}

void CrowFileLogger::rotate(int64_t nowTicks) {
    file_.close();
    const std::string current = currentName();
    struct stat st {};
    if (folder_.stat(current, st) && st.st_size > 0) {
        const std::string archive = archiveName(nowTicks);
        if (archive.empty()) errno = EEXIST;
        if (archive.empty() || !folder_.rename(current, archive)) {
            std::cerr << "Log rotation failed: cannot rename " << currentFile().string() << ": " << std::strerror(errno)
                      << std::endl;
        } else {
            try {
                cleanupArchives();
            } catch (const std::exception& e) {
                std::cerr << "Archive cleanup failed: " << e.what() << std::endl;
            }
        }
    }
    // Counted from 0 also when the file could not be moved away: it takes
    // another limit's worth before the next try.
    if (file_.open(folder_, current, 0600, platform::LogFile::Open::AppendFresh)) restrictFile();
}

void CrowFileLogger::restrictFile() {
    if (options_.group.empty() || !platform::restrictSecretFile(file_.fd(), options_.group))
        ::fchmod(file_.fd(), 0600);
}

namespace {

// The program a log file belongs to: its name up to the first '_' or the
// ".log" ("tools.log" and "tools_20240501.log" are tools', "PeerAgent_..."
// the agent's); empty for what is no log file.
std::string programOf(const fs::path& name) {
    const std::string n = name.string();
    if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".log") != 0) return {};
    return n.substr(0, std::min(n.find('_'), n.size() - 4));
}

}  // namespace

bool CrowFileLogger::listArchives(std::vector<ArchiveEntry>& entries) const {
    std::vector<platform::LogFolder::Entry> listed;
    if (!folder_.list(listed)) return false;
    for (auto& e : listed) entries.push_back({std::move(e)});
    using Kind = platform::LogFolder::Entry::Kind;
    auto newer = [](const ArchiveEntry& a, const ArchiveEntry& b) {
        const bool aLink = a.entry.kind == Kind::Link, bLink = b.entry.kind == Kind::Link;
        if (aLink != bLink) return bLink;
        const timespec &ta = a.entry.modified, &tb = b.entry.modified;
        if (aLink || (ta.tv_sec == tb.tv_sec && ta.tv_nsec == tb.tv_nsec)) return a.entry.name < b.entry.name;
        return ta.tv_sec != tb.tv_sec ? ta.tv_sec > tb.tv_sec : ta.tv_nsec > tb.tv_nsec;
    };
    std::sort(entries.begin(), entries.end(), newer);
    return true;
}

bool CrowFileLogger::markKept(std::vector<ArchiveEntry>& entries) const {
    // The files the product's programs write, by name (all are directly in
    // the folder), each with its program.
    std::map<std::string, fs::path> open;
    const fs::path self = "/proc/self/fd/" + std::to_string(folder_.fd());
    for (const auto& [path, program] : platform::filesOpenIn(self, options_.writers))
        open.emplace(path.filename().string(), program);
    const int64_t agentShare = agentLogFileLimit(options_.maxTotalBytes);
    // The service's newest is its current file, also while it is being
    // rotated: its archives go by the limits.
    std::set<std::string> programs = {programOf(currentName())};
    bool agentWrites = false;
    for (auto& e : entries) {
        if (e.entry.kind != platform::LogFolder::Entry::Kind::File) continue;
        auto holder = open.find(e.entry.name);
        if (holder != open.end()) {
            e.kept = true;
            // The newest file the agent writes grows within the share kept for it.
            if (!agentWrites && !options_.agentProgram.empty() && holder->second == options_.agentProgram) {
                agentWrites = true;
                e.counted = std::max<int64_t>(e.entry.bytes - agentShare, 0);
            }
        }
        const std::string program = programOf(e.entry.name);
        if (!program.empty() && programs.insert(program).second) e.kept = true;
    }
    return agentWrites;
}

void CrowFileLogger::removeBeyondLimits(const std::vector<ArchiveEntry>& entries, int64_t budget) const {
    const std::string current = currentName();
    // The newest entries stay while they are at most keepEntries and within
    // the budget by their real sizes; kept ones count first.
    int64_t used = 0;
    for (const auto& e : entries)
        if (e.kept && e.entry.name != current) used += e.counted >= 0 ? e.counted : e.entry.bytes;
    bool overBudget = false;
    size_t listed = 0;
    for (const auto& e : entries) {
        if (e.entry.name == current || e.kept) {
            ++listed;
            continue;
        }
        if (listed < options_.keepEntries && !overBudget) {
            if (used + e.entry.bytes <= budget) {
                used += e.entry.bytes;
                ++listed;
                continue;
            }
            overBudget = true;
        }
        // Folders (old log bundles) go whole, links as links; one entry that
        // cannot go must not keep the others.
        if (!folder_.remove(e.entry.name))
            std::cerr << "Archive cleanup failed: " << (options_.basePath.parent_path() / e.entry.name).string() << ": "
                      << std::strerror(errno) << std::endl;
    }
}

void CrowFileLogger::cleanupArchives() {
    std::vector<ArchiveEntry> entries;
    if (!listArchives(entries)) {
        std::cerr << "Archive cleanup failed: " << std::strerror(errno) << std::endl;
        return;
    }
    const std::string current = currentName();
    const bool capped = options_.maxTotalBytes > 0;
    // The room the current file may still take, and the agent's share while it
    // writes a file: both are kept free, so that the folder stays within the
    // cap until the next clean-up, however much the two write meanwhile.
    const int64_t agentShare = agentLogFileLimit(options_.maxTotalBytes);
    const int64_t others = capped ? options_.maxTotalBytes - fileLimit() : std::numeric_limits<int64_t>::max();
    // When every entry fits the limits with the agent's share kept free, none
    // goes whatever is kept: the look at the processes' open files is spared.
    int64_t all = 0;
    for (const auto& e : entries)
        if (e.entry.name != current) all += e.entry.bytes;
    if (entries.size() <= options_.keepEntries && (!capped || all <= others - agentShare)) return;
    // Kept whatever the limits say: a file one of the product's programs
    // writes (the running agent's log), and the newest log of each program.
    const bool agentWrites = markKept(entries);
    removeBeyondLimits(entries, capped && agentWrites ? others - agentShare : others);
}
