/*
 * Relays process requests to the attached runtime: a close runs immediately, while a hand-over is
 * queued and checks for a runtime when it runs.
 */
#include "shell/gtk/DesktopHost.h"

#include "shell/gtk/DesktopRuntime.h"

namespace desktop {

bool DesktopHost::requestClose() {
    if (!runtime_) return false;
    runtime_->closeWindow();
    return true;
}

void DesktopHost::handOver(platform::InstanceMessage message) {
    ui_.post([this, message = std::move(message)] {
        if (runtime_) runtime_->handOver(message);
    });
}

}  // namespace desktop
