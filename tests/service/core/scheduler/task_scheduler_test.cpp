/*
 * Checks TaskScheduler's timing from the test thread while the runs happen on the scheduler's own
 * thread. The first run comes after the delay, and later runs are spaced by the interval counted
 * from the end of each run. A task never overlaps itself, and a throwing task is logged and stays
 * scheduled. A task due at once is not held back by one scheduled before it. Results pass between
 * the threads through atomics or a mutex.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "service/core/util/TaskScheduler.h"
#include "service/core/log/Logging.h"
#include "test_support/WaitUntil.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// Polls the predicate every 1 ms up to the limit, so a scheduler that never runs fails the
// assertion instead of hanging the test.
template <typename P>
bool waitFor(P pred, std::chrono::milliseconds limit = 5s) {
    return waitUntil(pred, limit, 1ms);
}
// The mutex guards lines, which runs append to from the scheduler's thread while the test reads.
struct Capture : qlog::ILogHandler {
    std::mutex m;
    std::vector<std::string> lines;
    void log(const std::string& s, qlog::LogLevel) override {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return lines.size();
    }
};
}  // namespace

TEST(TaskScheduler, DelayThenIntervalFromEndOfRun) {
    TaskScheduler s(0);
    std::mutex m;
    std::vector<Clock::time_point> starts;
    auto t0 = Clock::now();
    s.schedule(std::chrono::milliseconds(100), std::chrono::milliseconds(50), [&] {
        std::lock_guard<std::mutex> l(m);
        starts.push_back(Clock::now());
        std::this_thread::sleep_for(20ms);
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(m);
        return starts.size() >= 3;
    }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_GE(starts[0] - t0, 100ms);
    // Each gap is at least the run's 20 ms plus the 50 ms interval.
    EXPECT_GE(starts[1] - starts[0], 70ms);
    EXPECT_GE(starts[2] - starts[1], 70ms);
}

TEST(TaskScheduler, LongRunNeverOverlapsItself) {
    TaskScheduler s(3);
    std::atomic<int> running{0}, maxRunning{0}, runs{0};
    // Each run lasts 10 ms and the interval is 1 ms, so any overlap would push running, and so
    // maxRunning, to 2.
    s.schedule(0ms, 1ms, [&] {
        int now = ++running;
        maxRunning = std::max(maxRunning.load(), now);
        std::this_thread::sleep_for(10ms);
        --running;
        ++runs;
    });
    ASSERT_TRUE(waitFor([&] { return runs >= 5; }));
    EXPECT_EQ(maxRunning, 1);
}

TEST(TaskScheduler, ThrowingTaskIsLoggedAndStaysScheduled) {
    Capture cap;
    qlog::logger::setHandler(&cap);
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    {
        TaskScheduler s(1);
        std::atomic<int> runs{0};
        s.schedule(0ms, 5ms, [&] {
            ++runs;
            throw std::runtime_error("sweep failed");
        });
        ASSERT_TRUE(waitFor([&] { return runs >= 3; }));
    }
    qlog::logger::setHandler(nullptr);
    // The inner scope has destroyed the scheduler and the handler is detached, so lines is read
    // here without the lock.
    ASSERT_GE(cap.lines.size(), 3u);
    EXPECT_EQ(cap.lines[0], "[Task] scheduled thread task run error. sweep failed");
}

TEST(TaskScheduler, EarlierTaskScheduledLaterIsTimedAnewAndDestructionIsPrompt) {
    auto t0 = Clock::now();
    {
        TaskScheduler s(1);
        std::atomic<bool> ran{false};
        s.schedule(60, 60, [] {});  // the leader sleeps towards this one
        std::this_thread::sleep_for(20ms);
        s.schedule(0ms, 60s, [&] { ran = true; });
        EXPECT_TRUE(waitFor([&] { return ran.load(); }, 5s));
    }
    // The scope ends with a 60 s interval still pending, so finishing in under 10 s shows that
    // destruction does not wait it out.
    EXPECT_LT(Clock::now() - t0, 10s);
}
