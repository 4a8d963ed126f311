#pragma once
// The connection manager's own serial executor. Tunnel changes (connects,
// disconnects, deletes, outbound-mode changes and the monitor's
// reconnections) run here one at a time, in the order they were asked for, on
// one thread of the queue's own: whoever asks for a change returns at once and
// learns the outcome through the change's callbacks, so no caller's thread
// waits while another change runs. At most `limit` changes wait; more are
// refused.
//
// A place may be reserved before a change is made ready (work that must not
// be done for a change the queue would refuse): a change posted with it is
// refused only when the queue has stopped.
//
// A change that has started always runs to its end. One whose caller has gone
// before it starts (callerGone says so) is dropped instead, when the change
// allows it; so is every waiting change when the queue stops.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class TunnelChangeQueue {
public:
    enum class DropReason { CallerGone, Stopping };

    struct Change {
        std::string name;  // for the log: "connect v1"
        std::function<void()> run;
        // Instead of run, when the change is dropped; may be empty.
        std::function<void(DropReason)> drop;
        // Asked when the change is about to start; empty: the change always runs.
        std::function<bool()> callerGone;
    };

    // One of the `limit` places, held until a change is posted with it or it
    // goes unused (given back by its destructor).
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
        Place& operator=(Place&& other) noexcept;
        ~Place() { release(); }
        explicit operator bool() const { return queue_ != nullptr; }

    private:
        friend class TunnelChangeQueue;
        explicit Place(TunnelChangeQueue* queue) : queue_(queue) {}
        void release();
        TunnelChangeQueue* queue_ = nullptr;
    };

    explicit TunnelChangeQueue(std::size_t limit = 64);
    ~TunnelChangeQueue();  // stop()
    TunnelChangeQueue(const TunnelChangeQueue&) = delete;
    TunnelChangeQueue& operator=(const TunnelChangeQueue&) = delete;

    // Queues the change; false (nothing run, nothing dropped) when `limit`
    // changes wait already or the queue has stopped. `ahead` gets the number
    // of changes before it (the running one included).
    [[nodiscard]] bool post(Change change, std::size_t* ahead = nullptr);
    // An empty place when `limit` changes wait or are reserved already, or
    // the queue has stopped.
    Place reserve();
    // Queues the change in the reserved place; false (nothing run, nothing
    // dropped) only when the queue has stopped. The place is used up either way.
    [[nodiscard]] bool post(Place place, Change change, std::size_t* ahead = nullptr);
    // Drops the waiting changes (DropReason::Stopping), waits for the running
    // one and refuses later posts. Never from a change.
    void stop();
    // True on the queue's thread, that is inside a change.
    bool onQueueThread() const;
    // Changes waiting or running.
    std::size_t size() const;

private:
    void work();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Change> waiting_;
    std::size_t reserved_ = 0;  // places held for changes not posted yet
    bool running_ = false;
    bool stopping_ = false;
    std::atomic<std::thread::id> threadId_{};  // the queue's thread, set once it runs
    std::thread thread_;  // last: started once the rest exists
};
