/*
 * Builds the shared pages: the 579 x 350 frame page base (CMainDlg), the message page (CMsgDlg)
 * and the progress page base (CProgressDlg). Each OnInitDialog first runs the base dialog setup,
 * then trims the window style, sizes the page at its dpi, rounds the corners and attaches skinned
 * controls in place of the template's items. A message page lays itself out by m_type, centres on
 * its owner and, in a silent run, ends with IDOK before showing. A progress page refreshes its bar
 * and texts on each timer tick from the ProgressSource it was given.
 */
#include "setup/skin/CommonPages.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "setup/skin/StringTable.h"

namespace {

// Style bits a page keeps; every other bit of the template's style is cleared.
constexpr std::uint32_t kKeptStyle =
    kWsVisible | kWsClipSiblings | kWsClipChildren | kWsSysMenu | kWsMinimizeBox | kWsMaximizeBox;
constexpr COLORREF kPageBack = 0x1C1C1C;

void setTitle(CArdDialogBase& page) {
    if (GtkWidget* w = page.GetGtkWindow()) gtk_window_set_title(GTK_WINDOW(w), kArdPageTitle);
}

// Statics on the dark page background, word-wrapped in the page face at `fontSize`.
ArdStaticStyle staticStyle(COLORREF text, int fontSize) {
    ArdStaticStyle s;
    s.textColour = text;
    s.backColour = kPageBack;
    s.fontSize = fontSize;
    s.fontFace = kArdPageFace;
    s.flags = kArdStaticWordWrap | 0x40;  // 0x240, word-wrapped
    return s;
}

}  // namespace

// Full-size page

CMainDlg::CMainDlg(int templateId, bool silent, CArdDialogBase* parent)
    : CArdFrameDialog(templateId, parent), m_silent(silent) {
    LoadPngResource(m_icon, kArdWindowIcon);
}

int CMainDlg::OnInitDialog() {
    CArdDialogBase::OnInitDialog();
    PageWindow& w = Window();
    // Clipping is turned off and the minimise box added before sizing; the later mask with
    // kKeptStyle keeps the minimise box and drops everything not listed.
    w.setStyle((w.style() & ~(kWsClipSiblings | kWsClipChildren)) | kWsMinimizeBox);
    if (GtkWidget* gw = GetGtkWindow(); gw && m_icon) {
        cairo_surface_t* s = m_icon.get();
        // The window icon needs a pixbuf, so the PNG surface is copied; gtk_window_set_icon takes
        // its own reference, so ours is released.
        GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, cairo_image_surface_get_width(s),
                                                    cairo_image_surface_get_height(s));
        if (pb) {
            gtk_window_set_icon(GTK_WINDOW(gw), pb);
            g_object_unref(pb);
        }
    }
    m_designHeight = skin::Scale(350, m_pageDpi);
    m_designWidth = skin::Scale(579, m_pageDpi);
    SetPageSize(m_designWidth, m_designHeight);
    SetCornerRadius(10);
    w.setStyle(w.style() & kKeptStyle);
    CreateCaptionButtons(0, 0, skin::ImageSet{100, 100, 100, 100}, skin::ImageSet{101, 101, 101, 101});
    m_closeButton.SetColours({0x1C1C1C, 0x1C1C1C, 0x363636, 0x363636}, kPageBack, 0x202020);
    m_closeButton.SetRadius(0);
    // At 96 dpi the 20 x 20 close button spans x 544 to 564, 15 pixels in from the page's right
    // edge and 20 from the top.
    m_closeButton.SetBounds(skin::Scale(544, m_pageDpi), skin::Scale(20, m_pageDpi), skin::Scale(20, m_pageDpi),
                            skin::Scale(20, m_pageDpi));
    setTitle(*this);
    return 1;
}

void CMainDlg::CreateBadge() {
    ArdButtonStyle s;
    s.textDisabled = s.textNormal = s.textPressed = s.textHover = 0x5A8600;
    s.backDisabled = s.backNormal = s.backPressed = s.backHover = 0x303E15;
    s.canvasColour = kPageBack;
    s.borderColour = 0x303E15;
    s.fontSize = 20;
    s.fontFace = kArdPageFace;
    s.radius = 4;
    m_badgeButton.SetWindowText("");
    m_badgeButton.AttachItem(kArdBadgeId, this, s, m_pageDpi);
    m_badgeButton.SetBounds(250, 166, 78, 25);
}

