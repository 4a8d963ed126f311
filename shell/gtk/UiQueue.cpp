/*
 * Each task goes to the GLib main loop as a one-shot idle source that carries the queue's shared
 * flag; cancel clears that flag, so tasks already queued are then freed unrun.
 */
#include "shell/gtk/UiQueue.h"

#include <glib.h>

namespace desktop {

namespace {

struct Queued {
    std::shared_ptr<std::atomic<bool>> open;
    std::function<void()> task;
};

}  // namespace

UiQueue::UiQueue() : open_(std::make_shared<std::atomic<bool>>(true)) {}

UiQueue::~UiQueue() { cancel(); }

void UiQueue::post(std::function<void()> task) const {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* queued = static_cast<Queued*>(data);
            if (queued->open->load()) queued->task();
            // The source runs once, and its destroy notify then deletes the wrapper whether or not
            // the task ran.
            return G_SOURCE_REMOVE;
        },
        new Queued{open_, std::move(task)}, [](gpointer data) { delete static_cast<Queued*>(data); });
}

void UiQueue::cancel() { open_->store(false); }

}  // namespace desktop
