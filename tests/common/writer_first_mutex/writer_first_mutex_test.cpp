#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/WriterFirstMutex.h"

namespace {

// Polls until `ok` holds, for at most a few seconds.
template <class F>
bool eventually(F ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(WriterFirstMutex, ReadersShareAndAWriterWaitsForThem) {
    WriterFirstMutex m;
    std::shared_lock<WriterFirstMutex> first(m);
    std::thread other([&] {
        // Another reader gets in beside the first one; a writer does not.
        EXPECT_TRUE(m.try_lock_shared());
        m.unlock_shared();
        EXPECT_FALSE(m.try_lock());
    });
    other.join();
    first.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Reads that keep overlapping cannot keep a change out: once a writer waits,
// a new reader that only tries is turned away, and the writer gets the lock
// when the reads under way end.
TEST(WriterFirstMutex, AWaitingWriterGoesBeforeNewReaders) {
    WriterFirstMutex m;
    m.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::lock_guard<WriterFirstMutex> lock(m);
        written = true;
    });
    // The writer is waiting once a reader from another thread is turned away.
    ASSERT_TRUE(eventually([&] {
        bool turnedAway = false;
        std::thread probe([&] {
            turnedAway = !m.try_lock_shared();
            if (!turnedAway) m.unlock_shared();
        });
        probe.join();
        return turnedAway;
    }));
    EXPECT_FALSE(written);
    m.unlock_shared();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
}

}  // namespace
