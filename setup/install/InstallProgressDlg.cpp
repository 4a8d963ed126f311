/*
 * Implements the installer's progress page and the helpers it reads its texts through: error kinds
 * to string ids, the status line as shown, and the end words by language id. OnInitDialog sizes
 * the page, places its controls, starts timer 1 and then the run. The run reaches the page through
 * SendMessage and through a wakeup of the GLib main context. WindowProc sends the worker's error
 * and finish messages to their handlers, which fill the error line or swap the bar for the end
 * button. Once the worker has been started, DoModal, the destructor and a confirmed cancel each
 * keep serving the main loop until the run stops, then join it.
 */
#include "setup/install/InstallProgressDlg.h"

#include <glib.h>

#include "setup/common/SetupContext.h"
#include "setup/common/SetupVersion.h"
#include "setup/install/InstallTexts.h"
#include "setup/install/InstallHost.h"
#include "setup/install/InstallWorker.h"

namespace {

// COLORREF keeps red in the low byte (0x00BBGGRR), so each hex value reads in the reverse order of
// its RGB comment.
constexpr COLORREF kPageBack = 0x1C1C1C;       // RGB(28,28,28)
constexpr COLORREF kGreen = 0x5A8600;          // RGB(0,134,90)
constexpr COLORREF kTrack = 0x333333;          // RGB(51,51,51)
constexpr COLORREF kErrorText = 0x624DFF;      // RGB(255,77,98)
constexpr COLORREF kPercentText = 0xD2D2D2;    // RGB(210,210,210)
constexpr int kCentredLine = kArdStaticSingleLine | kArdStaticCentred;  // 288

struct EndWordsRow {
    LANGID id;
    InstallEndWords words;
};

// EndWordsFor scans this table linearly for an exact id. Duplicate ids resolve to the first row,
// and an id that is not listed falls back to English.
constexpr EndWordsRow kEndWords[] = {
    {1026, {"Близо", "Завършване"}},
    {1029, {"Zavřít", "Dokončit"}},
    {1033, {"Done", "Done"}},
    {1036, {"proche", "Terminer"}},
    {1038, {"Bezárás", "Befejez"}},
    {1040, {"Vicino", "Finito"}},
    {1041, {"閉じる", "終了"}},
    {1042, {"폐쇄하다. ", "끝"}},
    {1045, {"Zamknij", "Zakończ"}},
    {1046, {"Fechar", "Terminar"}},
    {1048, {"Închide", "Finalizare"}},
    {1049, {"Закрыть", "Закрыть"}},
    {1051, {"Zatvoriť", "Dokončiť"}},
    {1054, {"ปิด", "เสร็จสิ้น"}},
    {1055, {"Kapat", "Bitiş"}},
    {1058, {"Закрити", "Закінчити"}},
    {1066, {"Đóng", "Hoàn thành"}},
    {2058, {"Cerrar", "Terminar"}},
    {2070, {"Fechar", "Terminar"}},
    {2074, {"Zatvori", "Završi"}},
    {3076, {"關閉", "完成"}},
    {3079, {"Schließen", "Fertigstellen"}},
    {3082, {"Cerrar", "Terminar"}},
};

ArdStaticStyle textStyle(COLORREF text) {
    ArdStaticStyle s;
    s.textColour = text;
    s.backColour = kPageBack;
    s.fontSize = 20;
    s.fontFace = kArdPageFace;
    s.flags = kCentredLine;
    return s;
}

// Text and background share one colour, and the same image id fills all four image slots, so the
// control looks the same in every state.
ArdStaticStyle pictureStyle(int fontSize, int imageId, COLORREF colours) {
    ArdStaticStyle s;
    s.textColour = s.backColour = colours;
    s.fontSize = fontSize;
    s.fontFace = kArdPageFace;
    s.imageIds = {imageId, imageId, imageId, imageId};
    return s;
}

// Coordinates are design units, and skin::Scale converts each one for `dpi` before the move.
void place(CControl& c, int dpi, int x, int y, int w, int h) {
    c.MoveWindow(skin::Scale(x, dpi), skin::Scale(y, dpi), skin::Scale(w, dpi), skin::Scale(h, dpi));
}

// A button draws within the bounds it was given.
void place(CArdButton& b, int dpi, int x, int y, int w, int h) {
    b.SetBounds(skin::Scale(x, dpi), skin::Scale(y, dpi), skin::Scale(w, dpi), skin::Scale(h, dpi));
}

}  // namespace

// Kind kErrorService maps to the driver text. Any unknown kind gives 0, which OnInstallError turns
// into an empty error line.
int InstallErrorStringId(int kind) {
    switch (kind) {
        case kErrorDecompress: return IDS_INSTALL_ERROR_DECOMPRESS;
        case kErrorCopy: return IDS_INSTALL_ERROR_COPY;
        case kErrorService: return IDS_INSTALL_ERROR_DRIVER;
        case kErrorRegistry: return IDS_INSTALL_ERROR_REGISTRY;
        case kErrorShortcut: return IDS_INSTALL_ERROR_SHORTCUT;
        case kErrorWebViewDownload: return IDS_INSTALL_ERROR_DOWNLOAD;
        case kErrorWebViewInstall: return IDS_INSTALL_ERROR_WEBVIEW;
        case kErrorWebViewMissing: return IDS_INSTALL_ERROR_SYSTEM;
        case kErrorPackageManagerBusy: return IDS_INSTALL_ERROR_BUSY;
        case kErrorPackageManagerInterrupted: return IDS_INSTALL_ERROR_INTERRUPTED;
        default: return 0;
    }
}

