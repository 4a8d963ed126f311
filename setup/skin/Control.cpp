/*
 * Implements the lightweight controls drawn on a page's canvas: placing, moving, showing and
 * removing them, and turning every change into a repaint request of the control's rectangle on its
 * page. Create registers the control with the page and DestroyWindow unregisters it; both are
 * idempotent around m_page. The scroll bar maps positions to pixels proportionally and reports
 * drags to its owner, the spinner advances a GIF animation on a GLib timeout while visible, and
 * the caption button tracks press, hover and pointer-inside state to send its id as a command on
 * release.
 */
#include "setup/skin/Control.h"

#include <gdk/gdk.h>

#include <algorithm>

#include "setup/skin/ArdDialogBase.h"

CControl::~CControl() { DestroyWindow(); }

FontMetrics* CControl::Fonts() const { return m_page ? &m_page->Fonts() : nullptr; }

CControl::Placement CControl::TakePlaceholder(int id, CArdDialogBase* page, bool takeText) {
    Placement place{m_rect, true};
    // Skipping `this` keeps a control already registered under the same id from destroying itself.
    if (CControl* item = page->GetDlgItem(id); item && item != this) {
        place = {item->GetRect(), item->IsWindowVisible()};
        if (takeText && m_windowText.empty()) m_windowText = item->GetWindowText();
        item->DestroyWindow();
    }
    return place;
}

void CControl::Create(CArdDialogBase* page, int id, const skin::Rect& rc, bool visible) {
    // Re-creating first detaches the control from any earlier page.
    DestroyWindow();
    m_id = id;
    m_rect = rc;
    m_visible = visible;
    m_page = page;
    page->AddChild(this);
    OnSize();
    OnShow(visible);
    Invalidate();
}

void CControl::DestroyWindow() {
    if (!m_page) return;
    // Runs before m_page is cleared, since Invalidate and the page removal need the page.
    OnShow(false);
    Invalidate();
    m_page->RemoveChild(this);
    m_page = nullptr;
}

void CControl::MoveWindow(int x, int y, int w, int h) {
    // Both the old and the new rectangle are repainted.
    Invalidate();
    m_rect = skin::Rect{x, y, x + w, y + h};
    OnSize();
    Invalidate();
}

void CControl::ShowWindow(bool visible) {
    if (m_visible == visible) return;
    m_visible = visible;
    OnShow(visible && m_page);
    // Repaints through the page directly: Invalidate does nothing once m_visible is false, and
    // hiding must still clear the old area.
    if (m_page) m_page->InvalidateRect(m_rect);
}

void CControl::EnableWindow(bool enabled) {
    m_enabled = enabled;
    OnEnable(enabled);
    Invalidate();
}

void CControl::SetWindowText(const std::string& text) {
    m_windowText = text;
    Invalidate();
}

void CControl::Invalidate() {
    if (m_page && m_visible) m_page->InvalidateRect(m_rect);
}

// Scroll bar

int CArdScrollBar::length() const { return horizontal ? m_rect.width() : m_rect.height(); }

void CArdScrollBar::OnSize() {
    if (active && contentRange > 0)
        thumbLength = static_cast<int>(static_cast<double>(pageSize) / contentRange * m_rect.height());
    Invalidate();
}

void CArdScrollBar::OnPaint(cairo_t* cr) {
    skin::SetSourceColour(cr, trackColour);
    cairo_rectangle(cr, 0, 0, m_rect.width(), m_rect.height());
    cairo_fill(cr);
    if (!active || contentRange <= 0) return;
    int p = dragging ? dragPosition : position;
    // Position 100 of contentRange 400 on a 200-pixel bar starts the thumb at 50.
    int start = static_cast<int>(static_cast<double>(p) / contentRange * length());
    int x = horizontal ? start : 0, y = horizontal ? 0 : start;
    int w = horizontal ? thumbLength : thickness, h = horizontal ? thickness : thumbLength;
    FillRoundRect(cr, x, y, w, h, thumbRadius, thumbColour);
    if (drawThumbBorder) DrawRoundFrame(cr, x, y, w, h, thumbRadius, thumbBorderColour);
}

void CArdScrollBar::OnLButtonDown(int x, int y) {
    if (!active || contentRange <= 0) return;
    int start = static_cast<int>(static_cast<double>(position) / contentRange * length());
    int along = horizontal ? x : y;
    // Only a press on the thumb starts a drag; presses on the track are ignored.
    if (along >= start && along < start + thumbLength) {
        dragging = 1;
        dragPosition = dragStartPosition = position;
        dragStartX = x;
        dragStartY = y;
    }
}

void CArdScrollBar::OnMouseMove(int x, int y) {
    if (!dragging) return;
    int offset = horizontal ? x - dragStartX : y - dragStartY;
    int travel = length() - thumbLength;
    // Travel 150 pixels (length 200, thumb 50), maxPosition 300: a 75-pixel drag moves 150
    // positions, then clamped to 0..maxPosition.
    int moved = travel > 0 ? static_cast<int>(static_cast<double>(offset) / travel * maxPosition) : 0;
    dragPosition = std::clamp(moved + dragStartPosition, 0, std::max(0, maxPosition));
    // The drag position goes in the high 16 bits of wParam with SB_THUMBTRACK in the low bits; the
    // bar's id is lParam.
    if (owner) owner->SendMessage(kWmVScroll, (static_cast<std::uintptr_t>(dragPosition) << 16) + SB_THUMBTRACK, m_id);
    Invalidate();
}

