/*
 * Builds the uninstaller's two pages on top of the shared skin dialogs. Helpers make the shared
 * styles, the page size and a background picture rendered once. Each page's OnInitDialog attaches
 * its controls and places them in design units, scaled by the page's dpi. The confirmation page
 * only maps its two buttons to IDOK and IDCANCEL. The progress page starts the removal run when it
 * opens and gives its base a callback that reads the context's status. The worker's end callback
 * sends WM_UNINSTALL_FINISHED, after which the page shows Close and allows closing.
 */
#include "setup/uninstall/UninstallPages.h"

#include <gtk/gtk.h>

#include <thread>

#include "setup/common/SetupContext.h"
#include "setup/uninstall/UninstallTexts.h"
#include "setup/uninstall/UninstallWorker.h"

namespace {

// The green button of both pages (Uninstall, Close).
ArdButtonStyle greenButton() {
    ArdButtonStyle s;
    s.textDisabled = s.textNormal = s.textPressed = s.textHover = 0xFFFFFF;
    s.backDisabled = 0x344510;
    s.backNormal = 0x5A8600;
    s.backPressed = s.backHover = 0x63A100;
    s.borderColour = 0xEBEBEA;
    s.canvasColour = 0;
    s.fontSize = 20;
    s.fontFace = kArdPageFace;
    s.radius = 0;
    s.borderStates = 0;
    return s;
}

// The same image id fills all four state slots, so the picture does not change on hover or press;
// text and back colour share `colours`.
ArdStaticStyle pictureStyle(int fontSize, int imageId, COLORREF colours = 0) {
    ArdStaticStyle s;
    s.textColour = s.backColour = colours;
    s.fontSize = fontSize;
    s.fontFace = kArdPageFace;
    s.flags = kArdStaticCentred;
    s.imageIds = {imageId, imageId, imageId, imageId};
    return s;
}

ArdStaticStyle textStyle(COLORREF text, int fontSize, int flags) {
    ArdStaticStyle s;
    s.textColour = text;
    s.backColour = 0xFFFFFF;
    s.fontSize = fontSize;
    s.fontFace = kArdPageFace;
    s.flags = flags;
    return s;
}

// The page set-up both pages share: size, square corners, the rendered
// background and the close button's place.
void setUpPage(CMainDlg& page) {
    const int dpi = page.m_pageDpi;
    // The design size must be stored before PrerenderBackground, which sizes the snapshot from
    // m_designWidth and m_designHeight.
    page.m_designHeight = skin::Scale(kUninstallPageHeight, dpi);
    page.m_designWidth = skin::Scale(kUninstallPageWidth, dpi);
    page.SetPageSize(page.m_designWidth, page.m_designHeight);
    page.SetCornerRadius(0);
    page.m_hasBackgroundImage = 1;
    // The picture is loaded before prerendering, which stretches it over the page; without it the
    // snapshot stays as created.
    LoadPngResource(page.m_backgroundImage, kUninstallBackgroundPng);
    PrerenderBackground(page);
    // The page's close button sits at design position (785, 20), 20 x 20, with each value scaled
    // by the same dpi.
    page.m_closeButton.SetBounds(skin::Scale(785, dpi), skin::Scale(20, dpi), skin::Scale(20, dpi),
                                 skin::Scale(20, dpi));
}

// Statics are moved with MoveWindow and buttons with SetBounds, hence two overloads taking the
// same design rectangle.
void place(CArdStatic& s, int dpi, int x, int y, int w, int h) {
    s.MoveWindow(skin::Scale(x, dpi), skin::Scale(y, dpi), skin::Scale(w, dpi), skin::Scale(h, dpi));
}

void place(CArdButton& b, int dpi, int x, int y, int w, int h) {
    b.SetBounds(skin::Scale(x, dpi), skin::Scale(y, dpi), skin::Scale(w, dpi), skin::Scale(h, dpi));
}

}  // namespace

void PrerenderBackground(CArdDialogBase& page) {
    // The old snapshot is released before the new surface is made.
    page.m_backgroundSnapshot.reset();
    // A zero or negative design size falls back to 1, so cairo always gets a valid size; a page
    // never set up gets a 1 x 1 snapshot.
    const int w = page.m_designWidth > 0 ? page.m_designWidth : 1;
    const int h = page.m_designHeight > 0 ? page.m_designHeight : 1;
    skin::Image snapshot = skin::AdoptSurface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    if (page.m_hasBackgroundImage && page.m_backgroundImage) {
        cairo_surface_t* img = page.m_backgroundImage.get();
        const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
        if (iw > 0 && ih > 0) {
            cairo_t* cr = cairo_create(snapshot.get());
            // Separate x and y factors stretch the picture to exactly the page, without keeping
            // its aspect; a 410 x 285 picture on an 820 x 570 page scales by 2 on both axes.
            cairo_scale(cr, static_cast<double>(w) / iw, static_cast<double>(h) / ih);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
        }
    }
    // Flushed so that the drawing is complete before the snapshot is read behind the controls.
    cairo_surface_flush(snapshot.get());
    page.m_backgroundSnapshot = std::move(snapshot);
}

