/*
 * Runs periodic callbacks on a fixed set of jthreads that share one min-heap of tasks, guarded by
 * a mutex. One worker at a time is the leader: it sleeps until the earliest task is due, while the
 * others wait for the leadership. When the task is due, the leader gives up leadership and pops
 * the task. It runs the task outside the lock, then pushes it back with its next time.
 */
#include "service/core/util/TaskScheduler.h"

#include <algorithm>
#include <exception>

#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

namespace {
struct Later {
    template <typename T>
    bool operator()(const T& a, const T& b) const {
        // The std heap algorithms keep the greatest element at the front, so comparing with > puts
        // the earliest nextRun first, then the lowest order.
        return a.nextRun != b.nextRun ? a.nextRun > b.nextRun : a.order > b.order;
    }
};
}  // namespace

TaskScheduler::TaskScheduler(size_t workers) {
    // With no worker, no task would ever run.
    if (workers == 0) workers = 1;
    for (size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this](std::stop_token st) { workerLoop(st); });
}

TaskScheduler::~TaskScheduler() {
    for (auto& w : workers_) {
        w.request_stop();
        w.join();
    }
}

void TaskScheduler::schedule(int delaySeconds, int intervalSeconds, std::function<void()> callback) {
    schedule(std::chrono::seconds(delaySeconds), std::chrono::seconds(intervalSeconds), std::move(callback));
}

void TaskScheduler::schedule(Duration delay, Duration interval, std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pushLocked({std::move(callback), std::chrono::steady_clock::now() + delay, interval, 0});
        // Dropping the leader makes a sleeping leader's wait predicate true, so it reads the heap
        // front again, which may now be this task.
        leader_.reset();
    }
    // Wakes a sleeping leader too, so an earlier task is timed anew.
    wake_.notify_all();
}

void TaskScheduler::pushLocked(ScheduledTask task) {
    task.order = nextOrder_++;
    tasks_.push_back(std::move(task));
    std::push_heap(tasks_.begin(), tasks_.end(), Later{});
}

TaskScheduler::ScheduledTask TaskScheduler::popLocked() {
    std::pop_heap(tasks_.begin(), tasks_.end(), Later{});
    ScheduledTask t = std::move(tasks_.back());
    tasks_.pop_back();
    return t;
}

void TaskScheduler::workerLoop(std::stop_token stop) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop.stop_requested()) {
        // Waits until there is work and no other thread leads. The stop_token overload also
        // returns on a stop request.
        wake_.wait(lock, stop, [&] { return !tasks_.empty() && (!leader_ || *leader_ == self); });
        if (stop.stop_requested()) return;
        if (!leader_) leader_ = self;
        auto due = tasks_.front().nextRun;
        if (due <= std::chrono::steady_clock::now()) {
            leader_.reset();
            ScheduledTask task = popLocked();
            lock.unlock();
            // Lets another worker take the leadership while this one runs the callback.
            wake_.notify_one();
            runTask(task);
            lock.lock();
            pushLocked(std::move(task));
            // The task put back may be due before the time a current leader sleeps for. Resetting
            // the leadership makes the heap front be timed again.
            leader_.reset();
            wake_.notify_one();
            continue;
        }
        // Sleep as the leader until the task is due; a stop request or a newly
        // scheduled task ends the wait early, so destruction never waits out a
        // long interval.
        wake_.wait_until(lock, stop, due, [&] { return !leader_ || *leader_ != self; });
    }
}

void TaskScheduler::runTask(ScheduledTask& task) {
    try {
        task.callback();
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[Task] scheduled thread task run error. {}", e.what());
    }
    // Set after the run, whether or not it threw. With an interval of 10 s, a run from t=0 to t=3
    // s is next due at t=13 s.
    task.nextRun = std::chrono::steady_clock::now() + task.interval;
}
