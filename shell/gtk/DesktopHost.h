#pragma once
// What hosts one run of the desktop program: the requests of its process (a
// closing signal, a second start's hand-over) reach the runtime's window
// through it while a runtime is there. Made before the process and let go
// after it; everything but handOver runs on the GTK thread.
#include "platform/Instance.h"
#include "shell/gtk/UiQueue.h"

namespace desktop {

class DesktopRuntime;

// Ends a start that cannot complete, its reason said: the program's exit code.
struct DesktopStartEnded {
    int exitCode;
};

class DesktopHost {
public:
    DesktopHost() = default;
    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    // Set by the runtime for its life (null when it goes).
    void attach(DesktopRuntime* runtime) { runtime_ = runtime; }

    // Closes the window, as its close control does; false when there is no
    // runtime to ask.
    [[nodiscard]] bool requestClose();
    // From any thread: the hand-over reaches the runtime on the loop; it is
    // dropped when no runtime is there by then.
    void handOver(platform::InstanceMessage message);

private:
    DesktopRuntime* runtime_ = nullptr;
    UiQueue ui_;
};

}  // namespace desktop