void CMainDlg::ShowMessage(int stringId) {
    // Type 1 hides the Cancel button, so the page offers only OK; in a silent run it answers IDOK
    // without a window.
    CMsgDlg dlg(m_silent, this);
    dlg.m_dpi = m_pageDpi;
    dlg.m_message = LoadString(stringId);
    dlg.m_type = 1;
    dlg.DoModal();
}

// Message page

CMsgDlg::CMsgDlg(bool silent, CArdDialogBase* parent) : CArdFrameDialog(kArdMsgTemplate, parent), m_silent(silent) {}

bool CMsgDlg::ShowsOnCreate() const { return !m_silent; }

int CMsgDlg::DoModal() {
    // When the call is run on the UI thread instead, that run's result is returned as it stands.
    if (auto result = RunModalOnUiThread([this] { return DoModal(); })) return *result;
    if (m_silent) {
        // Answered at once, without a window.
        CreateDetached();
        if (!IsEnded()) EndDialog(IDOK);
        DestroyWindow();
        return GetResult();
    }
    return CArdFrameDialog::DoModal();
}

// The OK and Cancel buttons, their texts in the page's language (the thread's).
void CMsgDlg::attachButtons(int dpi) {
    ArdButtonStyle ok;
    ok.textDisabled = ok.textNormal = ok.textPressed = ok.textHover = 0xFFFFFF;
    ok.backDisabled = 0x344510;
    ok.backNormal = 0x5A8600;
    ok.backPressed = ok.backHover = 0x63A100;
    ok.borderColour = ok.canvasColour = kPageBack;
    ok.fontSize = 18;
    ok.fontFace = kArdPageFace;
    ok.borderStates = 15;
    ArdButtonStyle cancel = ok;
    cancel.textDisabled = 0x585858;
    cancel.backDisabled = cancel.backNormal = 0x272727;
    cancel.backPressed = cancel.backHover = 0x363636;
    m_okButton.AttachItem(IDOK, this, ok, dpi);
    m_cancelButton.AttachItem(IDCANCEL, this, cancel, dpi);
    m_okButton.m_radius = m_cancelButton.m_radius = 3;
    // In the page's language (the thread's).
    if (m_okButton.GetWindowText().empty()) m_okButton.SetText(LoadString(IDS_MSG_OK));
    if (m_cancelButton.GetWindowText().empty()) m_cancelButton.SetText(LoadString(IDS_MSG_CANCEL));

}

// Centred on the owner (the parent page, else the work area), and kept
// inside the work area: an owner at the screen's edge must not push it out.
void CMsgDlg::centreOn(CArdDialogBase* owner) {
    skin::Rect own = GetWindowRect();
    skin::Rect on = owner ? owner->GetWindowRect() : Window().workArea();
    if (on.width() > 0 && on.height() > 0) {
        // With owner 800 x 600 at (0, 0) and a 600 x 140 box: x = 100, y = 230. An owner at x =
        // -500 gives x = -400, clamped to the work area's left edge.
        int x = on.left + (on.width() - own.width()) / 2, y = on.top + (on.height() - own.height()) / 2;
        const skin::Rect work = owner ? owner->Window().workArea() : Window().workArea();
        if (work.width() > 0 && work.height() > 0) {
            // The upper bound is applied first, so a box wider than the work area still ends at
            // work.left.
            x = std::max(work.left, std::min(x, work.right - own.width()));
            y = std::max(work.top, std::min(y, work.bottom - own.height()));
        }
        Window().setRect(skin::Rect{x, y, x + own.width(), y + own.height()});
    }
}