// Confirmation page

CUninstallEnquireDlg::CUninstallEnquireDlg(const SetupContext& ctx, CArdDialogBase* parent)
    : CMainDlg(IDD_UNINSTALL_ENQUIRE, ctx.Choices.IsSilent, parent), m_languageId(skin::GetThreadUILanguage()) {}

int CUninstallEnquireDlg::OnInitDialog() {
    // The base initialisation runs first so the page exists before setUpPage sizes it and the
    // controls attach to it.
    CMainDlg::OnInitDialog();
    setUpPage(*this);
    const int dpi = m_pageDpi;

    ArdStaticStyle title = pictureStyle(16, 103);
    m_titleStatic.AttachItem(IDC_UNINSTALL_TITLE, this, title, dpi);
    m_titleStatic.m_fillBackground = 0;
    // The title gets empty text and is hidden at the end of the initialisation.
    m_titleStatic.SetText("");
    place(m_titleStatic, dpi, 12, 16, 100, 16);

    m_productStatic.AttachItem(IDC_UNINSTALL_PRODUCT, this, pictureStyle(20, kUninstallProductPng), dpi);
    m_productStatic.m_fillBackground = 0;
    place(m_productStatic, dpi, 367, 159, 86, 86);

    // The Uninstall button carries IDC_INSTALL, which OnCommand maps to IDOK.
    m_uninstallButton.AttachItem(IDC_INSTALL, this, greenButton(), dpi);
    m_uninstallButton.m_radius = 2;
    // This points at the page's own snapshot, which lives as long as the page and was already
    // rendered by setUpPage.
    m_uninstallButton.m_parentBackground = &m_backgroundSnapshot;
    place(m_uninstallButton, dpi, 202, 372, 188, 42);

    ArdButtonStyle cancel;
    cancel.textDisabled = 0x999999;
    cancel.textNormal = cancel.textPressed = cancel.textHover = 0x333333;
    cancel.backDisabled = cancel.backNormal = cancel.backPressed = cancel.backHover = 0xFFFFFF;
    cancel.borderColour = 0xCCCCCC;
    cancel.canvasColour = 0;
    cancel.fontSize = 22;
    cancel.fontFace = kArdPageFace;
    cancel.radius = 0;
    cancel.borderStates = 15;
    m_cancelButton.AttachItem(IDC_UNINSTALL_CANCEL, this, cancel, dpi);
    m_cancelButton.m_radius = 2;
    m_cancelButton.m_parentBackground = &m_backgroundSnapshot;
    place(m_cancelButton, dpi, 430, 372, 188, 42);

    m_questionStatic.AttachItem(IDC_UNINSTALL_QUESTION, this,
                                textStyle(0xA09E9C, 20, kArdStaticWordWrap | kArdStaticCentred), dpi);
    m_questionStatic.m_fillBackground = 0;
    place(m_questionStatic, dpi, 160, 265, 500, 70);

    // The texts follow the language captured when the page was constructed, not the one current
    // now.
    const UninstallEnquireTexts texts = EnquireTextsFor(m_languageId);
    m_questionStatic.SetText(texts.question);
    m_uninstallButton.SetWindowText(texts.uninstall);
    m_cancelButton.SetWindowText(texts.cancel);

    m_logoStatic.AttachItem(kArdLogoId, this, pictureStyle(16, 103), dpi);
    m_logoStatic.m_fillBackground = 0;
    place(m_logoStatic, dpi, 260, 60, 0, 0);

    m_titleStatic.ShowWindow(false);
    return 1;
}

bool CUninstallEnquireDlg::OnCommand(int id) {
    // Both ids end the modal loop, and DoModal answers IDOK or IDCANCEL; any other command goes to
    // the base page.
    if (id == IDC_INSTALL) {
        EndDialog(IDOK);
        return true;
    }
    if (id == IDC_UNINSTALL_CANCEL) {
        EndDialog(IDCANCEL);
        return true;
    }
    return CMainDlg::OnCommand(id);
}

// Progress page

CUninstallProgressDlg::CUninstallProgressDlg(RemovalRun& run, CArdDialogBase* parent)
    : CProgressDlg(IDD_PROGRESS, run.Context().Choices.IsSilent,
                   [&status = run.Context().Signals.Status] { return std::pair<int, std::string>(status.Progress(), status.Status()); },
                   parent),
      m_languageId(skin::GetThreadUILanguage()),
      run_(run) {}

CUninstallProgressDlg::~CUninstallProgressDlg() {
    // The worker has nothing left to do once the page saw its end.
    if (m_startedWorker && m_finished) run_.Wait();
}

