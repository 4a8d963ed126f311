#pragma once
// Shared by the setup programs' gui tests: the gui fixture (a private X server
// per test process, GTK on it), a main loop pumped while waiting, and xdotool
// run as a user's input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "setup/skin/ArdDialogBase.h"
#include "test_support/GuiFixture.h"
#include "SkinTestSupport.h"

// Last: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <gdk/gdkx.h>

namespace skin_gui {

using ::pumpUntil;

// xdotool with the page's main loop running meanwhile; its exit code.
inline int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "20", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Xvfb::spawn(argv);
    if (pid <= 0) return -1;
    int status = 0;
    pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string xid(const CArdDialogBase& page) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(page.GetGtkWindow())));
}

struct Origin {
    int x = -1, y = -1;
};

inline Origin origin(const CArdDialogBase& page) {
    Origin o;
    gdk_window_get_origin(gtk_widget_get_window(page.GetGtkWindow()), &o.x, &o.y);
    return o;
}

// The colour of one screen pixel; 0xFFFFFFFF when it cannot be read.
inline COLORREF screenAt(int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!p) return 0xFFFFFFFF;
    const guchar* d = gdk_pixbuf_get_pixels(p);
    COLORREF c = skin::Rgb(d[0], d[1], d[2]);
    g_object_unref(p);
    return c;
}

inline bool viewable(const CArdDialogBase& page) {
    GdkWindow* w = page.GetGtkWindow() ? gtk_widget_get_window(page.GetGtkWindow()) : nullptr;
    return w && gdk_window_is_viewable(w);
}

// Whether the screen pixel comes to show `colour` within five seconds.
inline bool shows(int x, int y, COLORREF colour) {
    return pumpUntil([&] { return closeTo(screenAt(x, y), colour, 6); }, std::chrono::seconds(5));
}

// A mouse click in the middle of a control of a page; xdotool's exit code.
inline int click(const CArdDialogBase& page, const CControl& c) {
    const Origin o = origin(page);
    const skin::Rect r = c.GetRect();
    return xdotool({"mousemove", "--sync", std::to_string(o.x + r.left + r.width() / 2),
                    std::to_string(o.y + r.top + r.height() / 2), "click", "1"});
}

}  // namespace skin_gui
