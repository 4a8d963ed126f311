// Makes the stand-in pictures of the setup pages (plain shapes and the product
// name, in the sizes the pages expect) and the GResource description listing
// them. Usage: make_standins <output folder>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};
// The three colours used by all the pictures; components are fractions of 255, as cairo expects.
constexpr Rgb kGreen{0, 134 / 255.0, 90 / 255.0};
constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kDark{0x1C / 255.0, 0x1C / 255.0, 0x1C / 255.0};

void source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Four quarter arcs, clockwise from the top-right corner; cairo joins them with straight edges.
// cairo_new_sub_path keeps a line from being drawn from any earlier current point. The radius
// should be at most half of w and h.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// Centres the ink box, not the advance: the bearings are subtracted so the glyphs' visible extents
// sit centred on (cx, cy) whatever the letter's shape.
void centredText(cairo_t* cr, const char* text, double cx, double cy, double size) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text, &e);
    cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, cy - e.height / 2 - e.y_bearing);
    cairo_show_text(cr, text);
}

// The callback draws on a fresh, fully transparent ARGB surface. The context is destroyed before
// writing so all drawing is finished, and the surface is freed whether or not the PNG write
// succeeds.
bool writePng(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

// An animated GIF with a 128-colour table. The picture data use 8-bit LZW codes
// with a clear code before every 100 pixels, so the code size never grows and
// no compression is needed.
bool writeGif(const std::string& path, int w, int h, const std::vector<std::vector<uint8_t>>& frames,
              const std::vector<Rgb>& palette, int delayCs) {
    // The whole file is built in memory and written with one call at the end.
    std::vector<uint8_t> out;
    // GIF numbers are little-endian: 820 is written as 0x34, 0x03.
    auto put16 = [&](int v) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    for (char c : std::string("GIF89a")) out.push_back(static_cast<uint8_t>(c));
    put16(w);
    put16(h);
    out.push_back(0xF6);  // global table, 8-bit colour resolution, 128 entries
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < 128; ++i) {
        // A palette shorter than 128 entries is padded with black; any entries past 128 are
        // ignored.
        Rgb c = i < static_cast<int>(palette.size()) ? palette[i] : Rgb{0, 0, 0};
        out.push_back(static_cast<uint8_t>(std::lround(c.r * 255)));
        out.push_back(static_cast<uint8_t>(std::lround(c.g * 255)));
        out.push_back(static_cast<uint8_t>(std::lround(c.b * 255)));
    }
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    out.insert(out.end(), loop, loop + sizeof loop);
    for (const auto& pixels : frames) {
        // The per-frame delay is in hundredths of a second and is written low byte first.
        const uint8_t gce[] = {0x21, 0xF9, 4, 0x04, static_cast<uint8_t>(delayCs & 0xFF),
                               static_cast<uint8_t>(delayCs >> 8), 0, 0};
        out.insert(out.end(), gce, gce + sizeof gce);
        // Each frame covers the whole canvas from the origin and has no local colour table.
        out.push_back(0x2C);
        put16(0);
        put16(0);
        put16(w);
        put16(h);
        out.push_back(0);
        out.push_back(7);  // minimum code size: clear = 128, end = 129
        std::vector<uint8_t> codes;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // After a clear, the decoder's table holds 130 entries and grows by one per later
            // code; 99 more codes reach 229, under the 256 at which codes would widen to 9 bits.
            if (i % 100 == 0) codes.push_back(128);
            // Masking keeps every index inside the 128-entry table; since each code is exactly 8
            // bits, each code is one byte and needs no bit packing.
            codes.push_back(pixels[i] & 0x7F);
        }
        codes.push_back(129);
        // Data goes out in sub-blocks of at most 255 bytes, each preceded by its length. A 30x30
        // frame has 9 clears, 900 pixels and an end code (910 bytes), giving blocks of 255, 255,
        // 255 and 145.
        for (size_t i = 0; i < codes.size(); i += 255) {
            size_t n = std::min<size_t>(255, codes.size() - i);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), codes.begin() + static_cast<long>(i), codes.begin() + static_cast<long>(i + n));
        }
        // A zero-length block ends the frame's data.
        out.push_back(0);
    }
    // The trailer follows the last frame.
    out.push_back(0x3B);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // The stream's state after the write reports any open or write failure.
    return static_cast<bool>(f);
}

