/*
 * Fixed jthread workers take type-erased jobs from one deque guarded by a mutex and a condition
 * variable; shutdown stops and joins them, then empties the queue.
 */
#include "common/ThreadPool.h"

ThreadPool::ThreadPool(size_t workers) {
    // A request for zero workers still gets one, so enqueued tasks have a thread to run them.
    if (workers == 0) workers = 1;
    for (size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this](std::stop_token st) { workerLoop(st); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
    stop_.store(true);
    wake_.notify_all();
    for (auto& w : workers_) {
        w.request_stop();
        if (w.joinable()) w.join();
    }
    // Tasks never run: their futures report a broken promise.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

void ThreadPool::workerLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, stop, [this] { return !queue_.empty(); });
            // The stop-aware wait returns on a stop request even when work is queued; the worker
            // then exits without taking a job.
            if (stop.stop_requested() || queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();
        } catch (const std::exception&) {
            // The packaged task keeps the callable's own exception in its future.
        }
    }
}
