/*
 * Lays out and draws text in Windows-style fonts and DrawText formats with Pango on cairo. A
 * font's height becomes a Pango em size: a positive cell height is converted by measuring the
 * face, a negative height is the em itself, and zero means 12 pixels. An optional FontMetrics
 * caches those measurements and the synthetic-bold test per face under its mutex; without one,
 * every call measures again. Each public routine first makes the font alias take effect, then
 * builds a layout through applyFont (size and antialiasing) and fontAttributes (underline,
 * strike-out and the extra spacing of a synthetic bold).
 */
#include "setup/skin/Text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include "setup/skin/Skin.h"

namespace {

// An empty face asks fontconfig for its generic "Sans" family; the same name goes into the
// FontMetrics keys, so an empty face and "Sans" share cache entries.
std::string familyOf(const skin::Font& font) { return font.face.empty() ? std::string("Sans") : font.face; }

PangoFontDescription* describe(const skin::Font& font, int emPixels) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, familyOf(font).c_str());
    // A weight of zero or less falls back to FW_NORMAL; the Windows weights are passed straight
    // through as Pango weights.
    pango_font_description_set_weight(d, static_cast<PangoWeight>(font.weight > 0 ? font.weight : FW_NORMAL));
    pango_font_description_set_style(d, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // An absolute size is in device units (pixels times PANGO_SCALE), so no resolution scaling
    // changes it.
    pango_font_description_set_absolute_size(d, static_cast<double>(emPixels) * PANGO_SCALE);
    return d;
}

// The em size whose ascent + descent come to `cell` pixels in this face.
int emForCell(const skin::Font& font, int cell) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    // The face is measured once at a 100-pixel em and the em is scaled linearly: ascent + descent
    // come back in Pango units, so em = cell * 100 * PANGO_SCALE / a, rounded. For example, if
    // ascent + descent at 100 pixels is 116 pixels and the cell is 14, then em = 1400 / 116 =
    // 12.07, which rounds to 12.
    PangoFontDescription* d = describe(font, 100);
    PangoFontMetrics* m = pango_context_get_metrics(context, d, nullptr);
    // When no metrics can be had, the cell height is used as the em size unchanged.
    int em = cell;
    if (m) {
        double a = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
        if (a > 0) em = static_cast<int>(cell * 100.0 * PANGO_SCALE / a + 0.5);
        pango_font_metrics_unref(m);
    }
    pango_font_description_free(d);
    g_object_unref(context);
    // Clamped so that a tiny cell never yields a zero or negative size.
    return em < 1 ? 1 : em;
}

// Whether the face has no weight this heavy, so that fontconfig emboldens the
// regular one. Such a bold keeps the regular advances; like the Windows
// renderer, each character then gets one pixel more.
bool syntheticBold(const skin::Font& font) {
    // Weights below 600 are never treated as bold, so no font is loaded for them.
    if (font.weight < 600) return false;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    // The probe loads the face at a fixed 16 pixels, and the answer is the embolden flag in the
    // fontconfig pattern of the matched font.
    PangoFontDescription* d = describe(font, 16);
    bool synthetic = false;
    if (PangoFont* f = pango_font_map_load_font(map, context, d)) {
        // Only fontconfig-backed fonts carry the flag; for any other font the answer stays false.
        if (PANGO_IS_FC_FONT(f)) {
            FcBool embolden = FcFalse;
            if (FcPatternGetBool(pango_fc_font_get_pattern(PANGO_FC_FONT(f)), FC_EMBOLDEN, 0, &embolden) ==
                FcResultMatch)
                synthetic = embolden == FcTrue;
        }
        g_object_unref(f);
    }
    pango_font_description_free(d);
    g_object_unref(context);
    return synthetic;
}

int emPixels(const skin::Font& font) {
    // A positive height is a cell to convert, a negative one is the em with its sign dropped (-13
    // gives 13), and zero gives 12.
    if (font.height > 0) return emForCell(font, font.height);
    if (font.height < 0) return -font.height;
    return 12;
}

