/*
 * Tests ThreadPool. enqueue returns a future carrying the task's result or exception. Tasks run in
 * arrival order on one worker and side by side on several. Stopping, by shutdown or the
 * destructor, lets the running task finish, breaks the promise of each queued task and makes later
 * enqueue calls throw.
 */
#include <atomic>
#include <chrono>
#include <latch>

#include <gtest/gtest.h>

#include "common/ThreadPool.h"

using namespace std::chrono_literals;

TEST(ThreadPool, RunsTasksAndCarriesResultsAndExceptions) {
    ThreadPool pool(0);  // 0 means one worker
    auto a = pool.enqueue([](int x, int y) { return x + y; }, 2, 3);
    // The thrown exception lands in b's future and is not raised on the calling thread.
    auto b = pool.enqueue([] { throw std::runtime_error("boom"); });
    auto c = pool.enqueue([] { return std::string("after"); });
    EXPECT_EQ(a.get(), 5);
    EXPECT_THROW(b.get(), std::runtime_error);
    EXPECT_EQ(c.get(), "after");  // the worker survived the exception
}

TEST(ThreadPool, OneWorkerRunsInArrivalOrder) {
    ThreadPool pool(1);
    std::vector<int> order;
    std::vector<std::future<void>> fs;
    for (int i = 0; i < 50; ++i) fs.push_back(pool.enqueue([&order, i] { order.push_back(i); }));
    for (auto& f : fs) f.get();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, WorkersRunAtOnce) {
    ThreadPool pool(4);
    // The latch opens only when all four tasks wait at once, so with fewer than four running
    // together the futures would time out after 10s.
    std::latch all(4);
    std::vector<std::future<void>> fs;
    for (int i = 0; i < 4; ++i) fs.push_back(pool.enqueue([&all] { all.arrive_and_wait(); }));
    for (auto& f : fs) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

TEST(ThreadPool, QueuedTaskOfDestroyedPoolIsBrokenPromiseAndEnqueueThrows) {
    std::future<void> queued;
    std::atomic<bool> release{false};
    std::atomic<ThreadPool*> seen{nullptr};
    std::thread late;
    {
        ThreadPool pool(1);
        // This task holds the single worker until release, so the next task stays queued while the
        // pool is destroyed.
        auto running = pool.enqueue([&] {
            while (!release) std::this_thread::sleep_for(1ms);
        });
        queued = pool.enqueue([] {});
        // Enqueue from another thread while the destructor runs.
        late = std::thread([&] {
            while (!seen) std::this_thread::sleep_for(1ms);
            // Until the destructor has marked the pool stopped an enqueue still
            // succeeds (its task then breaks its promise); after that it throws.
            bool threw = false;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (!threw && std::chrono::steady_clock::now() < until) {
                try {
                    // Enqueue is retried until it throws, because this thread cannot tell when the
                    // destructor sets the stopped flag.
                    seen.load()->enqueue([] {});
                    std::this_thread::sleep_for(1ms);
                } catch (const std::runtime_error& e) {
                    threw = true;
                    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
                }
            }
            EXPECT_TRUE(threw) << "enqueue during destruction must throw";
            // The running task is released only after the throw, so the destructor is still
            // waiting on the worker and the pool object stays alive through every enqueue above.
            release = true;
        });
        // Publishing the pointer is the last step. The scope ends right after and the destructor
        // starts.
        seen = &pool;
    }
    late.join();
    try {
        queued.get();
        FAIL();
    } catch (const std::future_error& e) {
        // The queued task never ran, so its future reports broken_promise.
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadPool, ShutdownLetsTheRunningTaskFinishDropsQueuedOnesAndMayRepeat) {
    ThreadPool pool(1);
    std::atomic<bool> started{false}, release{false}, finished{false};
    auto running = pool.enqueue([&] {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    auto queued = pool.enqueue([] {});
    while (!started) std::this_thread::sleep_for(1ms);
    // Release the running task only once shutdown has marked the pool stopped.
    std::thread releaser([&] {
        for (;;) {
            try {
                // Each successful enqueue adds another queued task, which shutdown then drops.
                pool.enqueue([] {});
            } catch (const std::runtime_error&) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // Set only after enqueue throws, so shutdown has already marked the pool stopped while the
        // running task was still busy.
        release = true;
    });
    pool.shutdown();
    releaser.join();
    EXPECT_TRUE(finished);
    EXPECT_NO_THROW(running.get());
    try {
        queued.get();
        ADD_FAILURE() << "a queued task ran after shutdown";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    EXPECT_THROW(pool.enqueue([] {}), std::runtime_error);
    pool.shutdown();  // again, then the destructor: no double join
}
