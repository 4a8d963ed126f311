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
#include <set>
#include <vector>

#include "common/Properties.h"
#include "platform/CrashHandler.h"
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

const char* levelName(web::LogLevel level) {
    int i = static_cast<int>(level);
    return (i >= 0 && i <= 4) ? kLevelNames[i] : "";
}

std::tm localTime(std::time_t tt) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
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
        std::tm tm = localTime(tt);
        cache.size = std::strftime(cache.text, sizeof cache.text, "[%Y-%m-%d %H:%M:%S]", &tm);
        cache.second = tt;
    }
    return cache;
}

// The start of a line: "[stamp] [LEVEL] [TID:n] ".
size_t formatHead(char* out, size_t cap, std::chrono::system_clock::time_point when, web::LogLevel level,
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

// Bytes an entry of the logs folder takes: a folder with what it holds, a
// link as a link.
int64_t entryBytes(const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_symlink(ec)) return 0;
    if (entry.is_regular_file(ec)) {
        auto size = entry.file_size(ec);
        return ec ? 0 : static_cast<int64_t>(size);
    }
    if (!entry.is_directory(ec)) return 0;
    int64_t total = 0;
    for (fs::recursive_directory_iterator it(entry.path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_symlink(fec) && it->is_regular_file(fec)) {
            auto size = it->file_size(fec);
            if (!fec) total += static_cast<int64_t>(size);
        }
    }
    return total;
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
    auto value = settings.get(kMaxTotalBytesKey);
    if (!value || value->empty()) return kDefaultMaxTotalBytes;
    int64_t bytes = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), bytes);
    if (ec != std::errc() || end != value->data() + value->size() || bytes <= 0) return std::nullopt;
    return bytes;
}

namespace {
CrowFileLogger::Options serviceOptions(std::optional<int64_t> maxTotalBytes) {
    CrowFileLogger::Options options;
    options.maxTotalBytes = maxTotalBytes.value_or(CrowFileLogger::kDefaultMaxTotalBytes);
    options.flushOnFatalSignals = true;
    options.buffered = false;
    return options;
}
}  // namespace

CrowFileLogger::CrowFileLogger(ServiceLog service) : CrowFileLogger(serviceOptions(service.maxTotalBytes)) {
    if (!service.maxTotalBytes)
        log(std::string("[Main] ") + kMaxTotalBytesKey + " is not a positive number; using " +
                std::to_string(kDefaultMaxTotalBytes),
            web::LogLevel::Critical);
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
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec) && !fs::create_directories(parent, ec) && ec) {
        noteFailure("cannot create folder " + parent.string() + ": " + ec.message());
    } else {
        openLogFile(start);
        // A folder left over the limits (an older version kept more) is brought
        // within them now rather than at the first rotation.
        try {
            cleanupArchives();
        } catch (const std::exception& e) {
            std::cerr << "Archive cleanup failed: " << e.what() << std::endl;
        }
    }
    web::logger::setLogLevel(web::LogLevel::Critical);
    addLive(this);
    if (options_.flushOnFatalSignals) {
        installFatalHandlers();
        g_fatalLogger.store(this);
    }
    writer_ = std::thread([this] { writerLoop(); });
}

