#pragma once
// Periodic tasks on the scheduler's own workers: first run after a delay, then
// every interval measured from the end of the previous run.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

class TaskScheduler {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit TaskScheduler(size_t workers);
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Delay and interval in whole seconds, as the service uses them.
    void schedule(int delaySeconds, int intervalSeconds, std::function<void()> callback);
    // Same with any durations (tests use short ones).
    void schedule(Duration delay, Duration interval, std::function<void()> callback);

private:
    struct ScheduledTask {
        std::function<void()> callback;
        std::chrono::steady_clock::time_point nextRun;
        Duration interval;
        uint64_t order;  // keeps equal times in arrival order
    };
    void workerLoop(std::stop_token stop);
    void runTask(ScheduledTask& task);
    void pushLocked(ScheduledTask task);
    ScheduledTask popLocked();

    std::optional<std::thread::id> leader_;
    std::vector<std::jthread> workers_;
    std::vector<ScheduledTask> tasks_;  // min-heap on (nextRun, order)
    uint64_t nextOrder_ = 0;
    std::mutex mutex_;
    std::condition_variable_any wake_;
};
