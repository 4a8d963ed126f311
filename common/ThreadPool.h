#pragma once
// FIFO pool of worker threads; enqueue hands back a future per task.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

class ThreadPool {
public:
    explicit ThreadPool(size_t workers);
    ~ThreadPool();
    // Lets running tasks finish, drops queued ones (their futures report a
    // broken promise) and joins the workers; later enqueues throw. Idempotent;
    // never call it from one of this pool's own tasks.
    void shutdown();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    template <typename F, typename... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
        using R = std::invoke_result_t<F, Args...>;
        if (stop_.load()) throw std::runtime_error("enqueue on stopped ThreadPool");
        auto task = std::make_shared<std::packaged_task<R()>>(
            [f = std::forward<F>(f), ... a = std::forward<Args>(args)]() mutable { return std::invoke(f, a...); });
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.emplace_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result;
    }

private:
    void workerLoop(std::stop_token stop);

    std::vector<std::jthread> workers_;
    std::deque<std::function<void()>> queue_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::atomic<bool> stop_{false};
};
