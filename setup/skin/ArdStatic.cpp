/*
 * Sets up a static text or image item from a style, in place of a page placeholder, and paints it.
 * AttachItem turns the style's flags into font and layout fields before Create. m_directPaint
 * decides whether painting goes straight onto the page or into a group laid over the parent's
 * background image. DrawContent fills the background, adds the optional bottom line, then draws
 * either text or an image.
 */
#include "setup/skin/ArdStatic.h"

#include "setup/skin/ArdDialogBase.h"

int CArdStatic::AttachItem(int id, CArdDialogBase* page, ArdStaticStyle style, int dpi) {
    m_textColour = style.textColour;
    m_backColour = style.backColour;
    m_fillBackground = 1;
    // The style's font size is scaled by dpi.
    m_fontHeight = skin::Scale(style.fontSize, dpi);
    m_fontFace = style.fontFace;
    const int f = style.flags;
    m_fontWeight = (f & kArdStaticBold) ? FW_BOLD : FW_NORMAL;
    m_italic = (f & kArdStaticItalic) ? 1 : 0;
    m_underline = (f & kArdStaticUnderline) ? 1 : 0;
    m_strikeOut = (f & kArdStaticStrikeOut) ? 1 : 0;
    m_fontQuality = (f & kArdStaticAntialiased) ? ANTIALIASED_QUALITY : DEFAULT_QUALITY;
    // Centred wins over right; with neither flag the existing alignment bits stay.
    if (f & kArdStaticCentred)
        m_textFormat |= DT_CENTER;
    else if (f & kArdStaticRight)
        m_textFormat |= DT_RIGHT;
    // Single line wins over word wrap; the flags only set or clear bits, so other format bits are
    // kept.
    if (f & kArdStaticSingleLine) {
        m_textFormat &= ~(DT_WORDBREAK | DT_EDITCONTROL);
        m_textFormat |= DT_SINGLELINE;
    } else if (f & kArdStaticWordWrap) {
        m_textFormat &= ~DT_SINGLELINE;
        m_textFormat |= DT_WORDBREAK | DT_EDITCONTROL;
    }
    // Only the second image id is used; a nonzero one switches the control to a stretched image.
    if (style.imageIds[1]) {
        LoadPngResource(m_image, style.imageIds[1]);
        m_imageMode = m_stretchImage = 1;
    }

    // Without a page the style is still applied, but nothing is created and 0 is returned.
    if (!page) return 0;
    Placement place = TakePlaceholder(id, page, true);
    // m_text is read after TakePlaceholder, so it sees the window text that call left.
    m_text = m_windowText;
    m_font = skin::Font{m_fontFace,       m_fontHeight,     m_fontWeight, m_italic != 0,
                        m_underline != 0, m_strikeOut != 0, m_fontQuality};
    Create(page, id, place.rect, place.visible);
    return 1;
}

void CArdStatic::OnSize() {
    // The client rectangle starts at the origin, with the control's own size.
    m_clientRect = skin::Rect{0, 0, m_rect.width(), m_rect.height()};
    Invalidate();
}

void CArdStatic::SetText(const std::string& text) {
    m_text = text;
    // Drawn straight on the page: the window text changes too, and the page
    // repaints behind it.
    if (m_directPaint)
        SetWindowText(text);
    else
        Invalidate();
}

// Measures the window text, not m_text, with the control's font.
int CArdStatic::GetTextWidth() const { return skin::TextWidth(GetWindowText(), m_font, Fonts()); }

void CArdStatic::OnPaint(cairo_t* cr) {
    if (m_directPaint) {
        DrawContent(cr);
        return;
    }
    cairo_push_group(cr);
    if (m_parentBackground && *m_parentBackground) {
        cairo_set_source_surface(cr, m_parentBackground->get(), -m_rect.left, -m_rect.top);
        cairo_paint(cr);
    }
    DrawContent(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

void CArdStatic::DrawContent(cairo_t* cr) {
    const skin::Rect& c = m_clientRect;
    auto fill = [&] {
        skin::SetSourceColour(cr, m_backColour);
        cairo_rectangle(cr, c.left, c.top, c.width(), c.height());
        cairo_fill(cr);
    };
    if (m_fillBackground) fill();
    // Underline mode fills even when m_fillBackground is off; the line is the bottom pixel row.
    if (m_underlineMode) {
        fill();
        if (m_bottomLine) {
            skin::SetSourceColour(cr, kArdStaticBottomLineColour);
            cairo_rectangle(cr, c.left, c.bottom - 1, c.width(), 1);
            cairo_fill(cr);
        }
    }
    if (!m_imageMode) {
        skin::DrawText(cr, m_text, m_font, m_textColour, c, m_textFormat, Fonts());
        return;
    }
    cairo_surface_t* img = m_image.get();
    if (!img) return;
    const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
    if (iw <= 0 || ih <= 0) return;
    cairo_save(cr);
    // A 50x20 image in a 100x40 client area is scaled by 2 on both axes.
    if (m_stretchImage) {
        cairo_rectangle(cr, c.left, c.top, c.width(), c.height());
        cairo_clip(cr);
        cairo_translate(cr, c.left, c.top);
        cairo_scale(cr, static_cast<double>(c.width()) / iw, static_cast<double>(c.height()) / ih);
        cairo_set_source_surface(cr, img, 0, 0);
    } else {
        // Unstretched images are centred: a 60-pixel-wide image in 100 pixels starts 20 pixels in.
        cairo_set_source_surface(cr, img, c.left + (c.width() - iw) / 2, c.top + (c.height() - ih) / 2);
    }
    cairo_paint(cr);
    // Restoring undoes the clip and transform for later drawing.
    cairo_restore(cr);
}
