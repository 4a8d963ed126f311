#pragma once
// Threads for route handlers, which may block (a cloud call, a database), so
// that the I/O threads go on serving other connections meanwhile. Threads are
// started when a task finds none idle, up to a maximum, and leave after they
// have been idle for a while; a quiet server keeps none.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace web::detail {

class HandlerPool {
public:
    HandlerPool(unsigned maxThreads, std::chrono::milliseconds idleExit);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs the task on a pool thread; ignored after stop(). With every thread
    // busy and the maximum reached, the task waits for the first free one.
    void post(std::function<void()> task);
    // Drops the tasks not started, then waits for the running ones to end.
    void stop();

private:
    using Threads = std::list<std::thread>;
    void work(Threads::iterator self);

    const unsigned max_;
    const std::chrono::milliseconds idleExit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    Threads threads_;                  // running or waiting
    std::vector<std::thread> finished_;  // left after idling; joined later
    std::size_t idle_ = 0;             // threads waiting for a task
    bool stopping_ = false;
};

}  // namespace web::detail