// The routines' measures: from the caller's metrics, or afresh.
int emPixels(const skin::Font& font, FontMetrics* metrics) {
    return metrics ? metrics->EmPixels(font) : emPixels(font);
}

bool syntheticBold(const skin::Font& font, FontMetrics* metrics) {
    return metrics ? metrics->SyntheticBold(font) : syntheticBold(font);
}

// A FontMetrics loads the alias once for its lifetime; without one, SkinLoadFontAlias is called on
// every call.
void loadFontAlias(FontMetrics* metrics) {
    if (metrics)
        metrics->LoadFontAlias();
    else
        SkinLoadFontAlias();
}

// Removes the '&' prefixes ("&&" is a literal '&') and answers the byte offset of
// the character to underline, or -1.
int stripPrefixes(const std::string& in, std::string& out) {
    int underline = -1;
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '&') {
            out += in[i];
            continue;
        }
        // A lone '&' at the very end is dropped and ends the scan.
        if (i + 1 >= in.size()) break;
        if (in[i + 1] == '&') {
            out += '&';
            ++i;
            continue;
        }
        // The prefix itself is not copied: the mnemonic is the byte offset at which the next
        // character will land. If there are several single prefixes, the last one wins. For
        // example, "Save && &Exit" gives "Save & Exit" with an underline at 7.
        underline = static_cast<int>(out.size());
    }
    return underline;
}

void applyFont(PangoLayout* layout, const skin::Font& font, FontMetrics* metrics) {
    PangoFontDescription* d = describe(font, emPixels(font, metrics));
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    cairo_font_options_t* options = cairo_font_options_create();
    // Only ANTIALIASED_QUALITY forces greyscale; every other quality leaves the backend's default.
    cairo_font_options_set_antialias(
        options, font.quality == ANTIALIASED_QUALITY ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_DEFAULT);
    // The options go on the layout's context, so pango_layout_context_changed is needed for the
    // layout to drop what it laid out with the old context.
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);
}

PangoAttrList* fontAttributes(const skin::Font& font, FontMetrics* metrics) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.strikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    // PANGO_SCALE is one pixel of extra letter spacing per character, matching the advance that a
    // synthetic bold gains.
    if (syntheticBold(font, metrics)) pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(PANGO_SCALE));
    return attrs;
}

}  // namespace

void FontMetrics::LoadFontAlias() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock, so concurrent first calls load the alias only once.
    if (aliasLoaded_) return;
    SkinLoadFontAlias();
    aliasLoaded_ = true;
}

int FontMetrics::EmPixels(const skin::Font& font) {
    // Heights of zero or less need no measuring, so they bypass the cache.
    if (font.height <= 0) return emPixels(font);
    // The alias is loaded first, so the measurements are those of the face as the alias resolves
    // it.
    LoadFontAlias();
    // Only the fields that describe() uses form the key; underline, strike-out and quality do not
    // change the metrics.
    auto key = std::make_tuple(familyOf(font), font.weight, font.italic, font.height);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = em_.find(key);
    // emForCell runs while the mutex is held, so a concurrent lookup waits for the measurement.
    if (it == em_.end()) it = em_.emplace(key, emForCell(font, font.height)).first;
    return it->second;
}

bool FontMetrics::SyntheticBold(const skin::Font& font) {
    if (font.weight < 600) return false;
    LoadFontAlias();
    // The key has no height because the probe always loads at 16 pixels.
    auto key = std::make_tuple(familyOf(font), font.weight, font.italic);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = syntheticBold_.find(key);
    if (it == syntheticBold_.end()) it = syntheticBold_.emplace(key, syntheticBold(font)).first;
    return it->second;
}

PangoFontDescription* skin::FontDescription(const skin::Font& font, FontMetrics* metrics) {
    loadFontAlias(metrics);
    return describe(font, emPixels(font, metrics));
}

