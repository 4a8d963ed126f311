// What a log statement costs its caller, and how that holds up when threads
// log at once. N threads (1, 4, 16) write INFO lines of a request's size
// through QLOG_INFO into a file, in one run, three ways side by side:
//   buffered: CrowFileLogger (a short lock to append; a writer thread writes);
//   locked:   the logger as it was before: one lock per line held while the
//             line is formatted, written and flushed;
//   fwrite:   the plain peer: the same line through one stdio stream, no flush
//             (the C library's lock per call, writes when its buffer fills).
// lines_per_s counts the calls' wall time; drained_per_s also the time until
// every line is in the file. p50/p99/max: the time of single calls (every 16th).
//
// Run:  cmake --build build --target log_bench && ./build/bench/log_bench [lines [folder [logger [threads]]]]
//       (400000 lines per case by default, split over the threads; the folder
//       defaults to a private temporary one: name one on a disk to see a disk;
//       a logger's name runs that one alone, e.g. under a profiler)
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/core/log/CrowFileLogger.h"
#include "service/core/log/Logging.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The former write path, kept here as the baseline.
class LockedFileLogger : public qlog::ILogHandler {
public:
    explicit LockedFileLogger(const fs::path& file) : file_(file, std::ios::app | std::ios::binary) {}
    void log(const std::string& message, qlog::LogLevel level) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string line = CrowFileLogger::formatLine(std::chrono::system_clock::now(), level,
                                                      static_cast<uint64_t>(syscall(SYS_gettid)), message);
        file_.write(line.data(), static_cast<std::streamsize>(line.size()));
        file_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream file_;
};

class FwriteLogger : public qlog::ILogHandler {
public:
    explicit FwriteLogger(const fs::path& file) : file_(std::fopen(file.c_str(), "ab")) {}
    ~FwriteLogger() override {
        if (file_) std::fclose(file_);
    }
    void log(const std::string& message, qlog::LogLevel level) override {
        std::string line = CrowFileLogger::formatLine(std::chrono::system_clock::now(), level,
                                                      CrowFileLogger::currentThreadId(), message);
        std::fwrite(line.data(), 1, line.size(), file_);
    }
    void drain() { std::fflush(file_); }

private:
    std::FILE* file_;
};

struct Result {
    double linesPerS = 0;
    double drainedPerS = 0;
    double p50ns = 0, p99ns = 0, maxUs = 0;
};

Result run(int threads, long lines, qlog::ILogHandler& handler, const std::function<void()>& drain) {
    qlog::logger::setHandler(&handler);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    const long perThread = lines / threads;
    std::vector<std::vector<long long>> samples(threads);
    std::vector<std::thread> pool;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto& mine = samples[t];
            mine.reserve(static_cast<size_t>(perThread / 16 + 1));
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < perThread; ++i) {
                if (i % 16 == 0) {
                    auto a = Clock::now();
                    QLOG_INFO << "[HTTP] GET /api/v1/vpn/getConnectionStatus from 127.0.0.1:" << 40000 + t
                              << " answered 200 in 0.08 ms, request " << i;
                    mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
                } else {
                    QLOG_INFO << "[HTTP] GET /api/v1/vpn/getConnectionStatus from 127.0.0.1:" << 40000 + t
                              << " answered 200 in 0.08 ms, request " << i;
                }
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    for (auto& th : pool) th.join();
    auto called = Clock::now();
    drain();
    auto drained = Clock::now();
    qlog::logger::setHandler(nullptr);

    std::vector<long long> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : double(all[std::min(all.size() - 1, size_t(p * all.size()))]); };
    Result r;
    const double total = double(perThread) * threads;
    r.linesPerS = total / std::chrono::duration<double>(called - start).count();
    r.drainedPerS = total / std::chrono::duration<double>(drained - start).count();
    r.p50ns = pct(0.50);
    r.p99ns = pct(0.99);
    r.maxUs = all.empty() ? 0.0 : all.back() / 1000.0;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 400000;
    TempDir tmp;
    const fs::path root = argc > 2 && argv[2][0] ? fs::path(argv[2]) : tmp.path();
    if (lines <= 0 || !fs::is_directory(root)) {
        std::fprintf(stderr, "usage: log_bench [lines [folder [logger [threads]]]]\n");
        return 2;
    }
    const int rounds = 3;
    std::vector<int> threadCounts;
    for (int threads : {1, 4, 16})
        if (argc <= 4 || threads == std::atoi(argv[4])) threadCounts.push_back(threads);
    std::vector<std::string> names;
    for (const char* name : {"buffered", "locked", "fwrite"})
        if (argc <= 3 || std::string(name) == argv[3]) names.push_back(name);

    // Every case once per round, in turn, so that the machine's load drifts
    // over all of them alike; the medians are printed.
    std::map<std::pair<int, std::string>, std::vector<Result>> results;
    int caseNo = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int threads : threadCounts) {
            for (const std::string& name : names) {
                const fs::path folder = root / ("log_bench_" + std::to_string(caseNo++));
                fs::create_directories(folder);
                Result r;
                if (name == "buffered") {
                    CrowFileLogger::Options o;
                    o.basePath = folder / "tools";
                    auto logger = std::make_unique<CrowFileLogger>(o);
                    r = run(threads, lines, *logger, [&] { logger.reset(); });
                } else if (name == "locked") {
                    auto logger = std::make_unique<LockedFileLogger>(folder / "tools.log");
                    r = run(threads, lines, *logger, [&] { logger.reset(); });
                } else {
                    FwriteLogger logger(folder / "tools.log");
                    r = run(threads, lines, logger, [&] { logger.drain(); });
                }
                results[{threads, name}].push_back(r);
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
        }
    }
    auto med = [&](int threads, const std::string& name, double Result::*field) {
        std::vector<double> v;
        for (const auto& r : results[{threads, name}]) v.push_back(r.*field);
        return median(v);
    };
    std::printf("medians of %d rounds, %ld lines per case\n", rounds, lines);
    std::printf("%-8s %-9s %14s %14s %9s %9s %9s\n", "threads", "logger", "lines_per_s", "drained_per_s", "p50_ns",
                "p99_ns", "max_us");
    for (int threads : threadCounts)
        for (const std::string& name : names)
            std::printf("%-8d %-9s %14.0f %14.0f %9.0f %9.0f %9.1f\n", threads, name.c_str(),
                        med(threads, name, &Result::linesPerS), med(threads, name, &Result::drainedPerS),
                        med(threads, name, &Result::p50ns), med(threads, name, &Result::p99ns),
                        med(threads, name, &Result::maxUs));
    if (names.size() < 3) return 0;
    std::printf("\nratio of the medians (lines_per_s; drained_per_s in brackets)\n");
    for (int threads : threadCounts) {
        auto ratio = [&](const char* a, const char* b, double Result::*field) {
            return med(threads, a, field) / med(threads, b, field);
        };
        std::printf("  %2d threads: buffered/locked %.2f (%.2f)   buffered/fwrite %.2f (%.2f)\n", threads,
                    ratio("buffered", "locked", &Result::linesPerS), ratio("buffered", "locked", &Result::drainedPerS),
                    ratio("buffered", "fwrite", &Result::linesPerS), ratio("buffered", "fwrite", &Result::drainedPerS));
    }
    return 0;
}
