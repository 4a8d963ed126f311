/*
 * Sets up the GUI test surroundings for the whole process: a private home with its XDG folders and
 * environment variables, one Xvfb server with GTK initialised on it, and screens of a case's own
 * that carry a dpi resource. The two process-wide pieces are function-local statics built on the
 * first call. Every later call only returns the error the first attempt recorded, so a failure is
 * never retried. OwnScreen owns its server plus an X connection that keeps the resource set.
 */
#include "test_support/GuiFixture.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

#include "test_support/TempDir.h"

// Last: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace gui_fixture {

namespace {

// Bounds the life of the process's server should the test process die; it is
// stopped when the process ends.
constexpr int kProcessScreenSeconds = 3600;

// `entered` makes the environment be written once per process; `error` keeps that first run's
// outcome for every later call.
struct PrivateDesktop {
    TempDir home;
    bool entered = false;
    std::string error;
};

// Made before the screen, so gone after it.
PrivateDesktop& privateDesktop() {
    static PrivateDesktop desktop;
    return desktop;
}

// `tried` allows a single start attempt; `error` stays empty when the server and GTK both came up.
struct ProcessScreen {
    Xvfb x;
    bool tried = false;
    std::string error;
};

ProcessScreen& processScreenState() {
    static ProcessScreen screen;
    return screen;
}

}  // namespace

std::string skipReason(const std::vector<std::string>& tools) {
    // Xvfb's own reason is checked first, then the tools in order, so only the first missing piece
    // is named.
    if (std::string why = Xvfb::unavailableReason(); !why.empty()) return why;
    for (const std::string& tool : tools)
        if (Xvfb::findProgram(tool).empty()) return tool + " is not installed";
    return {};
}

bool enterPrivateDesktop(std::string& error) {
    PrivateDesktop& d = privateDesktop();
    if (!d.entered) {
        d.entered = true;
        const fs::path home = d.home.path();
        const struct {
            const char* variable;
            fs::path folder;
        } folders[] = {
            {"HOME", home},
            {"XDG_CONFIG_HOME", home / ".config"},
            {"XDG_DATA_HOME", home / ".local" / "share"},
            {"XDG_STATE_HOME", home / ".local" / "state"},
            {"XDG_CACHE_HOME", home / ".cache"},
            {"XDG_RUNTIME_DIR", home / "run"},
        };
        // A folder that cannot be made still gets its variable set; the failure is recorded and
        // the loop goes on.
        for (const auto& f : folders) {
            std::error_code ec;
            fs::create_directories(f.folder, ec);
            if (ec) d.error = "cannot make " + f.folder.string() + ": " + ec.message();
            setenv(f.variable, f.folder.c_str(), 1);
        }
        std::error_code ec;
        // The runtime folder gets owner-only access (0700), as XDG_RUNTIME_DIR needs; a failure
        // here is ignored.
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace, ec);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    error = d.error;
    return error.empty();
}

Xvfb* processScreen(std::string& error) {
    ProcessScreen& s = processScreenState();
    if (!s.tried) {
        s.tried = true;
        // GTK is initialised only after the server started, and a GTK failure names that server's
        // display.
        if (!s.x.start(1024, 768, kProcessScreenSeconds))
            s.error = s.x.error();
        else if (!gtk_init_check(nullptr, nullptr))
            s.error = "GTK cannot open the display " + s.x.display();
    }
    error = s.error;
    // Null whenever the first attempt failed, on this call and every later one.
    return error.empty() ? &s.x : nullptr;
}

OwnScreen::~OwnScreen() {
    // keeper_ is set only once start connected, so a failed start closes nothing.
    if (keeper_) XCloseDisplay(static_cast<Display*>(keeper_));
}

bool OwnScreen::start(int width, int height, int dpi) {
    // Only the size goes to the server; the dpi travels as a resource on the connection opened
    // below.
    if (!x_.start(width, height)) {
        error_ = x_.error();
        return false;
    }
    Display* d = XOpenDisplay(x_.display().c_str());
    if (!d) {
        error_ = "cannot connect to the display " + x_.display();
        return false;
    }
    keeper_ = d;
    // For a dpi of 96 this is "Xft.dpi:\t96\n".
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    // Waits until the server has applied the property, so it is set when start returns true.
    XSync(d, False);
    return true;
}

}  // namespace gui_fixture