int CMsgDlg::OnInitDialog() {
    CArdDialogBase::OnInitDialog();
    m_backgroundColour = kPageBack;
    PageWindow& w = Window();
    w.setStyle(w.style() & kKeptStyle & ~(kWsClipSiblings | kWsClipChildren));
    const int dpi = m_dpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    // Never wider than the page it belongs to: a narrower owner gets a box
    // of its own width, the texts wrapped to it.
    CArdDialogBase* owner = GetParentPage();
    const int ownerWidth = owner ? owner->GetWindowRect().width() : 0;
    m_designHeight = sc(140);
    // An owner 500 wide at a dpi where sc(v) == v gives a box 500 wide and texts 452 wide (24
    // pixels of margin each side).
    m_designWidth = ownerWidth > 0 ? std::min(sc(600), ownerWidth) : sc(600);
    const int textWidth = m_designWidth - 2 * sc(24);
    SetPageSize(m_designWidth, m_designHeight);
    SetCornerRadius(10);

    // Types 0 to 2 share one layout: message text on top, buttons at 86; the detail static is
    // attached but hidden.
    if (m_type != 3) {
        m_messageStatic.AttachItem(kArdMsgTextId, this, staticStyle(0xFFFFFF, 20), dpi);
        m_messageStatic.SetText(m_message);
        m_messageStatic.MoveWindow(sc(24), sc(20), textWidth, sc(54));
        m_detailStatic.AttachItem(kArdMsgDetailId, this, staticStyle(0xD2D2D2, 20), dpi);
        m_detailStatic.ShowWindow(false);
    }

    attachButtons(dpi);
    // Type 3 is 50 pixels taller, with a detail line between title and buttons.
    const int buttonTop = m_type == 3 ? 136 : 86;
    m_okButton.SetBounds(sc(24), sc(buttonTop), sc(89), sc(32));
    m_cancelButton.SetBounds(sc(123), sc(buttonTop), sc(89), sc(32));
    if (m_type == 1) m_cancelButton.ShowWindow(false);
    // Type 2 replaces the OK text set in attachButtons with the upgrade label.
    if (m_type == 2) m_okButton.SetText(LoadString(IDS_UPGRADE));
    if (m_type == 3) {
        m_designHeight = sc(190);
        SetPageSize(m_designWidth, m_designHeight);
        SetCornerRadius(10);
        m_messageStatic.AttachItem(kArdMsgTextId, this, staticStyle(0xFFFFFF, 24), dpi);
        m_messageStatic.SetText(m_message);
        m_messageStatic.MoveWindow(sc(24), sc(20), textWidth, sc(50));
        m_detailStatic.AttachItem(kArdMsgDetailId, this, staticStyle(0xD2D2D2, 20), dpi);
        m_detailStatic.SetText(m_detail);
        m_detailStatic.MoveWindow(sc(24), sc(86), textWidth, sc(40));
    }

    setTitle(*this);
    centreOn(owner);
    // Called after layout, so a silent message page is complete but answered at once.
    if (m_silent) EndDialog(IDOK);
    return 1;
}

bool CMsgDlg::OnCommand(int id) {
    // The template's own OK item id closes the page like IDOK.
    if (id == IDOK || id == kArdMsgOkCommand) {
        EndDialog(IDOK);
        return true;
    }
    if (id == IDCANCEL) {
        EndDialog(IDCANCEL);
        return true;
    }
    return false;
}

// Progress page base

CProgressDlg::CProgressDlg(int templateId, bool silent, skin::ProgressSource progress, CArdDialogBase* parent)
    : CMainDlg(templateId, silent, parent), m_progressSource(std::move(progress)) {
    // White bar with no border and no parent background to paint under it.
    m_progressBar.m_backColour = 0xFFFFFF;
    m_progressBar.m_borderColour = 0xFFFFFF;
    m_progressBar.m_drawBorder = 0;
    m_progressBar.m_parentBackground = nullptr;
}

int CProgressDlg::OnInitDialog() { return CMainDlg::OnInitDialog(); }

bool CProgressDlg::ShowsOnCreate() const { return !m_silent; }

bool CProgressDlg::OnCommand(int id) {
    if (id == kArdFinishId) {
        EndDialog(IDOK);
        return true;
    }
    return CMainDlg::OnCommand(id);
}

std::intptr_t CProgressDlg::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == kWmTimer) {
        // Only the page's own timer reads the progress; any other timer message is swallowed here
        // too, not passed to CMainDlg.
        if (m_timerId != 0 && static_cast<int>(wParam) == m_timerId && m_progressSource) {
            auto [percent, status] = m_progressSource();
            UpdateProgress(percent, status);
        }
        return 0;
    }
    return CMainDlg::WindowProc(message, wParam, lParam);
}

void CProgressDlg::UpdateProgress(int percent, const std::string& status) {
    m_progressBar.SetPos(percent);
    m_statusStatic.SetText(status);
    const std::string number = std::to_string(percent);
    // Percent 42 with status "Copying" shows "Copying(42%)" when the status-percent static is on
    // the page, else "42%".
    if (m_statusPercentStatic.IsCreated())
        m_percentStatic.SetText(status + "(" + number + "%)");
    else
        m_percentStatic.SetText(number + "%");
}
