#pragma once
// The service log: lines into logs/tools.log, rotated to tools_<date>.log after
// 24 hours or once the next line would take it past 100 MiB (so an archive
// stays within the file's limit); the logs folder keeps its newest 100 entries
// and, all of them together with the current file, at most maxTotalBytes (the
// setting "log.maxTotalBytes" of QuonService.properties for the service's own
// logger). The clean-up runs at start, at each rotation and every
// cleanupInterval (the agent's files grow and change between the service's
// rotations). Whatever the limits, it keeps the files that one of `writers`
// holds open for writing and the newest log of each program; while the agent
// writes one, its share of the cap stays free for it. A file it removes is
// emptied first, so that a reader holding it open keeps none of its blocks.
// The log files are readable by their owner and the product group only.
// The logs folder is opened once, a link in its place refused: every file is
// made, moved and removed relative to that folder, never through its path.
// Never throws: a folder or file that cannot be made or written (a read-only or
// full program folder) is kept as failure() for the caller to act on.
//
// Off the callers' path: a statement appends its line to a buffer under a short
// lock; a writer thread writes the buffer every flushInterval. A WARNING or
// worse line is in the file when its statement returns (the lines before it
// too), and so is everything at flush(), at destruction and at the process's
// normal exit. With flushOnFatalSignals the buffer is also written when the
// process dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (the handler then
// hands the signal on to the crash dump installed before it).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/LogLimits.h"
#include "platform/LogFile.h"
#include "platform/ProductGroup.h"
#include "platform/System.h"
#include "service/core/log/Logging.h"

class ProgramSettings;

class CrowFileLogger : public qlog::ILogHandler {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr int64_t kDefaultMaxTotalBytes = kDefaultLogMaxTotalBytes;
    static constexpr const char* kMaxTotalBytesKey = kLogMaxTotalBytesSetting;

    struct Options {
        std::filesystem::path basePath = "logs/tools";  // current file = basePath + ".log"
        int64_t maxFileSize = 104857600;
        size_t keepEntries = 100;
        // The logs folder as a whole (entries of other programs and the current
        // file included); the newest entries that fit stay. 0: no cap.
        int64_t maxTotalBytes = kDefaultMaxTotalBytes;
        // How long a line below WARNING may wait in the buffer.
        std::chrono::milliseconds flushInterval{1000};
        // False: every line is in the file when its statement returns.
        bool buffered = true;
        Clock now = [] { return std::chrono::system_clock::now(); };
        // Lines of this level and above also go to `echo` (console mode: the
        // terminal sees why a start fails); nullptr: none.
        qlog::LogLevel echoFrom = qlog::LogLevel::Warning;
        std::FILE* echo = nullptr;
        // Write the buffer on fatal signals (one logger per process: the last
        // made with this set). Must follow CrashHandler::install, whose dump then
        // still follows.
        bool flushOnFatalSignals = false;
        // The log files' group (mode 0640); "" or a group that does not
        // exist: 0600.
        std::string group = platform::kDefaultProductGroup;
        // How often the clean-up runs besides start and rotation; 0: never.
        std::chrono::milliseconds cleanupInterval{10000};
        // The product's programs whose open files are kept while they write
        // them: by default this program and, beside it, PeerAgent and Quon, as
        // run by this process's user.
        platform::WritingPrograms writers = defaultWriters();
        // Which of them is the agent (by default PeerAgent beside this program).
        std::filesystem::path agentProgram = defaultAgentProgram();
    };

    static platform::WritingPrograms defaultWriters();
    static std::filesystem::path defaultAgentProgram();

    // The service's log: logs/tools with the retention cap its owner read from
    // the program settings (maxTotalBytesSetting: nullopt, a value that is no
    // positive number, keeps the default cap and logs why at CRITICAL),
    // flushed on fatal signals; not buffered until setBuffered(true) (the
    // start-up's lines are written at once: a start that hangs and is killed
    // keeps them).
    struct ServiceLog {
        std::optional<int64_t> maxTotalBytes;
        std::string group = platform::kDefaultProductGroup;
        // Both from the program settings ("files.group" names the group).
        static ServiceLog fromSettings(ProgramSettings& settings);
    };
    explicit CrowFileLogger(ServiceLog service);
    explicit CrowFileLogger(Options options);
    ~CrowFileLogger() override;
    CrowFileLogger(const CrowFileLogger&) = delete;
    CrowFileLogger& operator=(const CrowFileLogger&) = delete;

    void log(const std::string& message, qlog::LogLevel level) override;

