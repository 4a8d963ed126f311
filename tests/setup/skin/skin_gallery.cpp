// skin-gallery: opens one frame page with the drawing routines, the stand-in
// pictures, the spinner and the caption close button, for a look and for the gui
// tests. Prints "ready" once the page has been drawn and "result <n>" at the end.
//   skin-gallery [--dpi N]
#include <pango/pangocairo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/Skin.h"

namespace {

class GalleryPage : public CArdFrameDialog {
public:
    GalleryPage() : CArdFrameDialog(1) {}

    int OnInitDialog() override {
        CArdFrameDialog::OnInitDialog();
        // The 579x350 design size is scaled by m_dpi, which main sets before DoModal, so the whole
        // page grows with the chosen DPI.
        m_designWidth = skin::Scale(579, m_dpi);
        m_designHeight = skin::Scale(350, m_dpi);
        SetPageSize(m_designWidth, m_designHeight);
        SetCornerRadius(10);
        LayoutChildren();
        CreateCaptionButtons(0, 0, skin::ImageSet{100, 100, 100, 100}, skin::ImageSet{101, 101, 101, 101});
        m_closeButton.SetColours({0x1C1C1C, 0x1C1C1C, 0x363636, 0x363636}, 0x1C1C1C, 0x202020);
        // In design units the 20x20 close button starts at x 544, leaving 579 - 544 - 20 = 15
        // units to the right edge.
        m_closeButton.SetBounds(skin::Scale(544, m_dpi), skin::Scale(20, m_dpi), skin::Scale(20, m_dpi),
                                skin::Scale(20, m_dpi));
        m_spinner.ShowWindow(true);
        // The return value is ignored: a failed load leaves the image unset, and OnPaint skips
        // unset images.
        LoadPngResource(m_logo, 110);
        LoadPngResource(m_product, 11104);
        if (GtkWidget* w = GetGtkWindow()) gtk_window_set_title(GTK_WINDOW(w), "Skin gallery");
        return 1;
    }

    void OnPaint(cairo_t* cr) override {
        // The base frame paints first, so every sample below lands on top of it.
        CArdFrameDialog::OnPaint(cr);
        auto s = [this](int v) { return skin::Scale(v, m_dpi); };
        FillRoundRect(cr, s(24), s(60), s(89), s(32), s(3), 0x5A8600);
        FillRoundRectCorners(cr, s(123), s(60), s(89), s(32), s(8), 0x63A100, 7);
        FillRoundRect(cr, s(222), s(66), s(120), s(20), s(50), 0xD6CB4A);
        DrawRoundFrame(cr, s(352), s(60), s(89), s(32), s(4), 0xEBEBEA);
        DrawRoundFrameCorners(cr, s(30), s(20), s(6), 0xEBEBEA, 7);
        // The track is 400 units wide and the fill drawn over it is 240, so the bar shows 240 /
        // 400 = 60% done.
        FillRoundRect(cr, s(24), s(300), s(400), s(8), s(4), 0x363636);
        FillRoundRect(cr, s(24), s(300), s(240), s(8), s(4), 0x5A8600);
        for (auto [img, x] : {std::pair{m_logo.get(), 24}, std::pair{m_product.get(), 100}}) {
            if (!img) continue;
            cairo_set_source_surface(cr, img, s(x), s(120));
            cairo_paint(cr);
        }
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("Microsoft YaHei");
        // The absolute size is in Pango units, so the scaled pixel size is multiplied by
        // PANGO_SCALE.
        pango_font_description_set_absolute_size(font, s(18) * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, "Quon \u5b89\u88c5 Setup", -1);
        skin::SetSourceColour(cr, 0xFFFFFF);
        cairo_move_to(cr, s(24), s(230));
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
        // m_told makes "ready" print only on the first paint. The flush makes it reach a test
        // reading a pipe at once, not when the buffer fills.
        if (!m_told) {
            m_told = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }

private:
    skin::Image m_logo, m_product;
    bool m_told = false;
};

}  // namespace

// Only "--dpi N" is accepted; any other argument, or "--dpi" with no value after it, prints the
// usage and exits with 2.
int main(int argc, char** argv) {
    int dpi = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dpi") == 0 && i + 1 < argc) {
            dpi = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: skin-gallery [--dpi N]\n");
            return 2;
        }
    }
    if (!SkinInitGtk()) return 1;
    GalleryPage page;
    // atoi gives 0 for text that is not a number, so a zero, negative or unreadable value falls
    // back to the desktop DPI.
    page.m_dpi = dpi > 0 ? dpi : skin::DesktopDpi();
    int result = page.DoModal();
    std::printf("result %d\n", result);
    // "result <n>" is printed for every finished dialog; only a negative result makes the exit
    // code 1.
    return result < 0 ? 1 : 0;
}
