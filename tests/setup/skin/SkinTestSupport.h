#pragma once
// An image surface to draw on and read back, for the skin tests.
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "setup/skin/Drawing.h"

class Canvas {
public:
    Canvas(int w, int h, COLORREF background) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cr_ = cairo_create(surface_);
        skin::SetSourceColour(cr_, background);
        cairo_paint(cr_);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    cairo_surface_t* surface() const { return surface_; }

    // The pixel as a COLORREF (every drawing here is opaque).
    COLORREF at(int x, int y) const { return pixelOf(surface_, x, y); }

    static COLORREF pixelOf(cairo_surface_t* s, int x, int y) {
        cairo_surface_flush(s);
        const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        std::uint32_t argb;
        std::memcpy(&argb, row + 4 * x, 4);
        return skin::Rgb((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Each channel within `tolerance` (edges are smoothed, so "inside" and "outside"
// allow a little of the other colour).
inline bool closeTo(COLORREF a, COLORREF b, int tolerance = 40) {
    return std::abs(skin::Red(a) - skin::Red(b)) <= tolerance &&
           std::abs(skin::Green(a) - skin::Green(b)) <= tolerance &&
           std::abs(skin::Blue(a) - skin::Blue(b)) <= tolerance;
}

// Runs the default main context until `done` holds or the limit passes.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A control's rectangle against the expected place and size, both shown on a mismatch.
inline ::testing::AssertionResult at(const skin::Rect& r, int x, int y, int w, int h) {
    if (r.left == x && r.top == y && r.width() == w && r.height() == h) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << r.left << "," << r.top << " " << r.width() << "x" << r.height()
                                         << ") != (" << x << "," << y << " " << w << "x" << h << ")";
}
