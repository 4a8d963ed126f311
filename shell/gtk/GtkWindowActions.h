#pragma once
// WindowControl's effects on a GTK window: iconify, maximise toggle, close
// (through delete-event, as the window manager's close button), and moves and
// resizes handed to the window manager with the pointer.
#include <gtk/gtk.h>

#include "shell/WindowControl.h"

namespace desktop {

class GtkWindowActions : public WindowActions {
public:
    // Holds a reference to `window` for its own life.
    explicit GtkWindowActions(GtkWindow* window);
    ~GtkWindowActions() override;
    GtkWindowActions(const GtkWindowActions&) = delete;
    GtkWindowActions& operator=(const GtkWindowActions&) = delete;

    void minimize() override;
    std::optional<bool> isMaximized() override;
    void maximize() override;
    void restore() override;
    void close() override;
    void startMove() override;
    void startResize(int edge) override;

    // The GDK edge of a sizing edge 1..8 (see ResizeEdge).
    static GdkWindowEdge gdkEdge(int edge);

private:
    GtkWindow* window_;
};

}  // namespace desktop