    // Writes what is buffered; returns once it is in the file (or failed).
    void flush();
    // Lines below WARNING buffered (true) or written at once (false).
    void setBuffered(bool buffered);

    // "[%Y-%m-%d %H:%M:%S] [LEVEL] [TID:n] text\n" at local time `when`.
    static std::string formatLine(std::chrono::system_clock::time_point when, qlog::LogLevel level,
                                  uint64_t threadId, const std::string& text);
    static uint64_t currentThreadId();

    std::filesystem::path currentFile() const;

    // Console mode: lines of `from` and above also to `stream` (nullptr: none).
    void echoTo(std::FILE* stream, qlog::LogLevel from = qlog::LogLevel::Warning);
    // The first failure to create, open or write the log ("" while there is none),
    // e.g. "cannot create folder logs: Read-only file system". Writes the buffer
    // first, so that a line already logged has had its chance to fail.
    std::string failure();

    // The cap in `settings`: kDefaultMaxTotalBytes when the key is missing;
    // nullopt when its value is no positive number.
    static std::optional<int64_t> maxTotalBytesSetting(ProgramSettings& settings);

    // Called from the fatal-signal handler: async-signal-safe calls only.
    void flushFromSignal() noexcept;
    // False in a forked child: the buffer there is a copy of the parent's,
    // which the parent writes itself.
    bool madeInThisProcess() const noexcept;

private:
    // The buffer's lock: held for a few copies, so a caller that finds it
    // taken spins a little before it sleeps (a sleep and a wake-up cost more
    // than the wait).
    class BufferMutex {
    public:
        BufferMutex();
        ~BufferMutex();
        BufferMutex(const BufferMutex&) = delete;
        BufferMutex& operator=(const BufferMutex&) = delete;
        void lock() { pthread_mutex_lock(&m_); }
        void unlock() { pthread_mutex_unlock(&m_); }
        bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

    private:
        pthread_mutex_t m_;
    };

    // An entry of the logs folder as the clean-up weighs it.
    struct ArchiveEntry {
        platform::LogFolder::Entry entry;
        bool kept = false;     // never removed
        int64_t counted = -1;  // bytes counted against the budget; -1: its real size
    };

    void openLogFile(int64_t nowTicks);
    void rotate(int64_t nowTicks);
    void cleanupArchives();
    // The folder's entries, newest first (a link by its own time: the oldest).
    [[nodiscard]] bool listArchives(std::vector<ArchiveEntry>& entries) const;
    // Marks the files kept whatever the limits; true when the agent writes one.
    bool markKept(std::vector<ArchiveEntry>& entries) const;
    void removeBeyondLimits(const std::vector<ArchiveEntry>& entries, int64_t budget) const;
    // The open file as the log files are: the group's or the owner's alone.
    void restrictFile();
    void noteFailure(const std::string& what);
    // The name of the archive a rotation at `nowTicks` moves the file to; "" when none is free.
    std::string archiveName(int64_t nowTicks) const;
    std::string currentName() const;  // the current file's name in the folder
    int64_t ticksOf(std::chrono::system_clock::time_point t) const;  // 100 ns units since 1970
    int64_t fileLimit() const;

    // Takes the buffered chunks and writes them; the caller holds fileMutex_.
    void drainLocked();
    void writeBatch(const std::string& lines, int64_t lastTicks);
    void writerLoop();

    Options options_;
    const unsigned forkGeneration_;

    // The file, its counters and rotation: whoever writes (the writer thread,
    // flush(), a WARNING statement) holds fileMutex_. Never taken by a
    // statement below WARNING.
    std::mutex fileMutex_;
    platform::LogFolder folder_;  // set in the constructor, then only read
    platform::LogFile file_;
    int64_t lastRotation_ = 0;

    // The buffer: chunks of whole lines, so that appending never moves what is
    // already there. Held only to append or to take the chunks.
    BufferMutex bufferMutex_;
    std::condition_variable_any wake_;  // the writer: much waiting, or stopping
    std::vector<std::string> pending_;
    size_t pendingBytes_ = 0;
    std::vector<std::string> freeChunks_;  // written chunks kept for reuse
    int64_t pendingLastTicks_ = 0;         // time of the newest buffered line
    std::vector<std::string> writing_;     // fileMutex_: the chunks being written
    bool stopping_ = false;

    std::mutex failureMutex_;
    std::string failure_;

    std::atomic<bool> buffered_{true};

    std::mutex echoMutex_;
    std::atomic<std::FILE*> echo_{nullptr};
    std::atomic<int> echoFrom_{static_cast<int>(qlog::LogLevel::Warning)};

    std::thread writer_;  // last: started once everything above exists
};
