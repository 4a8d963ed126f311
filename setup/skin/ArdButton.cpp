/*
 * Draws owner-painted buttons with cairo in four states (disabled, normal, pressed and hover),
 * each with its own text colour, background colour and image, kept in four-slot arrays indexed by
 * the state. AttachItem copies a style, loads its images and scales sizes by the dpi; subclass
 * then builds the font and creates the widget in place of the page's placeholder; SetBounds sizes
 * it and rebuilds its rounded clip region. Pointer events update the pressed and hover flags and
 * repaint, and a release inside the button sends its id to the page as a command. The icon button
 * adds a second image set for the selected state and places its icon and text at given offsets.
 */
#include "setup/skin/ArdButton.h"

#include <gtk/gtk.h>

#include "setup/skin/ArdDialogBase.h"

namespace {

constexpr unsigned kDefaultButtonFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_TABSTOP;

// The colour and image arrays are filled in the order disabled, normal, pressed, hover and indexed
// by the state value; this table follows the same order.
constexpr int kBorderBitOfState[4] = {kArdBorderDisabled, kArdBorderNormal, kArdBorderPressed, kArdBorderHover};

void loadSet(std::array<skin::Image, 4>& images, const std::array<int, 4>& ids) {
    // Every slot is cleared first, so an id of 0 leaves that slot without an image instead of
    // keeping an earlier one.
    for (size_t i = 0; i < 4; ++i) {
        images[i].reset();
        if (ids[i]) LoadPngResource(images[i], ids[i]);
    }
}

void clipToRegion(cairo_t* cr, const cairo_region_t* region) {
    // With no region nothing is clipped; otherwise all the rectangles join one path before a
    // single clip, so the clip is their union.
    if (!region) return;
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_clip(cr);
}

}  // namespace

CArdButton::CArdButton() {
    ArdButtonStyle defaults;
    m_textColour = {defaults.textDisabled, defaults.textNormal, defaults.textPressed, defaults.textHover};
    m_backColour = {defaults.backDisabled, defaults.backNormal, defaults.backPressed, defaults.backHover};
}

CArdButton::~CArdButton() {
    if (m_region) cairo_region_destroy(m_region);
}

int CArdButton::subclass(int id, CArdDialogBase* page) {
    // Without a page nothing is created and 0 is returned.
    if (!page) return 0;
    Placement place = TakePlaceholder(id, page, true);
    // The font is built from the face, height and underline already set, so AttachItem sets those
    // before calling this.
    m_font = skin::Font{m_fontFace, m_fontHeight, FW_NORMAL, false, m_underline != 0, false, DEFAULT_QUALITY};
    Create(page, id, place.rect, place.visible);
    return 1;
}

int CArdButton::AttachItem(int id, CArdDialogBase* page, ArdButtonStyle style, int dpi) {
    m_textColour = {style.textDisabled, style.textNormal, style.textPressed, style.textHover};
    m_backColour = {style.backDisabled, style.backNormal, style.backPressed, style.backHover};
    // The images change only when the style has a normal image; otherwise the earlier images and
    // m_hasImages stay, and text is drawn if no images were ever loaded.
    if (style.imageNormal) {
        loadSet(m_image, {style.imageDisabled, style.imageNormal, style.imagePressed, style.imageHover});
        m_hasImages = 1;
    }
    m_borderColour = style.borderColour;
    m_canvasColour = style.canvasColour;
    m_fontHeight = skin::Scale(style.fontSize, dpi);
    m_fontFace = style.fontFace;
    m_radius = style.radius;
    m_borderStates = style.borderStates;
    return subclass(id, page);
}

void CArdButton::SetBounds(int x, int y, int w, int h) {
    MoveWindow(x, y, w, h);
    // The drawing rectangle reaches 2 pixels past each edge: a 100 by 30 button gets {-2, -2, 102,
    // 32}, and the frame, inset by 2 again, runs from 0 to 100.
    m_drawRect = skin::Rect{-2, -2, w + 2, h + 2};
    if (m_region) cairo_region_destroy(m_region);
    // The old region is destroyed and the pointer cleared before a region is made for the new
    // size.
    m_region = nullptr;
    CreateRoundRegion(&m_region, m_drawRect, m_radius, kArdCornersAll);
    Invalidate();
}

void CArdButton::SetToolTip(const std::string& text) {
    SetTooltip(text);
    m_toolTipCreated = 1;
}

int CArdButton::GetTextWidth() const { return skin::TextWidth(GetWindowText(), m_font, Fonts()); }

int CArdButton::CurrentState() const {
    // Disabled wins over selection, press and hover.
    if (!IsWindowEnabled()) return kArdStateDisabled;
    // A press held after the pointer left draws normal; a selected button stays pressed.
    if (m_selected || (m_pressed && m_hover)) return kArdStatePressed;
    if (m_hover) return kArdStateHover;
    return kArdStateNormal;
}

