#include "shell/gtk/GtkWindowActions.h"

namespace desktop {

namespace {

// Lets go of any pointer grab (the web view holds one while a button is down),
// so that the window manager can take the pointer; the pointer's place on the
// screen, where the move or resize begins.
bool releasePointer(GtkWindow* window, int& x, int& y) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    if (!seat) return false;
    gdk_seat_ungrab(seat);
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    if (!pointer) return false;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return true;
}

}  // namespace

GtkWindowActions::GtkWindowActions(GtkWindow* window) : window_(GTK_WINDOW(g_object_ref(window))) {}

GtkWindowActions::~GtkWindowActions() { g_object_unref(window_); }

void GtkWindowActions::minimize() { gtk_window_iconify(window_); }

std::optional<bool> GtkWindowActions::isMaximized() {
    if (!gtk_widget_get_realized(GTK_WIDGET(window_))) return std::nullopt;
    return gtk_window_is_maximized(window_) != FALSE;
}

void GtkWindowActions::maximize() { gtk_window_maximize(window_); }

void GtkWindowActions::restore() { gtk_window_unmaximize(window_); }

void GtkWindowActions::close() {
    // Posted: the window may go away, and the page's call must return first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer w) -> gboolean {
            gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window_), g_object_unref);
}

void GtkWindowActions::startMove() {
    int x = 0, y = 0;
    if (!releasePointer(window_, x, y)) return;
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

GdkWindowEdge GtkWindowActions::gdkEdge(int edge) {
    switch (edge) {
    case EdgeLeft: return GDK_WINDOW_EDGE_WEST;
    case EdgeRight: return GDK_WINDOW_EDGE_EAST;
    case EdgeTop: return GDK_WINDOW_EDGE_NORTH;
    case EdgeTopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
    case EdgeTopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
    case EdgeBottom: return GDK_WINDOW_EDGE_SOUTH;
    case EdgeBottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
    default: return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
}

void GtkWindowActions::startResize(int edge) {
    if (edge < EdgeLeft || edge > EdgeBottomRight) return;
    int x = 0, y = 0;
    if (!releasePointer(window_, x, y)) return;
    gtk_window_begin_resize_drag(window_, gdkEdge(edge), 1, x, y, gtk_get_current_event_time());
}

}  // namespace desktop
