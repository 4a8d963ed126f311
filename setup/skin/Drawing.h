#pragma once
// Drawing routines shared by the setup pages and their controls. They draw on any
// cairo context, so a test can render on an image surface without a display.
//
// Geometry is in whole pixels: (x, y) is the top-left pixel, w and h the size.
// A colour is a COLORREF, 0x00BBGGRR (red in the low byte), drawn fully opaque.
// Corner bits: 1 top-left, 2 top-right, 4 bottom-right, 8 bottom-left; a set bit
// makes that corner round.
#include <cairo.h>

#include <cstdint>

using COLORREF = std::uint32_t;

inline constexpr int kArdCornerTopLeft = 1;
inline constexpr int kArdCornerTopRight = 2;
inline constexpr int kArdCornerBottomRight = 4;
inline constexpr int kArdCornerBottomLeft = 8;
inline constexpr int kArdCornersAll = 15;

namespace skin {

// A rectangle in the Windows way: right and bottom are one past the last pixel.
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

inline constexpr int Red(COLORREF c) { return static_cast<int>(c & 0xFF); }
inline constexpr int Green(COLORREF c) { return static_cast<int>((c >> 8) & 0xFF); }
inline constexpr int Blue(COLORREF c) { return static_cast<int>((c >> 16) & 0xFF); }
inline constexpr COLORREF Rgb(int r, int g, int b) {
    return static_cast<COLORREF>(r & 0xFF) | (static_cast<COLORREF>(g & 0xFF) << 8) |
           (static_cast<COLORREF>(b & 0xFF) << 16);
}

// A page size or position given at 96 dpi, scaled to `dpi` (multiplication first).
inline constexpr int Scale(int value, int dpi) { return value * dpi / 96; }

// The radius a rounded routine uses: half the height (integer) when the height is
// below twice the radius.
inline constexpr int ClampRadius(int r, int h) { return h < 2 * r ? h / 2 : r; }

void SetSourceColour(cairo_t* cr, COLORREF colour);

}  // namespace skin

// Fills draw nothing when w or h is not positive; their radius is also held to
// half the width, so that a short bar stays one rounded shape.
void FillRoundRect(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour);
void FillRoundRectCorners(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour, int corners);
void DrawRoundFrame(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour);
void DrawRoundFrameCorners(cairo_t* cr, int w, int h, int r, COLORREF colour, int corners);

// The pixels of rectangle `rc` (its right and bottom included, as the Windows
// routine gives one more pixel each way) with rounded corners of radius r
// (clamped like the drawings); a corner whose bit is clear stays square.
// The caller owns the region (cairo_region_destroy).
void CreateRoundRegion(cairo_region_t** out, const skin::Rect& rc, int r, int corners);
