#include "service/core/log/CrowFileLogger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr int64_t kTicksPerHour = 36000000000LL;

std::tm localTime(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}
}  // namespace

CrowFileLogger::CrowFileLogger() : CrowFileLogger(Options{}) {}

CrowFileLogger::CrowFileLogger(Options options) : options_(std::move(options)) {
    lastRotation_ = nowTicks();
    fs::path parent = options_.basePath.parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec) && !fs::create_directories(parent, ec) && ec)
        noteFailure("cannot create folder " + parent.string() + ": " + ec.message());
    else
        openLogFile();
    web::logger::setLogLevel(web::LogLevel::Critical);
}

void CrowFileLogger::noteFailure(const std::string& what) {
    if (failure_.empty()) failure_ = what;
}

std::string CrowFileLogger::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void CrowFileLogger::echoTo(std::FILE* stream, web::LogLevel from) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.echo = stream;
    options_.echoFrom = from;
}

CrowFileLogger::~CrowFileLogger() {
    if (web::logger::handler() == this) web::logger::setHandler(nullptr);
}

fs::path CrowFileLogger::currentFile() const {
    fs::path p = options_.basePath;
    p += ".log";
    return p;
}

int64_t CrowFileLogger::nowTicks() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(options_.now().time_since_epoch()).count() / 100;
}

uint64_t CrowFileLogger::currentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

std::string CrowFileLogger::formatLine(std::chrono::system_clock::time_point when, web::LogLevel level,
                                       uint64_t threadId, const std::string& text) {
    static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    int i = static_cast<int>(level);
    std::tm tm = localTime(when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &tm);
    std::string line = stamp;
    line += " [";
    line += (i >= 0 && i <= 4) ? names[i] : "";
    line += "] [TID:" + std::to_string(threadId) + "] ";
    line += text;
    line += '\n';
    return line;
}

void CrowFileLogger::openLogFile() {
    fs::path current = currentFile();
    std::error_code ec;
    if (fs::exists(current, ec)) {
        auto size = fs::file_size(current, ec);
        bytesWritten_ = ec ? 0 : static_cast<int64_t>(size);
        errno = 0;
        file_.open(current, std::ios::app | std::ios::binary);
        if (!file_.is_open()) {
            noteFailure("cannot open " + current.string() + ": " + std::strerror(errno ? errno : EIO));
            return;
        }
        if (bytesWritten_ >= options_.maxFileSize || (nowTicks() - lastRotation_) / kTicksPerHour >= 24) {
            rotate();
            lastRotation_ = nowTicks();
        }
    } else {
        errno = 0;
        file_.open(current, std::ios::out | std::ios::binary);
        if (!file_.is_open()) noteFailure("cannot create " + current.string() + ": " + std::strerror(errno ? errno : EIO));
        bytesWritten_ = 0;
    }
}

void CrowFileLogger::log(const std::string& message, web::LogLevel level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = formatLine(options_.now(), level, currentThreadId(), message);
    if (options_.echo && static_cast<int>(level) >= static_cast<int>(options_.echoFrom)) {
        static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
        int i = static_cast<int>(level);
        std::fprintf(options_.echo, "[%s] %s\n", (i >= 0 && i <= 4) ? names[i] : "", message.c_str());
        std::fflush(options_.echo);
    }
    bytesWritten_ += static_cast<int64_t>(line.size());
    errno = 0;
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
    if (!file_) {
        // A full disk: the line is lost, the next one is tried again.
        if (file_.is_open()) noteFailure("cannot write " + currentFile().string() + ": " + std::strerror(errno ? errno : EIO));
        file_.clear();
    }
    if ((nowTicks() - lastRotation_) / kTicksPerHour >= 24 || bytesWritten_ >= options_.maxFileSize) {
        rotate();
        lastRotation_ = nowTicks();
    }
}

fs::path CrowFileLogger::archivePath() const {
    std::tm tm = localTime(options_.now());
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

void CrowFileLogger::rotate() {
    file_.close();
    fs::path current = currentFile();
    try {
        if (fs::exists(current) && fs::file_size(current) > 0) {
            fs::rename(current, archivePath());
            cleanupArchives();
        }
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Log rotation failed: " << e.what() << std::endl;
    }
    file_.clear();
    file_.open(current, std::ios::app | std::ios::binary);
    if (file_) file_.clear();
    bytesWritten_ = 0;
}

void CrowFileLogger::cleanupArchives() {
    fs::path dir = options_.basePath.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        // A symlink counts by its own time and is removed as a link, never followed.
        auto t = it->is_symlink(tec) ? fs::file_time_type::min() : fs::last_write_time(it->path(), tec);
        if (tec) t = fs::file_time_type::min();
        entries.push_back({it->path(), t});
    }
    if (ec) {
        std::cerr << "Archive cleanup failed: " << ec.message() << std::endl;
        return;
    }
    if (entries.size() <= options_.keepEntries) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    fs::path current = currentFile();
    for (size_t i = options_.keepEntries; i < entries.size(); ++i) {
        if (entries[i].path == current) continue;
        std::error_code rec;
        // Folders (old log bundles) go whole; remove_all removes links, not their targets.
        fs::remove_all(entries[i].path, rec);
        // One entry that cannot go must not keep the others.
        if (rec) std::cerr << "Archive cleanup failed: " << entries[i].path.string() << ": " << rec.message() << std::endl;
    }
}