CrowFileLogger::~CrowFileLogger() {
    if (web::logger::handler() == this) web::logger::setHandler(nullptr);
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
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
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

void CrowFileLogger::echoTo(std::FILE* stream, web::LogLevel from) {
    std::lock_guard<std::mutex> lock(echoMutex_);
    echoFrom_ = static_cast<int>(from);
    echo_ = stream;
}

fs::path CrowFileLogger::currentFile() const {
    fs::path p = options_.basePath;
    p += ".log";
    return p;
}

int64_t CrowFileLogger::ticksOf(std::chrono::system_clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

int64_t CrowFileLogger::fileLimit() const {
    // A small total cap bounds the file too: to half of it, so that the file
    // just rotated still fits beside the one being written.
    return options_.maxTotalBytes > 0 ? std::min(options_.maxFileSize, std::max<int64_t>(options_.maxTotalBytes / 2, 1))
                                      : options_.maxFileSize;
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

std::string CrowFileLogger::formatLine(std::chrono::system_clock::time_point when, web::LogLevel level,
                                       uint64_t threadId, const std::string& text) {
    char head[96];
    size_t n = formatHead(head, sizeof head, when, level, threadId);
    std::string line(head, n);
    line += text;
    line += '\n';
    return line;
}

void CrowFileLogger::openLogFile(int64_t nowTicks) {
    fs::path current = currentFile();
    std::error_code ec;
    const bool existed = fs::exists(current, ec);
    if (existed) {
        auto size = fs::file_size(current, ec);
        bytesWritten_ = ec ? 0 : static_cast<int64_t>(size);
    } else {
        bytesWritten_ = 0;
    }
    errno = 0;
    int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        noteFailure(std::string(existed ? "cannot open " : "cannot create ") + current.string() + ": " +
                    std::strerror(errno ? errno : EIO));
        return;
    }
    fd_ = fd;
    if (existed && (bytesWritten_ >= fileLimit() || (nowTicks - lastRotation_) / kTicksPerHour >= 24)) {
        rotate(nowTicks);
        lastRotation_ = nowTicks;
    }
}

void CrowFileLogger::log(const std::string& message, web::LogLevel level) {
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

    const bool urgent = lv >= static_cast<int>(web::LogLevel::Warning) || !buffered_.load(std::memory_order_relaxed);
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

bool CrowFileLogger::writeAll(const char* data, size_t size) {
    int fd = fd_.load();
    return fd < 0 || writeFd(fd, data, size);
}

void CrowFileLogger::writeBatch(const std::string& lines, int64_t lastTicks) {
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t take = lines.size() - pos;
        bool sizeRotation = false;
        const int64_t limit = fileLimit();
        if (bytesWritten_ + static_cast<int64_t>(take) >= limit) {
            // Up to the end of the line that reaches the limit: it is the last
            // line of this file.
            const int64_t room = std::max<int64_t>(limit - bytesWritten_, 1);
            size_t end = lines.find('\n', pos + static_cast<size_t>(room) - 1);
            take = (end == std::string::npos ? lines.size() : end + 1) - pos;
            sizeRotation = true;
        }
        bytesWritten_ += static_cast<int64_t>(take);
        errno = 0;
        if (!writeAll(lines.data() + pos, take)) {
            // A full disk: these lines are lost, the next ones are tried again.
            noteFailure("cannot write " + currentFile().string() + ": " + std::strerror(errno ? errno : EIO));
        }
        pos += take;
        if (sizeRotation || (lastTicks - lastRotation_) / kTicksPerHour >= 24) {
            rotate(lastTicks);
            lastRotation_ = lastTicks;
        }
    }
}

void CrowFileLogger::writerLoop() {
    std::unique_lock<BufferMutex> lock(bufferMutex_);
    while (!stopping_) {
        wake_.wait_for(lock, options_.flushInterval,
                       [this] { return stopping_ || pendingBytes_ >= kWakeBytes; });
        if (pending_.empty()) continue;
        lock.unlock();
        flush();
        lock.lock();
    }
}

void CrowFileLogger::flushFromSignal() noexcept {
    // The batch a writer may be writing goes first, then what is buffered.
    const bool haveFile = lockSoon(fileMutex_);
    if (lockSoon(bufferMutex_)) {
        int fd = fd_.load();
        if (fd >= 0)
            for (const auto& chunk : pending_) writeFd(fd, chunk.data(), chunk.size());
        for (auto& chunk : pending_) chunk.clear();
        pendingBytes_ = 0;
        bufferMutex_.unlock();
    }
    if (haveFile) fileMutex_.unlock();
}

fs::path CrowFileLogger::archivePath(int64_t nowTicks) const {
    std::tm tm = localTime(static_cast<std::time_t>(nowTicks / 10000000 - (nowTicks % 10000000 < 0 ? 1 : 0)));
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &tm);
    fs::path dir = options_.basePath.parent_path();
    std::string stem = options_.basePath.filename().string() + "_" + date;
    // A later rotation on the same day gets its own archive instead of replacing
    // the earlier one.
    fs::path candidate = dir / (stem + ".log");
    std::error_code ec;
    for (int n = 1; fs::exists(candidate, ec) && n < 10000; ++n)
        candidate = dir / (stem + "_" + std::to_string(n) + ".log");
    return candidate;
}

void CrowFileLogger::rotate(int64_t nowTicks) {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    fs::path current = currentFile();
    try {
        if (fs::exists(current) && fs::file_size(current) > 0) {
            fs::rename(current, archivePath(nowTicks));
            cleanupArchives();
        }
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Log rotation failed: " << e.what() << std::endl;
    }
    fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) fd_ = fd;
    bytesWritten_ = 0;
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

void CrowFileLogger::cleanupArchives() {
    fs::path dir = options_.basePath.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    struct Entry {
        fs::directory_entry entry;
        fs::file_time_type time;
        bool kept = false;  // never removed
    };
    std::vector<Entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        // A symlink counts by its own time and is removed as a link, never followed.
        const bool link = it->is_symlink(tec);
        auto t = link ? fs::file_time_type::min() : fs::last_write_time(it->path(), tec);
        if (tec) t = fs::file_time_type::min();
        entries.push_back({*it, t});
    }
    if (ec) {
        std::cerr << "Archive cleanup failed: " << ec.message() << std::endl;
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    const fs::path current = currentFile();
    const int64_t budget = options_.maxTotalBytes > 0 ? options_.maxTotalBytes - fileLimit()
                                                      : std::numeric_limits<int64_t>::max();
    // When every entry fits the limits, none goes whatever is kept: the look
    // at every process's open files (the slow part, at each start) is spared.
    {
        int64_t all = 0;
        for (const auto& e : entries)
            if (e.entry.path() != current) all += entryBytes(e.entry);
        if (entries.size() <= options_.keepEntries && all <= budget) return;
    }
    // Kept whatever the limits say: a file some process writes (the running
    // agent's log), and the newest log of each program.
    const std::set<fs::path> open = platform::filesOpenIn(dir);
    std::set<std::string> programs;
    for (auto& e : entries) {
        std::error_code kec;
        if (e.entry.is_symlink(kec) || !e.entry.is_regular_file(kec)) continue;
        fs::path real = fs::canonical(e.entry.path(), kec);
        if (!kec && open.count(real)) e.kept = true;
        const std::string program = programOf(e.entry.path().filename());
        if (!program.empty() && programs.insert(program).second) e.kept = true;
    }
    // The newest entries stay while they are at most keepEntries and, with
    // room for the current file to grow to its limit (at most half the cap),
    // at most maxTotalBytes by their real sizes; kept ones count first.
    int64_t used = 0;
    for (const auto& e : entries)
        if (e.kept && e.entry.path() != current) used += entryBytes(e.entry);
    bool overBudget = false;
    size_t listed = 0;
    for (const auto& e : entries) {
        const fs::path& path = e.entry.path();
        if (path == current || e.kept) {
            ++listed;
            continue;
        }
        if (listed < options_.keepEntries && !overBudget) {
            const int64_t bytes = entryBytes(e.entry);
            if (used + bytes <= budget) {
                used += bytes;
                ++listed;
                continue;
            }
            overBudget = true;
        }
        std::error_code rec;
        // Folders (old log bundles) go whole; remove_all removes links, not their targets.
        fs::remove_all(path, rec);
        // One entry that cannot go must not keep the others.
        if (rec) std::cerr << "Archive cleanup failed: " << path.string() << ": " << rec.message() << std::endl;
    }
}