const StringTable& InstallProgressStrings() { return InstallMessageStrings(); }

// The finishing note replaces the status only while a stop is raised and the package step reports
// finishing. The wait text is matched by exact string equality.
std::string InstallStatusShown(const RunSignals& signals, LANGID language) {
    if (signals.CommandStop.raised() && signals.CommandFinishing.load())
        return InstallProgressStrings().Load(IDS_PACKAGE_STEP_FINISHING, language);
    std::string text = signals.Status.Status();
    if (text == kPackageManagerWaitText) return InstallProgressStrings().Load(IDS_PACKAGE_MANAGER_WAIT, language);
    return text;
}

InstallEndWords EndWordsFor(LANGID language) {
    for (const EndWordsRow& r : kEndWords)
        if (r.id == language) return r.words;
    return {"Done", "Done"};
}

// The poller captures the context by reference and the language by value at construction. A later
// change of the thread's language therefore does not alter the status language.
CInstallProgressDlg::CInstallProgressDlg(ProgressRun& run, CArdDialogBase* parent)
    : CProgressDlg(IDD_INSTALL_PROGRESS, run.Context().Choices.IsSilent,
                   [&ctx = run.Context(), language = skin::GetThreadUILanguage()] {
                       return std::pair<int, std::string>(ctx.Signals.Status.Progress(), InstallStatusShown(ctx.Signals, language));
                   },
                   parent),
      m_languageId(skin::GetThreadUILanguage()),
      run_(run) {}

CInstallProgressDlg::~CInstallProgressDlg() {
    // A page closed before the worker's last message still serves it.
    if (m_startedWorker) waitForWorker();
}

// The base loop can end through EndDialog while the worker still runs. Waiting here means the
// caller gets the result only once the run has stopped.
int CInstallProgressDlg::DoModal() {
    const int result = CProgressDlg::DoModal();
    if (m_startedWorker) waitForWorker();
    return result;
}

// The controls of the layout table, placed, the hidden ones hidden.
void CInstallProgressDlg::attachControls(int dpi) {
    m_logoStatic.AttachItem(kArdLogoId, this, pictureStyle(16, kInstallProgressIconPng, kPageBack), dpi);
    m_logoStatic.SetText("");
    place(m_logoStatic, dpi, 260, 60, 60, 60);

    const std::string badge = "Quon " + GetOwnFileVersion(false);
    // Width is (length + 10) * 6 design units. For "Quon 1.2.3" (10 characters) that is 120, so x
    // = (579 - 120) / 2 = 229, which centres the badge on the 579-wide page.
    const int badgeWidth = (static_cast<int>(badge.size()) + 10) * 6;
    m_badgeButton.SetText(badge);
    place(m_badgeButton, dpi, (579 - badgeWidth) / 2, 166, badgeWidth, 25);

    m_progressBar.AttachItem(kArdProgressBarId, this, kGreen, kTrack, kPageBack, kPageBack, 0);
    place(m_progressBar, dpi, 32, 274, 517, 8);

    m_statusStatic.AttachItem(kArdStatusId, this, textStyle(kErrorText), dpi);
    place(m_statusStatic, dpi, 160, 272, 500, 20);
    m_statusStatic.ShowWindow(false);

    m_percentStatic.AttachItem(kArdPercentId, this, textStyle(kPercentText), dpi);
    place(m_percentStatic, dpi, 32, 294, 517, 25);

    ArdButtonStyle end;
    end.textDisabled = end.textNormal = end.textPressed = end.textHover = 0xFFFFFF;
    end.backDisabled = 0x344510;                    // RGB(16,69,52)
    end.backNormal = kGreen;
    end.backPressed = end.backHover = 0x63A100;     // RGB(0,161,99)
    end.borderColour = 0xEBEBEA;                    // RGB(234,235,235)
    end.canvasColour = kPageBack;
    end.fontSize = 20;
    end.fontFace = kArdPageFace;
    end.radius = 3;
    m_finishButton.AttachItem(kArdFinishId, this, end, dpi);
    place(m_finishButton, dpi, 241, 274, 96, 32);
    // Stays hidden until OnInstallFinished replaces the bar and percent with it.
    m_finishButton.ShowWindow(false);

    m_extraStatic1.AttachItem(IDC_INSTALL_PROGRESS_TICK, this, pictureStyle(20, kInstallProgressTickPng, 0xFFFFFF), dpi);
    place(m_extraStatic1, dpi, 188, 216, 24, 24);
    m_extraStatic1.ShowWindow(false);

    m_extraStatic2.AttachItem(IDC_INSTALL_PROGRESS_NOTE, this, textStyle(kErrorText), dpi);
    place(m_extraStatic2, dpi, 220, 218, 65, 20);
    m_extraStatic2.ShowWindow(false);

    // The error line: OnInstallError writes it, and OnInstallFinished shows it only after a
    // failure.
    m_statusPercentStatic.AttachItem(kArdStatusPercentId, this, textStyle(kErrorText), dpi);
    place(m_statusPercentStatic, dpi, 32, 220, 517, 20);
    m_statusPercentStatic.ShowWindow(false);
}

