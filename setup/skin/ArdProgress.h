#pragma once
// Thin rounded progress bar of the setup pages: a track and a bar, 8 pixels high.
#include "setup/skin/Control.h"

class CArdProgressCtrl : public CControl {
public:
    COLORREF m_barColour = 0;
    COLORREF m_trackColour = 0;
    COLORREF m_backColour = 0xFFFFFF;
    COLORREF m_borderColour = 0xFFFFFF;
    int m_drawBorder = 0;
    const skin::Image* m_parentBackground = nullptr;

    // Places the bar on `page` in place of the item `id`, keeping that item's
    // width and making it 8 pixels high; 1 when attached.
    int AttachItem(int id, CArdDialogBase* page, COLORREF bar, COLORREF track, COLORREF background, COLORREF border,
                   int drawBorder);

    // Range 0-100 until set; the position stays within it.
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const {
        lower = m_lower;
        upper = m_upper;
    }
    // Answers the previous position.
    int SetPos(int position);
    int GetPos() const { return m_position; }
    // Width of the bar's fill for the current position, in pixels.
    int FillWidth() const;

    void OnPaint(cairo_t* cr) override;

private:
    int m_lower = 0, m_upper = 100, m_position = 0;
};