void CArdButton::chooseState(int state) {
    m_currentText = m_textColour[state];
    m_currentBack = m_backColour[state];
    m_currentImage = m_image[state];
}

void CArdButton::copyParentBackground(cairo_t* cr) const {
    // Nothing is copied when there is no parent surface or it is empty; the surface is offset by
    // minus the button's position, so the part of the parent behind the button fills it.
    if (!m_parentBackground || !*m_parentBackground) return;
    cairo_save(cr);
    cairo_set_source_surface(cr, m_parentBackground->get(), -m_rect.left, -m_rect.top);
    cairo_rectangle(cr, 0, 0, m_rect.width(), m_rect.height());
    cairo_fill(cr);
    cairo_restore(cr);
}

void CArdButton::OnPaint(cairo_t* cr) {
    const skin::Rect& d = m_drawRect;
    // A button not yet sized has an empty rectangle and draws nothing.
    if (d.width() <= 0 || d.height() <= 0) return;
    const int state = CurrentState();
    chooseState(state);
    cairo_save(cr);
    clipToRegion(cr, m_region);
    // Every layer is drawn into one group and then painted once through the rounded clip.
    cairo_push_group(cr);
    skin::SetSourceColour(cr, m_canvasColour);
    cairo_rectangle(cr, d.left, d.top, d.width(), d.height());
    cairo_fill(cr);
    copyParentBackground(cr);
    if (m_fillBackground) {
        if (m_cornerFill)
            FillRoundRectCorners(cr, d.left + 2, d.top + 2, d.right - 3, d.bottom - 3, m_radius, m_currentBack,
                                 m_cornerBits);
        else
            FillRoundRect(cr, d.left + 2, d.top + 2, d.right - 3, d.bottom - 3, m_radius, m_currentBack);
    }
    if (m_hasImages) {
        if (cairo_surface_t* img = m_currentImage.get()) {
            const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
            // The image is centred, with an odd leftover put on the right: a drawing width of 104
            // and an image width of 21 give (104 - 21 + 1) / 2 = 42.
            cairo_set_source_surface(cr, img, d.left + (d.width() - iw + 1) / 2, d.top + (d.height() - ih + 1) / 2);
            cairo_paint(cr);
        }
    } else {
        // With no format set, the text is centred on one line; a set format is used as given, with
        // the rectangle moved 1 pixel right.
        if (m_textFormat == 0) {
            skin::DrawText(cr, GetWindowText(), m_font, m_currentText, d, kDefaultButtonFormat, Fonts());
        } else {
            skin::Rect rc = d;
            rc.left += 1;
            skin::DrawText(cr, GetWindowText(), m_font, m_currentText, rc, m_textFormat, Fonts());
        }
        // The selection bar is 4 pixels tall, 8 pixels above the bottom, and inset 10 pixels from
        // each side.
        if (m_selected && m_showSelectionBar)
            FillRoundRect(cr, d.left + 10, d.bottom - 8, (d.right - 10) - (d.left + 10), 4, 0, kArdSelectionBarColour);
    }
    // The frame is drawn only in states whose bit is set in m_borderStates.
    if (m_borderStates & kBorderBitOfState[state])
        DrawRoundFrame(cr, d.left + 2, d.top + 2, d.right - 2, d.bottom - 2, m_radius, m_borderColour);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
    cairo_restore(cr);
}

void CArdButton::OnLButtonDown(int, int) {
    m_pressed = true;
    Invalidate();
}

void CArdButton::OnLButtonUp(int x, int y) {
    // A click needs a press that began on this button, an enabled button and a release inside its
    // bounds; a press dragged out and released gives no command.
    const bool click = m_pressed && IsWindowEnabled() && x >= 0 && y >= 0 && x < m_rect.width() && y < m_rect.height();
    m_pressed = false;
    Invalidate();
    if (click && m_page) m_page->SendCommand(m_id);  // last: the command may end the page
}

void CArdButton::OnMouseEnter() {
    // The pointer came in: hover at once (no hover delay to wait for).
    m_tracking = 1;
    OnHoverEnter();
}

void CArdButton::OnMouseLeave() { OnHoverLeave(); }

void CArdButton::OnHoverEnter() {
    m_hover = 1;
    m_tracking = 0;
    setCursor(true);
    Invalidate();
}

void CArdButton::OnHoverLeave() {
    m_hover = 0;
    m_tracking = 0;
    setCursor(false);
    Invalidate();
}

void CArdButton::setCursor(bool hovering) const {
    // Only cursor modes 1 ("pointer") and 2 ("default") change the cursor; on leave, the canvas
    // window's cursor is cleared back to its inherited one.
    if (m_cursorMode != 1 && m_cursorMode != 2) return;
    GtkWidget* canvas = m_page ? m_page->GetCanvas() : nullptr;
    GdkWindow* window = canvas ? gtk_widget_get_window(canvas) : nullptr;
    if (!window) return;
    if (!hovering) {
        gdk_window_set_cursor(window, nullptr);
        return;
    }
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gdk_window_get_display(window), m_cursorMode == 1 ? "pointer" : "default");
    gdk_window_set_cursor(window, cursor);
    // The window keeps its own reference to the cursor, so this one is dropped.
    if (cursor) g_object_unref(cursor);
}

