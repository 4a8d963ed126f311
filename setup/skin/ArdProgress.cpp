/*
 * Attaches a thin progress bar in place of a page item, keeps its position inside the range, and
 * paints the background, the optional parent image, the track, an optional border and the fill.
 * All of these are built in one group and reach the canvas in a single paint.
 */
#include "setup/skin/ArdProgress.h"

#include <algorithm>

#include "setup/skin/ArdDialogBase.h"

namespace {
constexpr int kBarHeight = 8;
}

int CArdProgressCtrl::AttachItem(int id, CArdDialogBase* page, COLORREF bar, COLORREF track, COLORREF background,
                                 COLORREF border, int drawBorder) {
    m_barColour = bar;
    m_trackColour = track;
    m_backColour = background;
    m_borderColour = border;
    m_drawBorder = drawBorder;
    // The colours are stored even without a page, but then nothing is created and 0 is returned.
    if (!page) return 0;
    Placement place = TakePlaceholder(id, page, false);
    // Only the height changes: top, left and width stay those of the item.
    place.rect.bottom = place.rect.top + kBarHeight;
    Create(page, id, place.rect, place.visible);
    return 1;
}

void CArdProgressCtrl::SetRange(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
    // Clamping between min and max keeps std::clamp valid when lower exceeds upper.
    m_position = std::clamp(m_position, std::min(lower, upper), std::max(lower, upper));
    Invalidate();
}

int CArdProgressCtrl::SetPos(int position) {
    const int previous = m_position;
    m_position = std::clamp(position, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    Invalidate();
    return previous;
}

int CArdProgressCtrl::FillWidth() const {
    // Equal bounds would divide by zero, so the fill is empty.
    if (m_upper == m_lower) return 0;
    // With range 0-100, width 200 and position 25, the fill is 25*200/100 = 50 pixels.
    return static_cast<int>(static_cast<double>(m_position) * m_rect.width() / (m_upper - m_lower));
}

void CArdProgressCtrl::OnPaint(cairo_t* cr) {
    const int w = m_rect.width(), h = m_rect.height();
    if (w <= 0 || h <= 0) return;
    cairo_push_group(cr);
    skin::SetSourceColour(cr, m_backColour);
    cairo_paint(cr);
    if (m_parentBackground && *m_parentBackground) {
        // The parent image is offset by the control's position, so the part of the page under the
        // bar shows through.
        cairo_set_source_surface(cr, m_parentBackground->get(), -m_rect.left, -m_rect.top);
        cairo_paint(cr);
    }
    FillRoundRect(cr, 0, 0, w - 1, h - 1, h / 2, m_trackColour);
    if (m_drawBorder) DrawRoundFrame(cr, 0, 0, w + 1, h + 1, h / 2, m_borderColour);
    FillRoundRect(cr, 0, 0, FillWidth() - 1, h - 1, h / 2, m_barColour);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}