PangoLayout* skin::CreateTextLayout(cairo_t* cr, const std::string& text, const skin::Font& font, const skin::Rect& rc,
                                    unsigned format, FontMetrics* metrics) {
    loadFontAlias(metrics);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    applyFont(layout, font, metrics);
    std::string shown = text;
    int mnemonic = -1;
    // With DT_NOPREFIX the text is shown verbatim, including every '&'.
    if (!(format & DT_NOPREFIX)) mnemonic = stripPrefixes(text, shown);
    pango_layout_set_text(layout, shown.c_str(), -1);

    PangoAttrList* attrs = fontAttributes(font, metrics);
    if (mnemonic >= 0 && mnemonic < static_cast<int>(shown.size())) {
        PangoAttribute* a = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        a->start_index = static_cast<guint>(mnemonic);
        // The underline spans a whole UTF-8 character from that byte offset, so a multi-byte
        // letter after '&' is underlined in full.
        a->end_index = static_cast<guint>(g_utf8_next_char(shown.c_str() + mnemonic) - shown.c_str());
        pango_attr_list_insert(attrs, a);
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    const bool single = format & DT_SINGLELINE;
    bool bounded = false;
    if (single) pango_layout_set_single_paragraph_mode(layout, TRUE);
    // DT_WORDBREAK is ignored together with DT_SINGLELINE; DT_EDITCONTROL also lets a word that is
    // too long break between characters.
    if ((format & DT_WORDBREAK) && !single) {
        pango_layout_set_width(layout, rc.width() * PANGO_SCALE);
        pango_layout_set_wrap(layout, (format & DT_EDITCONTROL) ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_WORD);
        bounded = true;
    }
    if (format & DT_END_ELLIPSIS) {
        pango_layout_set_width(layout, rc.width() * PANGO_SCALE);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        // Wrapped text keeps its lines and loses only what does not fit.
        if (bounded) pango_layout_set_height(layout, rc.height() * PANGO_SCALE);
        bounded = true;
    }
    // Alignment acts only within a set width; unbounded layouts are instead positioned by
    // DrawText.
    if (bounded) {
        PangoAlignment align = PANGO_ALIGN_LEFT;
        if (format & DT_CENTER)
            align = PANGO_ALIGN_CENTER;
        else if (format & DT_RIGHT)
            align = PANGO_ALIGN_RIGHT;
        pango_layout_set_alignment(layout, align);
    }
    return layout;
}

void skin::DrawText(cairo_t* cr, const std::string& text, const skin::Font& font, COLORREF colour, const skin::Rect& rc,
                    unsigned format, FontMetrics* metrics) {
    // Empty text draws nothing and creates no layout.
    if (text.empty()) return;
    PangoLayout* layout = skin::CreateTextLayout(cr, text, font, rc, format, metrics);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    int x = rc.left, y = rc.top;
    // A width of -1 means none was set; a bounded layout is already aligned by Pango inside its
    // width, so shifting it again would misplace it. For example, a 200-pixel rectangle with
    // 80-pixel text centred gives x = left + 60.
    if (pango_layout_get_width(layout) < 0) {
        // Unbounded: the whole text is placed as one block.
        if (format & DT_CENTER)
            x = rc.left + (rc.width() - logical.width) / 2;
        else if (format & DT_RIGHT)
            x = rc.right - logical.width;
    }
    // Only single-line text is placed vertically; multi-line text always starts at the top.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            y = rc.top + (rc.height() - logical.height) / 2;
        else if (format & DT_BOTTOM)
            y = rc.bottom - logical.height;
    }
    // Save and restore keep the clip and source colour from leaking into the caller's context.
    cairo_save(cr);
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
        cairo_clip(cr);
    }
    skin::SetSourceColour(cr, colour);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

int skin::TextWidth(const std::string& text, const skin::Font& font, FontMetrics* metrics) {
    // A 1x1 scratch surface only provides a cairo context to measure with; nothing is drawn on it.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    loadFontAlias(metrics);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    applyFont(layout, font, metrics);
    pango_layout_set_text(layout, text.c_str(), -1);
    // The synthetic-bold spacing is included so the width matches what DrawText draws; '&'
    // prefixes are not stripped here, so they are counted.
    PangoAttrList* attrs = fontAttributes(font, metrics);
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    // Only the logical width in pixels is returned; the height is discarded.
    return w;
}
