/*
 * Implements the GTK main window and three adapters around it. GtkMainWindow creates, limits and
 * places the top-level window and holds an extra reference, so it can tell whether GTK has already
 * destroyed it. GtkMainWindowView tracks the minimized state from window-state events and gives
 * the controller show, hide, raise and quit; it queues destruction on the UiQueue. GtkMainWebView
 * wraps the GtkWebView and keeps an atomic flag saying whether a web view exists, which
 * GtkLinkWindow reads from the link's threads. GtkLinkWindow sends its close through the UiQueue
 * as well.
 */
#include "shell/gtk/GtkMainWindow.h"

#include <gdk/gdkx.h>

#include "shell/gtk/GtkWebView.h"
#include "shell/gtk/UiQueue.h"

namespace desktop {

namespace {

// The primary monitor's work area (without the desktop's panels) in
// application pixels; empty when no monitor is known.
WindowGeometry primaryWorkArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to the first monitor when the display names no primary one. With no monitors at
    // all the work area stays empty.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    return {r.x, r.y, r.width, r.height};
}

double displayDpi() {
    GdkDisplay* display = gdk_display_get_default();
    // Off X11 there are no X resources to read, so the default of 96 is used.
    if (!GDK_IS_X11_DISPLAY(display)) return 96;
    const char* resources = XResourceManagerString(gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display)));
    return dpiFromResources(resources ? resources : "");
}

}  // namespace

GtkMainWindow::GtkMainWindow() : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    // Kept past the window's destruction, until this object goes.
    g_object_ref(window_);
    // Sets destroyed_ when GTK destroys the window, for instance after a close, so the destructor
    // does not destroy it a second time.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkMainWindow*>(self)->destroyed_ = true;
                     }),
                     this);
    gtk_window_set_title(window_, kWindowTitle);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_icon_name(window_, "network-vpn");
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // startGeometry turns the DPI and the work area into the first size and place. Since the size
    // is only a default, the user can still resize the window down to the minimum.
    const WindowGeometry geometry = startGeometry(displayDpi(), primaryWorkArea());
    gtk_window_set_default_size(window_, geometry.width, geometry.height);
    gtk_window_move(window_, geometry.x, geometry.y);
}

GtkMainWindow::~GtkMainWindow() {
    // The handler is removed first, so the destroy below does not write into this object while it
    // is going.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
    // Drops the reference taken in the constructor, so the window object is freed here at the
    // latest.
    g_object_unref(window_);
}

GtkMainWindowView::GtkMainWindowView(GtkWindow* window, const UiQueue& ui) : window_(window), ui_(ui) {
    g_signal_connect(window, "window-state-event", G_CALLBACK(onState), this);
}

GtkMainWindowView::~GtkMainWindowView() { g_signal_handlers_disconnect_by_data(window_, this); }

void GtkMainWindowView::bringToFront() {
    gtk_widget_show(GTK_WIDGET(window_));
    if (minimized_) gtk_window_deiconify(window_);
    // Turning keep-above on and off again pushes the window above the others; present then asks
    // for focus.
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_set_keep_above(window_, FALSE);
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void GtkMainWindowView::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void GtkMainWindowView::postDestroy() {
    GtkWindow* window = window_;
    // Destruction happens on a later turn of the loop, not inside the caller. Only the window
    // pointer is captured, not this.
    ui_.post([window] { gtk_widget_destroy(GTK_WIDGET(window)); });
}

void GtkMainWindowView::quit() { gtk_main_quit(); }

gboolean GtkMainWindowView::onState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // Every state change rewrites the flag, so a restore clears it. Returning FALSE lets other
    // handlers see the event too.
    static_cast<GtkMainWindowView*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

GtkMainWebView::GtkMainWebView(GtkWindow* window, WebView2Manager::GtkWebView& view,
                               std::filesystem::path programFolder, std::function<void(int)> post)
    : window_(window), view_(view), programFolder_(std::move(programFolder)), post_(std::move(post)) {}

bool GtkMainWebView::exists() { return view_.webView() != nullptr; }

void GtkMainWebView::navigate(const std::string& address) { view_.navigate(address); }

void GtkMainWebView::reload() { view_.reload(); }

void GtkMainWebView::teardown() {
    view_.teardownWebView();
    // Cleared so that the link's threads stop seeing a web view.
    present_ = false;
}

int GtkMainWebView::initialize(const std::string& shareLink) {
    WebView2Manager::Setup setup;
    setup.programFolder = programFolder_;
    const int result = view_.Initialize(window_, *this, shareLink, setup);
    // Taken from whether Initialize left a web view, not from its return code; the window is shown
    // only in that case.
    present_ = view_.webView() != nullptr;
    if (present_) gtk_widget_show_all(GTK_WIDGET(window_));
    return result;
}

GtkLinkWindow::GtkLinkWindow(GtkWindow* window, const GtkMainWebView& webView, const UiQueue& ui,
                             std::function<void(int)> post)
    : window_(window), webView_(webView), ui_(ui), post_(std::move(post)) {}

void GtkLinkWindow::close() {
    GtkWindow* window = window_;
    // Called from a link thread: the close runs on the GTK loop, and only the window pointer is
    // captured.
    ui_.post([window] { gtk_window_close(window); });
}

}  // namespace desktop
