#pragma once
// Runs tasks on the GTK main loop, from any thread. Each owner of the desktop
// program that hands work to the loop has its own queue: once the queue is
// cancelled (at the latest when it goes), a task still waiting is dropped
// unrun, since what it would act on is gone.
#include <atomic>
#include <functional>
#include <memory>

namespace desktop {

class UiQueue {
public:
    UiQueue();
    // cancel().
    ~UiQueue();
    UiQueue(const UiQueue&) = delete;
    UiQueue& operator=(const UiQueue&) = delete;

    // Queues `task` for the loop; never runs it inside the call.
    void post(std::function<void()> task) const;
    // On the loop's thread: no queued or later task runs.
    void cancel();

private:
    // Shared with the queued tasks, which outlive the queue until the loop drops them.
    std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace desktop