int CUninstallProgressDlg::OnInitDialog() {
    CProgressDlg::OnInitDialog();
    // The close button stays disabled until OnUninstallFinished; OnCancel also refuses until
    // m_finished is set.
    m_closeButton.EnableWindow(false);
    setUpPage(*this);
    const int dpi = m_pageDpi;

    m_emptyStatic.AttachItem(kArdLogoId, this, pictureStyle(16, 103), dpi);
    m_emptyStatic.m_fillBackground = 0;
    m_emptyStatic.SetText("");
    place(m_emptyStatic, dpi, 260, 60, 0, 0);

    m_progressBar.AttachItem(kArdProgressBarId, this, 0x5A8600, 0x333333, 0x1C1C1C, 0x1C1C1C, 0);
    m_progressBar.m_parentBackground = &m_backgroundSnapshot;
    m_progressBar.MoveWindow(skin::Scale(82, dpi), skin::Scale(332, dpi), skin::Scale(656, dpi), skin::Scale(6, dpi));

    const int centredLine = kArdStaticSingleLine | kArdStaticCentred;
    m_statusStatic.AttachItem(kArdStatusId, this, textStyle(0xA09E9C, 20, centredLine), dpi);
    m_statusStatic.m_directPaint = 0;
    m_statusStatic.m_parentBackground = &m_backgroundSnapshot;
    m_statusStatic.m_fillBackground = 0;
    place(m_statusStatic, dpi, 160, 272, 500, 20);

    ArdStaticStyle percent = textStyle(0xFFFFFF, 49, centredLine);
    percent.backColour = 0xFFFFFF;
    m_percentStatic.AttachItem(kArdPercentId, this, percent, dpi);
    m_percentStatic.m_directPaint = 0;
    m_percentStatic.m_parentBackground = &m_backgroundSnapshot;
    m_percentStatic.m_fillBackground = 0;
    place(m_percentStatic, dpi, 360, 192, 110, 80);

    m_finishButton.AttachItem(kArdFinishId, this, greenButton(), dpi);
    m_finishButton.m_parentBackground = &m_backgroundSnapshot;
    m_finishButton.m_radius = 2;
    place(m_finishButton, dpi, 316, 372, 188, 42);
    m_finishButton.ShowWindow(false);

    m_extraStatic1.AttachItem(IDC_PROGRESS_TICK, this, pictureStyle(20, 149, 0xFFFFFF), dpi);
    m_extraStatic1.m_parentBackground = &m_backgroundSnapshot;
    place(m_extraStatic1, dpi, 188, 216, 24, 24);
    m_extraStatic1.ShowWindow(false);

    m_extraStatic2.AttachItem(IDC_PROGRESS_NOTE, this, textStyle(0xA09E9C, 20, centredLine), dpi);
    m_extraStatic2.m_parentBackground = &m_backgroundSnapshot;
    place(m_extraStatic2, dpi, 220, 218, 65, 20);
    m_extraStatic2.ShowWindow(false);

    // Timer id 1 must match the KillTimer(1) in OnUninstallFinished.
    m_timerId = SetTimer(1, 10);

    // The string table is set before LoadString, so the window title comes from the uninstall
    // strings.
    SetStrings(UninstallStrings());
    m_windowTitle = LoadString(IDS_UNINSTALL_TITLE);
    // The title is set only when a native window exists.
    if (GtkWidget* w = GetGtkWindow()) gtk_window_set_title(GTK_WINDOW(w), m_windowTitle.c_str());

    // The program kind is set in the context before Start, so the worker sees it from its first
    // step.
    run_.Context().Choices.Program = SetupProgram::Uninstall;
    // The worker's end callback sends WM_UNINSTALL_FINISHED, which WindowProc routes to
    // OnUninstallFinished.
    run_.Start([this] { SendMessage(WM_UNINSTALL_FINISHED, 1, 0); });
    // Set only after Start returns; the destructor waits on the run only with this flag set.
    m_startedWorker = true;
    return 1;
}

std::intptr_t CUninstallProgressDlg::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == WM_UNINSTALL_FINISHED) return OnUninstallFinished();
    return CProgressDlg::WindowProc(message, wParam, lParam);
}

void CUninstallProgressDlg::OnCancel() {
    // Until the removal ends, cancel and close requests are ignored, so the page cannot close
    // while the worker runs.
    if (m_finished) CProgressDlg::OnCancel();
}

std::intptr_t CUninstallProgressDlg::OnUninstallFinished() {
    // The timer stops and the progress is set to 100 directly below.
    KillTimer(1);
    m_closeButton.EnableWindow(true);
    const UninstallFinishTexts texts = FinishTextsFor(m_languageId);
    m_finishButton.SetWindowText(texts.close);
    UpdateProgress(100, texts.completion);
    m_finishButton.ShowWindow(true);
    m_closeButton.EnableWindow(true);
    // Set last: from now on OnCancel closes the page and the destructor waits for the run.
    m_finished = true;
    return 0;
}
