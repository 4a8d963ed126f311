#include "service/core/web/HandlerPool.h"

#include <utility>

#include "service/core/log/Logging.h"

namespace web::detail {

HandlerPool::HandlerPool(unsigned maxThreads, std::chrono::milliseconds idleExit)
    : max_(maxThreads ? maxThreads : 1), idleExit_(idleExit) {}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::post(std::function<void()> task) {
    std::vector<std::thread> done;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        // A woken thread stays counted as idle until it takes its task, so
        // compare against the tasks waiting, not against one.
        if (tasks_.size() > idle_ && threads_.size() < max_) {
            threads_.emplace_back();
            auto self = std::prev(threads_.end());
            // The new thread reads its own entry only under the lock held here.
            *self = std::thread([this, self] { work(self); });
        } else {
            wake = true;
        }
        done.swap(finished_);
    }
    // Woken after the lock is free, the thread takes its task at once
    // instead of waiting for the lock again.
    if (wake) cv_.notify_one();
    for (auto& t : done) t.join();
}

void HandlerPool::work(Threads::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        bool woken = cv_.wait_for(lock, idleExit_, [&] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!woken) {
            finished_.push_back(std::move(*self));
            threads_.erase(self);
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            QLOG_ERROR << "Exception on a server handler thread: " << qlog::logCut(e.what());
        } catch (...) {
            QLOG_ERROR << "Unknown exception on a server handler thread";
        }
        task = nullptr;  // what it holds goes outside the lock
        lock.lock();
    }
}

void HandlerPool::stop() {
    std::deque<std::function<void()>> dropped;
    Threads running;
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
        running.swap(threads_);
        done.swap(finished_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : running)
        if (t.joinable()) t.join();
    for (auto& t : done) t.join();
}

}  // namespace web::detail