// Eight frames of a ring of dots, one bright dot going round.
bool writeSpinner(const std::string& path, int size) {
    // Index 0 is kDark and index 127 is kGreen, with a linear ramp between, so a pixel's index is
    // simply its coverage.
    std::vector<Rgb> palette;
    for (int i = 0; i < 128; ++i) {
        double t = i / 127.0;
        palette.push_back(Rgb{kDark.r + (kGreen.r - kDark.r) * t, kDark.g + (kGreen.g - kDark.g) * t,
                              kDark.b + (kGreen.b - kDark.b) * t});
    }
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 8; ++f) {
        // An A8 surface holds only coverage; the colour comes from the palette when the GIF is
        // written.
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, size, size);
        cairo_t* cr = cairo_create(s);
        for (int d = 0; d < 8; ++d) {
            // Eight dots 45 degrees apart on a ring of 0.35 times the size; for size 30, the ring
            // radius is 10.5 and each dot's radius is 2.7.
            double a = d * kPi / 4, c = size / 2.0, rr = size * 0.35;
            // In frame f, dot f is drawn at full strength and the rest at 35 percent, so the
            // bright dot moves one place per frame.
            cairo_set_source_rgba(cr, 0, 0, 0, d == f ? 1.0 : 0.35);
            cairo_arc(cr, c + rr * std::cos(a), c + rr * std::sin(a), size * 0.09, 0, 2 * kPi);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        // Flushed so that cairo's pending drawing is in the raw data before it is read.
        cairo_surface_flush(s);
        std::vector<uint8_t> pixels;
        const unsigned char* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) pixels.push_back(static_cast<uint8_t>(data[y * stride + x] * 127 / 255));
        cairo_surface_destroy(s);
        frames.push_back(std::move(pixels));
    }
    // 10 hundredths of a second per frame, so one full turn of eight frames takes 0.8 seconds.
    return writeGif(path, size, size, frames, palette, 10);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means wrong usage; 1 means a file could not be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_standins <output folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    struct Png {
        int id, w, h;
        std::function<void(cairo_t*)> draw;
    };
    // Each id names both the file and its resource alias, and the width and height are the
    // picture's pixel size.
    const std::vector<Png> pngs = {
        {100, 20, 20,  // close
         [](cairo_t* cr) {
             source(cr, kWhite);
             cairo_set_line_width(cr, 2);
             cairo_move_to(cr, 5, 5);
             cairo_line_to(cr, 15, 15);
             cairo_move_to(cr, 15, 5);
             cairo_line_to(cr, 5, 15);
             cairo_stroke(cr);
         }},
        {101, 20, 20,  // minimise
         [](cairo_t* cr) {
             source(cr, kWhite);
             cairo_rectangle(cr, 5, 12, 10, 2);
             cairo_fill(cr);
         }},
        {110, 60, 60,  // product icon
         [](cairo_t* cr) {
             source(cr, kGreen);
             roundedRect(cr, 0, 0, 60, 60, 12);
             cairo_fill(cr);
             source(cr, kWhite);
             centredText(cr, "Q", 30, 30, 36);
         }},
        {128, 48, 48,  // window icon
         [](cairo_t* cr) {
             source(cr, kGreen);
             roundedRect(cr, 0, 0, 48, 48, 10);
             cairo_fill(cr);
             source(cr, kWhite);
             centredText(cr, "Q", 24, 24, 30);
         }},
        {149, 24, 24,  // tick
         [](cairo_t* cr) {
             source(cr, kGreen);
             cairo_arc(cr, 12, 12, 12, 0, 2 * kPi);
             cairo_fill(cr);
             source(cr, kWhite);
             cairo_set_line_width(cr, 2.5);
             cairo_move_to(cr, 6, 12);
             cairo_line_to(cr, 10, 16);
             cairo_line_to(cr, 18, 8);
             cairo_stroke(cr);
         }},
        {172, 16, 16,  // check box
         [](cairo_t* cr) {
             source(cr, kGreen);
             cairo_set_line_width(cr, 1.5);
             roundedRect(cr, 1, 1, 14, 14, 3);
             cairo_stroke(cr);
         }},
        {11100, 820, 570,  // page background
         [](cairo_t* cr) {
             source(cr, kWhite);
             cairo_paint(cr);
             source(cr, kGreen);
             cairo_rectangle(cr, 0, 0, 820, 90);
             cairo_fill(cr);
             source(cr, kWhite);
             centredText(cr, "Quon", 410, 45, 40);
         }},
        {11104, 86, 86,  // product picture
         [](cairo_t* cr) {
             source(cr, kGreen);
             cairo_arc(cr, 43, 43, 43, 0, 2 * kPi);
             cairo_fill(cr);
             source(cr, kWhite);
             centredText(cr, "Quon", 43, 43, 22);
         }},
        {11107, 16, 16,  // drop-down arrow
         [](cairo_t* cr) {
             source(cr, kWhite);
             cairo_move_to(cr, 3, 5);
             cairo_line_to(cr, 13, 5);
             cairo_line_to(cr, 8, 11);
             cairo_close_path(cr);
             cairo_fill(cr);
         }},
    };
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n"
        "  <gresource prefix=\"/com/ardenta/quon/setup\">\n";
    // Pictures are written in order; the first failure stops the run before the XML is written,
    // leaving the files already written in place.
    for (const Png& p : pngs) {
        std::string name = "png-" + std::to_string(p.id) + ".png";
        if (!writePng(dir + "/" + name, p.w, p.h, p.draw)) {
            std::fprintf(stderr, "make_standins: cannot write %s\n", name.c_str());
            return 1;
        }
        // The alias "PNG/<id>" is the name under the resource prefix, while the element text is
        // the file name relative to the output folder.
        xml += "    <file alias=\"PNG/" + std::to_string(p.id) + "\">" + name + "</file>\n";
    }
    if (!writeSpinner(dir + "/gif-105.gif", 30)) {
        std::fprintf(stderr, "make_standins: cannot write gif-105.gif\n");
        return 1;
    }
    xml += "    <file alias=\"GIF/105\">gif-105.gif</file>\n  </gresource>\n</gresources>\n";
    // The description is written last, after every picture and the GIF were written.
    std::ofstream(dir + "/setup.gresource.xml") << xml;
    return 0;
}
