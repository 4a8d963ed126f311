/*
 * Draws filled and outlined rounded rectangles on a cairo context and builds the matching pixel
 * region for a window shape. Each drawing routine works inside a Scope, so colour, caps and path
 * are undone on return. Fills join overlapping rectangles and quarter pies, and frames join
 * one-pixel lines and quarter arcs. A clear corner bit gives square pixels instead.
 */
#include "setup/skin/Drawing.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

double rad(double degrees) { return degrees * kPi / 180.0; }

// Saves the context, smooth edges, restored by the destructor.
struct Scope {
    // Starting a new path drops any path the caller left, so the fill or stroke covers only this
    // routine's shapes.
    explicit Scope(cairo_t* c) : cr(c) {
        cairo_save(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
        cairo_new_path(cr);
    }
    ~Scope() { cairo_restore(cr); }
    cairo_t* cr;
};

// A 90° pie whose bounding square (side d) has its top-left at (sx, sy).
void pie(cairo_t* cr, double sx, double sy, double d, double startDegrees) {
    // From the centre, the arc and the closing line make a quarter disc; start 180 sweeps from the
    // left edge to the top, which is the top-left corner.
    double c = d / 2.0;
    cairo_move_to(cr, sx + c, sy + c);
    cairo_arc(cr, sx + c, sy + c, c, rad(startDegrees), rad(startDegrees + 90));
    cairo_close_path(cr);
    cairo_fill(cr);
}

void fillRect(cairo_t* cr, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// A one-pixel line between pixel centres, as a pen of width 1 draws it.
void line(cairo_t* cr, double x1, double y1, double x2, double y2) {
    cairo_move_to(cr, x1 + 0.5, y1 + 0.5);
    cairo_line_to(cr, x2 + 0.5, y2 + 0.5);
    cairo_stroke(cr);
}

// A 90° arc whose bounding square (side d, in pixel-centre coordinates) has its
// top-left at (sx, sy).
void arc(cairo_t* cr, double sx, double sy, double d, double startDegrees) {
    double c = d / 2.0;
    // A new sub-path keeps cairo from joining the previous point to the arc's start.
    cairo_new_sub_path(cr);
    cairo_arc(cr, sx + c + 0.5, sy + c + 0.5, c, rad(startDegrees), rad(startDegrees + 90));
    cairo_stroke(cr);
}

void frame(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour, int corners) {
    Scope s(cr);
    skin::SetSourceColour(cr, colour);
    cairo_set_line_width(cr, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    // Only the height limits the radius here; the fills also use the width.
    r = skin::ClampRadius(r, h);
    if (r <= 0) corners = 0;  // no radius: a plain rectangle
    // E.g. r = 3: d = 7 and k = 4, so the arc is centred at (x+4, y+4) with radius 3.5. It passes
    // through the centres of column x and row y, and ends where the top side starts, at pixel x+4.
    const int right = x + w - 1, bottom = y + h - 1, d = 2 * r + 1, k = r + 1;
    // Straight sides between the corners.
    line(cr, x + k, y, right - k, y);
    line(cr, right, y + k, right, bottom - k);
    line(cr, x + k, bottom, right - k, bottom);
    line(cr, x, y + k, x, bottom - k);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    struct Corner {
        int bit;
        int cx, cy;  // the corner pixel
        int sx, sy;  // arc square
        double start;
        int dx, dy;  // direction of the sides from the corner
    };
    const Corner all[] = {
        {kArdCornerTopLeft, x, y, x, y, 180, 1, 1},
        {kArdCornerTopRight, right, y, right - d, y, 270, -1, 1},
        {kArdCornerBottomRight, right, bottom, right - d, bottom - d, 0, -1, -1},
        {kArdCornerBottomLeft, x, bottom, x, bottom - d, 90, 1, -1},
    };
    for (const Corner& c : all) {
        if (corners & c.bit) {
            arc(cr, c.sx, c.sy, d, c.start);
        } else {
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
            // A square corner joins the corner pixel to the first pixel of each side; the caps
            // switch back for the next arc.
            line(cr, c.cx, c.cy, c.cx + c.dx * k, c.cy);
            line(cr, c.cx, c.cy, c.cx, c.cy + c.dy * k);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        }
    }
}

}  // namespace

void skin::SetSourceColour(cairo_t* cr, COLORREF colour) {
    cairo_set_source_rgba(cr, skin::Red(colour) / 255.0, skin::Green(colour) / 255.0, skin::Blue(colour) / 255.0, 1.0);
}

void FillRoundRect(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour) {
    FillRoundRectCorners(cr, x, y, w, h, r, colour, kArdCornersAll);
}

void FillRoundRectCorners(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour, int corners) {
    if (w <= 0 || h <= 0) return;
    Scope s(cr);
    skin::SetSourceColour(cr, colour);
    // Clamping by both sides keeps each strip below at least two pixels across.
    r = std::min(skin::ClampRadius(r, h), skin::ClampRadius(r, w));
    if (r <= 0) {
        // Without corners there is no seam to hide: exactly the rectangle.
        fillRect(cr, x, y, w, h);
        return;
    }
    // Strips overlap the corners by one pixel so that no seam shows.
    fillRect(cr, x, y + r - 1, r, h - 2 * r + 2);
    fillRect(cr, x + r - 1, y, w - 2 * r + 2, h);
    fillRect(cr, x + w - r, y + r - 1, r, h - 2 * r + 2);
    const int d = 2 * r;
    struct Corner {
        int bit;
        int sx, sy;  // pie square
        double start;
        int qx, qy;  // square corner
    };
    const Corner all[] = {
        {kArdCornerTopLeft, x, y, 180, x, y},
        {kArdCornerTopRight, x + w - d, y, 270, x + w - r, y},
        {kArdCornerBottomRight, x + w - d, y + h - d, 0, x + w - r, y + h - r},
        {kArdCornerBottomLeft, x, y + h - d, 90, x, y + h - r},
    };
    for (const Corner& c : all) {
        if (corners & c.bit)
            pie(cr, c.sx, c.sy, d, c.start);
        else
            fillRect(cr, c.qx, c.qy, r, r);
    }
}

void DrawRoundFrame(cairo_t* cr, int x, int y, int w, int h, int r, COLORREF colour) {
    frame(cr, x, y, w, h, r, colour, kArdCornersAll);
}

void DrawRoundFrameCorners(cairo_t* cr, int w, int h, int r, COLORREF colour, int corners) {
    frame(cr, 0, 0, w, h, r, colour, corners);
}

namespace {

// Pixels of [l, rt) × [t, b) with elliptic corners of radius `radius`, row by row.
void addRoundRows(cairo_region_t* region, int l, int t, int rt, int b, int radius) {
    // Rows are tested at their centre y+0.5; in a radius band, dy is the distance to the corner
    // circle's centre row.
    for (int y = t; y < b; ++y) {
        int xs = l, xe = rt;
        if (radius > 0) {
            double yc = y + 0.5, dy = 0;
            if (yc < t + radius)
                dy = t + radius - yc;
            else if (yc > b - radius)
                dy = yc - (b - radius);
            if (dy > 0) {
                double dx = std::sqrt(std::max(0.0, double(radius) * radius - dy * dy));
                // xs is the first pixel whose centre is inside the circle, and xe one past the
                // last; e.g. l = 0, rt = 10, radius 3, row 0: dy = 2.5 and dx ≈ 1.66, which keeps
                // pixels 1 to 8.
                xs = static_cast<int>(std::ceil(l + radius - dx - 0.5));
                xe = static_cast<int>(std::floor(rt - radius + dx - 0.5)) + 1;
            }
        }
        // A rectangle narrower than twice the radius can give an empty span, which adds nothing.
        if (xe > xs) {
            cairo_rectangle_int_t row{xs, y, xe - xs, 1};
            cairo_region_union_rectangle(region, &row);
        }
    }
}

}  // namespace

void CreateRoundRegion(cairo_region_t** out, const skin::Rect& rc, int r, int corners) {
    r = skin::ClampRadius(r, rc.height());
    cairo_region_t* region = cairo_region_create();
    const int l = rc.left, t = rc.top, rt = rc.right + 1, b = rc.bottom + 1;
    addRoundRows(region, l, t, rt, b, r);
    // The rows round all four corners; squares of corners whose bit is clear are added back whole.
    if (r > 0) {
        const cairo_rectangle_int_t squares[] = {
            {l, t, r, r}, {rt - r, t, r, r}, {rt - r, b - r, r, r}, {l, b - r, r, r}};
        const int bits[] = {kArdCornerTopLeft, kArdCornerTopRight, kArdCornerBottomRight, kArdCornerBottomLeft};
        for (int i = 0; i < 4; ++i)
            if (!(corners & bits[i])) cairo_region_union_rectangle(region, &squares[i]);
    }
    *out = region;
}