int CInstallProgressDlg::OnInitDialog() {
    CProgressDlg::OnInitDialog();
    const int dpi = m_pageDpi;
    m_designHeight = skin::Scale(350, dpi);
    m_designWidth = skin::Scale(579, dpi);
    SetPageSize(m_designWidth, m_designHeight);
    CreateBadge();
    SetStrings(InstallProgressStrings());

    attachControls(dpi);

    // Timer 1 runs until OnInstallFinished kills it.
    m_timerId = SetTimer(1, 10);

    // Set before Start, so the program is already Install when the run begins.
    run_.Context().Choices.Program = SetupProgram::Install;
    // The sender delivers each worker message through this page's WindowProc. The ended callback
    // wakes the GLib main context, so a blocking iteration in waitForWorker returns and rechecks
    // Running.
    run_.Start([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
        return SendMessage(message, wParam, lParam);
    }, [] { g_main_context_wakeup(nullptr); });
    // Only after this flag is set do DoModal and the destructor wait for the worker.
    m_startedWorker = true;
    return 1;
}

bool CInstallProgressDlg::OnCommand(int id) {
    // Command 100 takes the same path as the close button.
    if (id == 100) {
        OnBnClickedClose();
        return true;
    }
    return CProgressDlg::OnCommand(id);
}

std::intptr_t CInstallProgressDlg::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == WM_INSTALL_ERROR) return OnInstallError(wParam, lParam);
    if (message == WM_INSTALL_FINISHED) return OnInstallFinished(wParam, lParam);
    return CProgressDlg::WindowProc(message, wParam, lParam);
}

std::intptr_t CInstallProgressDlg::OnInstallError(std::uintptr_t kind, std::intptr_t) {
    const int id = InstallErrorStringId(static_cast<int>(kind));
    // The line is written only once its control exists, and an id of 0 clears it.
    const std::string text = id ? LoadString(id) : std::string();
    if (m_statusPercentStatic.IsCreated()) m_statusPercentStatic.SetText(text);
    return 0;
}

std::intptr_t CInstallProgressDlg::OnInstallFinished(std::uintptr_t result, std::intptr_t) {
    KillTimer(1);
    m_finished = true;
    m_finishedResult = static_cast<int>(result);
    // A silent run still updates the controls below after ending the dialog.
    if (m_silent) EndDialog(IDOK);
    const InstallEndWords words = EndWordsFor(m_languageId);
    // Only wParam 1 counts as success; any other value takes the failure branch.
    if (result == 1) {
        m_statusPercentStatic.ShowWindow(false);
        m_finishButton.SetWindowText(words.finish);
    } else {
        m_finishButton.SetWindowText(words.close);
        m_statusPercentStatic.ShowWindow(true);
    }
    m_percentStatic.ShowWindow(false);
    m_progressBar.ShowWindow(false);
    m_finishButton.ShowWindow(true);
    return 0;
}

int CInstallProgressDlg::AskCancel() {
    CMsgDlg ask(m_silent, this);
    ask.m_dpi = m_pageDpi;
    ask.m_type = 3;
    ask.m_message = LoadString(IDS_INSTALL_CANCEL_TITLE);
    ask.m_detail = LoadString(IDS_INSTALL_CANCEL_DETAIL);
    return ask.DoModal();
}

void CInstallProgressDlg::OnBnClickedClose() {
    // m_closing blocks a second close while the question is open, and an ended page ignores the
    // request.
    if (m_closing || IsEnded()) return;
    InstallStatus& status = run_.Context().Signals.Status;
    // At 100 percent there is nothing to cancel, so the page ends with IDCANCEL without asking.
    if (status.Progress() == 100) {
        EndDialog(IDCANCEL);
        return;
    }
    m_closing = true;
    // The run chooses how the question is asked. Any answer other than IDOK leaves the
    // installation running and the page open.
    if (run_.AskCancel(*this) != IDOK) {
        m_closing = false;
        return;
    }
    // The stop is requested first. waitForWorker then keeps serving the main loop, so the worker's
    // messages are still handled while it winds down.
    run_.RequestStop();
    waitForWorker();
    // Finished while the question was open or in its last step: nothing left
    // to undo.
    if (status.Progress() != 100) run_.RollbackByProgress();
    // Recorded after every confirmed cancel, whether or not a rollback ran.
    run_.RecordCancelled();
    m_closing = false;
    EndDialog(IDCANCEL);
}

void CInstallProgressDlg::waitForWorker() {
    while (run_.Running()) g_main_context_iteration(nullptr, TRUE);
    run_.Wait();
}