// Icon button

CArdIconButton::CArdIconButton() { m_backColour = {0x4D4D4D, 0x4D4D4D, 0x4D4D4D, 0x4D4D4D}; }

int CArdIconButton::AttachItem(int id, CArdDialogBase* page, ArdIconButtonStyle style, int dpi) {
    m_textColour = {style.textDisabled, style.textNormal, style.textPressed, style.textHover};
    m_backColour = {style.backDisabled, style.backNormal, style.backPressed, style.backHover};
    if (style.imageNormal) {
        loadSet(m_image, {style.imageDisabled, style.imageNormal, style.imagePressed, style.imageHover});
        m_hasImages = 1;
    }
    // The icon set, when given, is the one shown while the button is selected.
    if (style.iconNormal) {
        loadSet(m_icon, {style.iconDisabled, style.iconNormal, style.iconPressed, style.iconHover});
        m_hasImages = 1;
    }
    // All offsets, sizes and the radius of the icon button scale with the dpi.
    m_iconX = skin::Scale(style.iconX, dpi);
    m_iconY = skin::Scale(style.iconY, dpi);
    m_iconWidth = skin::Scale(style.iconWidth, dpi);
    m_iconHeight = skin::Scale(style.iconHeight, dpi);
    m_textX = skin::Scale(style.textX, dpi);
    m_textY = skin::Scale(style.textY, dpi);
    m_fontHeight = skin::Scale(style.fontSize, dpi);
    m_fontFace = style.fontFace;
    m_radius = skin::Scale(style.radius, dpi);
    return subclass(id, page);
}

int CArdIconButton::CurrentState() const {
    if (!IsWindowEnabled()) return kArdStateDisabled;
    if (m_pressed) return kArdStatePressed;  // held down, pointer over it or not
    if (m_hover) return kArdStateHover;
    return kArdStateNormal;
}

int CArdIconButton::NaturalOffset(int box, int image) {
    const int d = box - image;
    // Example: a box of 24 and an image of 17 leave 7, giving 3 + 1 + 1 = 5; an image as large as
    // the box or larger gets 0, so it is never moved left or up.
    return d > 0 ? d / 2 + d % 2 + 1 : 0;
}

void CArdIconButton::OnPaint(cairo_t* cr) {
    const int w = m_rect.width(), h = m_rect.height();
    if (w <= 0 || h <= 0) return;
    const int state = CurrentState();
    chooseState(state);
    // A selected icon button shows the icon set for its state; otherwise it shows the image set.
    m_currentImage = (m_selected ? m_icon : m_image)[state];
    cairo_save(cr);
    clipToRegion(cr, m_region);
    cairo_push_group(cr);
    // The whole widget first takes the state's background colour; the parent background copied
    // next covers it wherever that surface exists.
    skin::SetSourceColour(cr, m_currentBack);
    cairo_paint(cr);
    copyParentBackground(cr);
    if (cairo_surface_t* img = m_currentImage.get()) {
        const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
        cairo_save(cr);
        if (m_iconNaturalSize) {
            cairo_set_source_surface(cr, img, m_iconX + NaturalOffset(m_iconWidth, iw),
                                     m_iconY + NaturalOffset(m_iconHeight, ih));
            cairo_paint(cr);
        } else if (iw > 0 && ih > 0 && m_iconWidth > 0 && m_iconHeight > 0) {
            cairo_rectangle(cr, m_iconX, m_iconY, m_iconWidth, m_iconHeight);
            cairo_clip(cr);
            cairo_translate(cr, m_iconX, m_iconY);
            cairo_scale(cr, static_cast<double>(m_iconWidth) / iw, static_cast<double>(m_iconHeight) / ih);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
            cairo_paint(cr);
        }
        cairo_restore(cr);
    }
    const std::string& text = GetWindowText();
    const int fh = m_fontHeight;
    const int chars = static_cast<int>(g_utf8_strlen(text.c_str(), -1));
    // The text rectangle is one font height wide per character; g_utf8_strlen counts characters,
    // not bytes, so multibyte text is not over-measured.
    skin::DrawText(cr, text, m_font, m_currentText, skin::Rect{m_textX, m_textY, m_textX + fh * chars, m_textY + fh},
                   DT_SINGLELINE, Fonts());
    // The frame covers the whole widget and is drawn only when m_drawBorder is set.
    if (m_drawBorder) DrawRoundFrame(cr, 0, 0, w, h, m_radius, m_borderColour);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
    cairo_restore(cr);
}
