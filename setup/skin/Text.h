#pragma once
// Text of the setup controls: fonts given as a cell height in pixels (as the
// pages size them), and DrawText-style formats, laid out with Pango.
#include <cairo.h>
#include <pango/pango.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "setup/skin/Drawing.h"

// DrawText format bits.
inline constexpr unsigned DT_LEFT = 0x0;
inline constexpr unsigned DT_TOP = 0x0;
inline constexpr unsigned DT_CENTER = 0x1;
inline constexpr unsigned DT_RIGHT = 0x2;
inline constexpr unsigned DT_VCENTER = 0x4;
inline constexpr unsigned DT_BOTTOM = 0x8;
inline constexpr unsigned DT_WORDBREAK = 0x10;
inline constexpr unsigned DT_SINGLELINE = 0x20;
inline constexpr unsigned DT_EXPANDTABS = 0x40;
inline constexpr unsigned DT_TABSTOP = 0x80;
inline constexpr unsigned DT_NOCLIP = 0x100;
inline constexpr unsigned DT_EXTERNALLEADING = 0x200;
inline constexpr unsigned DT_NOPREFIX = 0x800;
inline constexpr unsigned DT_EDITCONTROL = 0x2000;
inline constexpr unsigned DT_END_ELLIPSIS = 0x8000;

// Font weights and qualities in the Windows way.
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;
inline constexpr int DEFAULT_QUALITY = 0;
inline constexpr int ANTIALIASED_QUALITY = 4;

namespace skin {

struct Font {
    std::string face;  // empty: the desktop's sans-serif face
    int height = 0;    // > 0 cell height (ascent + descent), < 0 em height, 0 default, in pixels
    int weight = FW_NORMAL;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    int quality = DEFAULT_QUALITY;
};

}  // namespace skin

// What laying out text measures of a face, which is slow to measure: the em
// size that fills a cell height and whether the face's bold is synthetic. A
// page keeps one for its controls' text (CArdDialogBase::Fonts); the routines
// below measure afresh when given none.
class FontMetrics {
public:
    // Makes the font alias take effect (SkinLoadFontAlias) on the first call.
    void LoadFontAlias();
    // The em size in pixels of `font`'s height.
    int EmPixels(const skin::Font& font);
    // Whether the face has no weight this heavy, so that fontconfig emboldens
    // the regular one.
    bool SyntheticBold(const skin::Font& font);

private:
    std::mutex mutex_;
    bool aliasLoaded_ = false;
    std::map<std::tuple<std::string, int, bool, int>, int> em_;
    std::map<std::tuple<std::string, int, bool>, bool> syntheticBold_;
};

namespace skin {

// The Pango description of `font`, its size chosen so that ascent + descent of
// the face fill the cell height. The caller frees it.
PangoFontDescription* FontDescription(const Font& font, FontMetrics* metrics = nullptr);

// A layout of `text` in `font` on `cr` for `rc` and `format`; the caller unrefs it.
PangoLayout* CreateTextLayout(cairo_t* cr, const std::string& text, const Font& font, const Rect& rc, unsigned format,
                              FontMetrics* metrics = nullptr);

// Draws `text` into `rc` as the Windows DrawText does with `format`: alignment,
// vertical centring of a single line, word wrap, an ellipsis at the end, '&'
// prefixes (unless DT_NOPREFIX) and clipping to the rectangle (unless DT_NOCLIP).
void DrawText(cairo_t* cr, const std::string& text, const Font& font, COLORREF colour, const Rect& rc, unsigned format,
              FontMetrics* metrics = nullptr);

// Width in pixels of `text` on one line in `font`.
int TextWidth(const std::string& text, const Font& font, FontMetrics* metrics = nullptr);

}  // namespace skin
