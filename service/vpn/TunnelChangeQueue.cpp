/*
 * Runs posted tunnel changes one at a time on a single worker thread, which the constructor
 * starts. post appends a change to waiting_ under mutex_ and wakes the worker. reserve counts a
 * held place in reserved_, so a later post with that place fails only once the queue is stopping.
 * work takes the front change, marks it running and runs or drops it with the lock released. stop
 * swaps out the waiting changes, calls their drop callbacks with Stopping, then joins the worker.
 */
#include "service/vpn/TunnelChangeQueue.h"

#include <exception>
#include <utility>

#include "common/SafeFormat.h"
#include "service/core/log/Logging.h"

// A limit of zero becomes 1, so at least one change can always wait; the thread is started in the
// body, after every member it reads exists.
TunnelChangeQueue::TunnelChangeQueue(std::size_t limit) : limit_(limit ? limit : 1) {
    thread_ = std::thread([this] { work(); });
}

TunnelChangeQueue::~TunnelChangeQueue() { stop(); }

bool TunnelChangeQueue::post(Change change, std::size_t* ahead) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Waiting and reserved changes share the limit, but the running one does not: with limit
        // 2, one waiting plus one reserved change make this post fail.
        if (stopping_ || waiting_.size() + reserved_ >= limit_) return false;
        if (ahead) *ahead = waiting_.size() + (running_ ? 1 : 0);
        waiting_.push_back(std::move(change));
    }
    wake_.notify_one();
    return true;
}

TunnelChangeQueue::Place TunnelChangeQueue::reserve() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || waiting_.size() + reserved_ >= limit_) return Place();
    ++reserved_;
    return Place(this);
}

bool TunnelChangeQueue::post(Place place, Change change, std::size_t* ahead) {
    // An empty place, or one from another queue, falls back to a plain post under the limit; that
    // place is given back by its destructor when this call returns.
    if (place.queue_ != this) return post(std::move(change), ahead);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing queue_ before the decrement keeps the place's destructor from giving the place
        // back a second time; no limit check is needed because the place was already counted.
        place.queue_ = nullptr;
        --reserved_;
        if (stopping_) return false;
        if (ahead) *ahead = waiting_.size() + (running_ ? 1 : 0);
        waiting_.push_back(std::move(change));
    }
    wake_.notify_one();
    return true;
}

TunnelChangeQueue::Place& TunnelChangeQueue::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
    }
    return *this;
}

// Takes the owning queue's mutex, so the queue must still exist when an unused place is destroyed
// or reassigned.
void TunnelChangeQueue::Place::release() {
    if (!queue_) return;
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    --queue_->reserved_;
    queue_ = nullptr;
}

void TunnelChangeQueue::stop() {
    std::deque<Change> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    // Drop callbacks run after the lock is released, so one may call post or size without
    // deadlocking; any post it makes is refused because stopping_ is already set.
    for (auto& change : dropped) {
        if (!change.drop) continue;
        try {
            change.drop(DropReason::Stopping);
        } catch (const std::exception& e) {
            QLOG_ERROR << safeFormat("[VPN] Exception dropping the tunnel change {}: {}", change.name,
                                     qlog::logCut(e.what()));
        }
    }
    // The join is skipped on the queue's own thread, where it would wait for itself.
    if (thread_.joinable() && !onQueueThread()) thread_.join();
}

bool TunnelChangeQueue::onQueueThread() const { return std::this_thread::get_id() == threadId_.load(); }

std::size_t TunnelChangeQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size() + (running_ ? 1 : 0);
}

void TunnelChangeQueue::work() {
    // Until this store, onQueueThread answers false on every thread.
    threadId_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        // Stopping wins even with changes waiting, though stop has already swapped them out before
        // waking this thread.
        if (stopping_) return;
        Change change = std::move(waiting_.front());
        waiting_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            // A change with no drop callback runs even when its caller has gone.
            if (change.callerGone && change.callerGone()) {
                if (change.drop) {
                    QLOG_INFO << safeFormat("[VPN] Tunnel change dropped, its caller has gone: {}", change.name);
                    change.drop(DropReason::CallerGone);
                } else {
                    change.run();
                }
            } else {
                change.run();
            }
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[VPN] Exception in the tunnel change {}: {}", change.name,
                                        qlog::logCut(e.what()));
        } catch (...) {
            QLOG_CRITICAL << safeFormat("[VPN] Unknown exception in the tunnel change {}", change.name);
        }
        change = Change{};  // what it holds (a caller's answer) goes outside the lock
        lock.lock();
        // running_ is cleared only after the change's callbacks are destroyed, so size still
        // counts the change until then.
        running_ = false;
    }
}