void CArdScrollBar::OnLButtonUp(int, int) {
    dragging = 0;
    Invalidate();
}

// Spinner

CArdSpinner::~CArdSpinner() {
    // The timeout holds a raw `this`, so it is removed before the animation objects are released.
    stop();
    if (m_iter) g_object_unref(m_iter);
    if (m_animation) g_object_unref(m_animation);
}

bool CArdSpinner::Load(int gifId) {
    stop();
    if (m_iter) g_object_unref(m_iter);
    if (m_animation) g_object_unref(m_animation);
    m_iter = nullptr;
    m_animation = LoadGifResource(gifId);
    if (!m_animation) return false;
    m_iter = gdk_pixbuf_animation_get_iter(m_animation, nullptr);
    // The timer starts only while shown; a hidden spinner starts in OnShow(true).
    if (IsWindowVisible()) schedule();
    Invalidate();
    return true;
}

void CArdSpinner::OnPaint(cairo_t* cr) {
    if (!m_iter) return;
    GdkPixbuf* frame = gdk_pixbuf_animation_iter_get_pixbuf(m_iter);
    if (!frame) return;
    gdk_cairo_set_source_pixbuf(cr, frame, 0, 0);
    cairo_paint(cr);
}

void CArdSpinner::OnShow(bool visible) {
    if (visible)
        schedule();
    else
        stop();
}

void CArdSpinner::schedule() {
    if (!m_iter || m_timer) return;
    int delay = gdk_pixbuf_animation_iter_get_delay_time(m_iter);
    // Frames shorter than 20 ms are shown for 20 ms.
    if (delay < 0) return;  // a still picture
    m_timer = g_timeout_add(static_cast<guint>(std::max(delay, 20)), &CArdSpinner::tick, this);
}

void CArdSpinner::stop() {
    if (m_timer) g_source_remove(m_timer);
    m_timer = 0;
}

gboolean CArdSpinner::tick(gpointer p) {
    auto* self = static_cast<CArdSpinner*>(p);
    // Cleared first because returning G_SOURCE_REMOVE ends this source; without it schedule would
    // see a running timer and not start the next frame.
    self->m_timer = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_pixbuf_animation_iter_advance(self->m_iter, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    self->Invalidate();
    if (self->IsWindowVisible()) self->schedule();
    return G_SOURCE_REMOVE;
}

// Caption button

void CArdCaptionButton::SetColours(const std::array<COLORREF, 4>& backgrounds, COLORREF canvas, COLORREF border) {
    m_back = backgrounds;
    m_canvas = canvas;
    m_border = border;
    Invalidate();
}

void CArdCaptionButton::LoadImages(const std::array<int, 4>& pngIds) {
    for (size_t i = 0; i < 4; ++i) {
        m_images[i].reset();
        if (pngIds[i]) LoadPngResource(m_images[i], pngIds[i]);
    }
    Invalidate();
}

CArdCaptionButton::State CArdCaptionButton::CurrentState() const {
    if (!m_enabled) return Disabled;
    // A button held down while the pointer is outside falls through to Normal, not Hover.
    if (m_pressed && m_inside) return Pressed;
    if (m_hover && !m_pressed) return Hover;
    return Normal;
}

void CArdCaptionButton::OnPaint(cairo_t* cr) {
    const int w = m_rect.width(), h = m_rect.height();
    skin::SetSourceColour(cr, m_canvas);
    // The canvas colour fills the corners left outside the rounded background.
    cairo_paint(cr);
    State s = CurrentState();
    FillRoundRect(cr, 0, 0, w, h, m_radius, m_back[s]);
    // A state without a picture shows only its background; a picture is centred, e.g. 10 x 10 in
    // 20 x 20 at (5, 5).
    if (const skin::Image& img = m_images[s]) {
        int iw = cairo_image_surface_get_width(img.get()), ih = cairo_image_surface_get_height(img.get());
        cairo_set_source_surface(cr, img.get(), (w - iw) / 2, (h - ih) / 2);
        cairo_paint(cr);
    }
}

void CArdCaptionButton::OnLButtonDown(int, int) {
    if (!m_enabled) return;
    m_pressed = m_inside = true;
    Invalidate();
}

void CArdCaptionButton::OnMouseMove(int x, int y) {
    bool inside = x >= 0 && y >= 0 && x < m_rect.width() && y < m_rect.height();
    if (inside != m_inside) {
        m_inside = inside;
        Invalidate();
    }
}

void CArdCaptionButton::OnLButtonUp(int x, int y) {
    bool click = m_pressed && m_enabled && x >= 0 && y >= 0 && x < m_rect.width() && y < m_rect.height();
    m_pressed = false;
    Invalidate();
    // The state is reset and repainted before the command, and the command goes only when the
    // release is inside the button.
    if (click && m_page) m_page->SendCommand(m_id);
}

void CArdCaptionButton::OnMouseEnter() {
    m_hover = m_inside = true;
    Invalidate();
}

void CArdCaptionButton::OnMouseLeave() {
    m_hover = m_inside = false;
    Invalidate();
}
