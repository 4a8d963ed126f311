/*
 * Builds the installer's pages. The agreement page shows the privacy HTML from the release folder,
 * and the upgrade page offers an update button and an automatic-update box whose state goes into
 * ctx.Choices. The wait page runs the font steps on a detached thread; that thread posts
 * WM_FONTS_INSTALLED back, and the page then closes. Captions are looked up by the thread's UI
 * language, so that language must be set before these pages are built.
 */
#include "setup/install/InstallPages.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <functional>
#include <thread>
#include <utility>

#include "setup/common/SetupVersion.h"
#include "setup/install/InstallHost.h"
#include "setup/install/SetupResources.h"

namespace {

// Background shared by the pages; buttons drawn on them use it as their back or canvas colour so
// their edges blend in.
constexpr COLORREF kPageBack = 0x1C1C1C;

// Shared by the agreement OK button and the upgrade button. Its canvas is 0 here, and callers that
// need it set kPageBack.
ArdButtonStyle greenButton(int fontSize) {
    ArdButtonStyle s;
    s.textDisabled = s.textNormal = s.textPressed = s.textHover = 0xFFFFFF;
    s.backDisabled = 0x344510;
    s.backNormal = 0x5A8600;
    s.backPressed = s.backHover = 0x63A100;
    s.borderColour = 0xEBEBEA;
    s.canvasColour = 0;
    s.fontSize = fontSize;
    s.fontFace = kArdPageFace;
    s.radius = 0;
    s.borderStates = 0;
    return s;
}

void setTitle(CArdDialogBase& page) {
    if (GtkWidget* w = page.GetGtkWindow()) gtk_window_set_title(GTK_WINDOW(w), kArdPageTitle);
}

}  // namespace

// Only an exact id matches, with no primary-language fallback unlike WaitPageText. An id such as
// 1031 finds no row and gets "Update Now".
std::string UpgradeButtonCaption(unsigned language) {
    struct Row {
        unsigned id;
        const char* caption;
    };
    static constexpr Row kRows[] = {
        {1026, "Актуализирай сега"},
        {1029, "Upgradovat nyní"},
        {1036, "Mettre à jour maintenant"},
        {1038, "Telepítés"},
        {1040, "Aggiorna ora"},
        {1041, "今すぐ更新"},
        {1042, "지금 업데이트"},
        {1045, "Zaktualizuj teraz"},
        {1046, "Atualizar agora"},
        {2070, "Atualizar agora"},
        {1048, "Actualizează acum"},
        {1049, "Обновить сейчас"},
        {1051, "Inštalovať"},
        {1054, "อัปเดตตอนนี้"},
        {1055, "Şimdi güncelle"},
        {1058, "Оновити зараз"},
        {1066, "Cập nhật ngay"},
        {2058, "Actualizar ahora"},
        {3082, "Actualizar ahora"},
        {2074, "Nadogradi sada"},
        {3076, "立即更新"},
        {3079, "Jetzt aktualisieren"},
        {5121, "تحديث الآن"},
    };
    for (const Row& r : kRows)
        if (r.id == language) return r.caption;
    return "Update Now";
}

// Rows mix full ids such as 1042 with primary languages such as 9, so one table serves all three
// lookup passes below.
std::string WaitPageText(LANGID language) {
    struct Row {
        LANGID id;  // a full language id or a primary language
        const char* text;
    };
    static constexpr Row kRows[] = {
        {9, "Preparing for installation... Please wait."},
        {7, "Vorbereiten zur Installation ... Bitte warten."},
        {10, "Preparándose para la instalación ... Por favor esperar."},
        {12, "Préparation de l'installation ... Veuillez patienter."},
        {16, "Preparando-se para a instalação... Aguarde."},
        {22, "Preparando-se para a instalação... Aguarde."},
        {17, "インストール準備中…お待ちください。"},
        {25, "Подготовка к установке... Подождите."},
        {30, "กำลังเตรียมการติดตั้ง โปรดรอสักครู่"},
        {31, "Kurulum hazırlanıyor ... Lütfen bekleyin."},
        {42, "Đang chuẩn bị cài đặt ... Vui lòng đợi."},
        {1, "جاري التحضير للتثبيت ... الرجاء الانتظار."},
        {1042, "설치 준비 중 ... 잠시만 기다려주십시오."},
        {1046, "Preparando para instalação ... Por favor, aguarde."},
        {2058, "Preparándose para la instalación ... Por favor espere."},
        {3076, "準備安裝...請稍候。"},
    };
    // Each candidate is tried against every row before the next one, so a listed full id beats its
    // primary-language row. The English fallback comes last, and an empty string results only when
    // none of the three match.
    for (LANGID wanted : {language, skin::PrimaryLanguage(language), skin::PrimaryLanguage(kArdLangEnglish)})
        for (const Row& r : kRows)
            if (r.id == wanted) return r.text;
    return {};
}

// Agreement page

CInstallAgreementDlg::CInstallAgreementDlg(const SetupContext& ctx, CArdDialogBase* parent)
    : CArdFrameDialog(IDD_INSTALL_AGREEMENT, parent), ctx_(ctx) {}

// The file name depends on the thread's current UI language, so the page shows the text for
// whatever language is set when it opens.
std::string CInstallAgreementDlg::GetPrivacyPagePath() const {
    return ctx_.Folders.TempReleaseFolder + "/" + PrivacyFileName(skin::GetThreadUILanguage());
}

// The close icon, the OK button and the (hidden) agreement box.
void CInstallAgreementDlg::attachButtons(int dpi) {
    ArdIconButtonStyle close;
    close.textDisabled = 0xD3734F;
    close.textNormal = close.textPressed = close.textHover = 0xD6CB4A;
    close.backDisabled = close.backNormal = kPageBack;
    close.backPressed = close.backHover = 0x363636;
    close.imageDisabled = close.imageNormal = close.imagePressed = close.imageHover = 100;
    close.fontSize = 18;
    close.fontFace = kArdPageFace;
    m_closeIcon.m_iconNaturalSize = 1;
    m_closeIcon.AttachItem(IDC_AGREEMENT_CLOSE, this, close, dpi);
    m_closeIcon.SetBounds(646, 16, 20, 20);

    ArdButtonStyle ok = greenButton(20);
    ok.canvasColour = kPageBack;
    m_okButton.AttachItem(IDC_AGREEMENT_OK, this, ok, dpi);
    m_okButton.m_radius = 3;
    // The fallback caption is used only when the page resource gave the button no text.
    if (m_okButton.GetWindowText().empty()) m_okButton.SetText("OK");
    m_okButton.SetBounds(577, 534, 89, 32);

    ArdIconButtonStyle check;
    check.textDisabled = check.textNormal = check.textPressed = check.textHover = 0xD6CB4A;
    check.backDisabled = check.backNormal = check.backPressed = check.backHover = 0xFFFFFF;
    check.imageDisabled = check.imageNormal = check.imagePressed = check.imageHover = 172;
    check.textX = 20;
    check.fontSize = 18;
    check.fontFace = kArdPageFace;
    m_agreeCheck.AttachItem(IDC_AGREEMENT_CHECK, this, check, dpi);
    m_agreeCheck.SetBounds(24, 541, 500, 30);
}

int CInstallAgreementDlg::OnInitDialog() {
    CArdFrameDialog::OnInitDialog();
    // The page works in pixels: its dpi stays 96 whatever the screen's.
    constexpr int dpi = 96;
    PageWindow& w = Window();
    constexpr std::uint32_t kKept =
        kWsVisible | kWsClipSiblings | kWsClipChildren | kWsSysMenu | kWsMinimizeBox | kWsMaximizeBox;
    // Only the listed style bits survive; every other bit is dropped before the clip flags are
    // added again.
    w.setStyle((w.style() & kKept) | kWsClipSiblings | kWsClipChildren);

    m_designWidth = kAgreementWidth;
    m_designHeight = kAgreementHeight;
    SetPageSize(kAgreementWidth, kAgreementHeight);
    SetCornerRadius(10);

    attachButtons(dpi);

    // The view takes the placeholder's place; without a display there is none.
    ArdStaticStyle plain;
    plain.textColour = 0;
    m_placeholder.AttachItem(kArdPlaceholderId, this, plain, dpi);
    m_placeholder.MoveWindow(24, 46, 642, 478);
    // Without a display no view is created and the placeholder stays empty.
    if (m_htmlView.CreateFromPlaceholder(this)) {
        const std::string path = GetPrivacyPagePath();
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        // The file is not looked for: a missing one shows the view's error page.
        m_htmlView.Navigate(uri ? uri : ("file://" + path).c_str());
        g_free(uri);
    }

    // The agreement state is kept in step with the box even though the box is hidden.
    m_agreeCheck.m_selected = m_bAgree;
    m_agreeCheck.Invalidate();
    m_agreeCheck.ShowWindow(false);

    setTitle(*this);
    const skin::Rect own = GetWindowRect(), screen = w.monitorRect();
    // Centring is skipped when no monitor size is known. Example: a 1920-wide screen at left 0 and
    // a 690-wide page give x = 0 + (1920 - 690) / 2 = 615.
    if (screen.width() > 0 && screen.height() > 0) {
        const int x = screen.left + (screen.width() - own.width()) / 2;
        const int y = screen.top + (screen.height() - own.height()) / 2;
        w.setRect(skin::Rect{x, y, x + own.width(), y + own.height()});
    }
    return 1;
}

bool CInstallAgreementDlg::OnCommand(int id) {
    if (id == IDC_AGREEMENT_CHECK) {
        OnBnClickedAgree();
        return true;
    }
    // OK and the close icon share one handler, and the agreement box is not consulted, so OK never
    // waits for it.
    if (id == IDC_AGREEMENT_OK || id == IDC_AGREEMENT_CLOSE) {
        OnBnClickedClose();
        return true;
    }
    return CArdFrameDialog::OnCommand(id);
}

void CInstallAgreementDlg::OnBnClickedAgree() {
    m_bAgree = m_bAgree ? 0 : 1;
    m_agreeCheck.m_selected = m_bAgree;
    Invalidate();
}

// Upgrade page

CUpgradeDlg::CUpgradeDlg(SetupContext& ctx, CArdDialogBase* parent)
    : CMainDlg(IDD_UPGRADE, ctx.Choices.IsSilent, parent), ctx_(ctx) {}

int CUpgradeDlg::DoModal() {
    if (m_silent) {
        // Answered at once; a silent run needs no display.
        CreateDetached();
        // OnInitDialog already ends a silent page with IDOK, so EndDialog runs here only if it has
        // not ended yet.
        if (!IsEnded()) EndDialog(IDOK);
        DestroyWindow();
        return GetResult();
    }
    return CMainDlg::DoModal();
}

int CUpgradeDlg::OnInitDialog() {
    CMainDlg::OnInitDialog();
    // Unlike the agreement page, sizes here are scaled from the 579 by 350 design by the page's
    // dpi.
    const int dpi = m_pageDpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };
    m_designHeight = sc(350);
    m_designWidth = sc(579);
    SetPageSize(m_designWidth, m_designHeight);
    CreateBadge();

    ArdStaticStyle logo;
    logo.textColour = logo.backColour = 0;
    logo.fontSize = 16;
    logo.fontFace = kArdPageFace;
    logo.flags = kArdStaticCentred;
    logo.imageIds = {110, 110, 110, 110};
    m_logoStatic.AttachItem(kArdLogoId, this, logo, dpi);
    m_logoStatic.m_fillBackground = 0;
    m_logoStatic.SetText("");
    m_logoStatic.MoveWindow(sc(260), sc(60), sc(60), sc(60));

    if (m_badgeButton.IsCreated()) {
        const std::string version = m_version.empty() ? GetOwnFileVersion(false) : m_version;
        const std::string badge = std::string(kArdPageTitle) + " " + version;
        m_badgeButton.SetText(badge);
        // Width is 6 px per character, counted in UTF-8 characters rather than bytes, plus 10
        // characters of padding, then centred in 579. A 20-character badge gives width 180 and x =
        // (579 - 180) / 2 = 199.
        const int width = 6 * (static_cast<int>(g_utf8_strlen(badge.c_str(), -1)) + 10);
        m_badgeButton.SetBounds(sc((579 - width) / 2), sc(166), sc(width), sc(25));
    }

    m_upgradeButton.AttachItem(IDC_UPGRADE_NOW, this, greenButton(20), dpi);
    m_upgradeButton.m_radius = 3;
    m_upgradeButton.m_canvasColour = kPageBack;
    m_upgradeButton.SetBounds(sc(200), sc(274), sc(178), sc(32));

    m_autoUpdateBox.m_parentBackground = &m_backgroundSnapshot;
    m_autoUpdateBox.m_fillBackground = 0;
    m_autoUpdateBox.AttachItem(IDC_AUTO_UPDATE, this, AutoUpdateBoxStyle(), dpi);
    if (m_autoUpdateBox.GetWindowText().empty()) m_autoUpdateBox.SetText(kAutoUpdateText);
    const int boxWidth = m_autoUpdateBox.GetTextWidth() + sc(20);
    m_autoUpdateBox.SetBounds((sc(579) - boxWidth) / 2, sc(314), boxWidth, sc(18));
    // The box starts ticked even though it is hidden.
    m_autoUpdateBox.m_selected = 1;
    m_autoUpdateBox.Invalidate();
    m_autoUpdateBox.ShowWindow(false);
    // The choice is stored at once, so it holds even when the box is never clicked; in a silent
    // run it stays 1.
    ctx_.Choices.AutoUpgradeChoice = m_autoUpdateBox.m_selected;

    m_upgradeButton.SetText(UpgradeButtonCaption(skin::GetThreadUILanguage()));

    if (m_silent) EndDialog(IDOK);
    return 1;
}

bool CUpgradeDlg::OnCommand(int id) {
    if (id == IDC_UPGRADE_NOW) {
        EndDialog(IDOK);
        return true;
    }
    if (id == IDC_AUTO_UPDATE) {
        OnBnClickedAutoUpdate();
        return true;
    }
    return CMainDlg::OnCommand(id);
}

ArdIconButtonStyle AutoUpdateBoxStyle() {
    ArdIconButtonStyle box;
    box.textDisabled = box.textNormal = box.textPressed = box.textHover = 0xD2D2D2;
    box.backDisabled = box.backNormal = box.backPressed = box.backHover = kPageBack;
    box.imageDisabled = box.imageNormal = box.imagePressed = box.imageHover = 171;
    box.iconWidth = box.iconHeight = 16;
    box.textX = 20;
    box.fontSize = 18;
    box.fontFace = kArdPageFace;
    box.iconDisabled = box.iconNormal = box.iconPressed = box.iconHover = 170;
    return box;
}

void CUpgradeDlg::OnBnClickedAutoUpdate() {
    // Unticking asks for confirmation and changes nothing unless it is answered IDOK; ticking
    // needs no question.
    if (m_autoUpdateBox.m_selected) {
        CMsgDlg ask(m_silent, this);
        ask.m_type = 3;
        ask.m_dpi = m_pageDpi;
        ask.m_message = LoadString(IDS_AUTO_UPDATE_TITLE);
        ask.m_detail = LoadString(IDS_AUTO_UPDATE_TEXT);
        if (ask.DoModal() != IDOK) return;
    }
    m_autoUpdateBox.m_selected = m_autoUpdateBox.m_selected ? 0 : 1;
    Invalidate();
    // The context is updated after every toggle, keeping ctx.Choices equal to what the box shows.
    ctx_.Choices.AutoUpgradeChoice = m_autoUpdateBox.m_selected;
}

// Font wait page

int FontInstallThreadProc(InstallHost& host, SetupContext& ctx, CArdDialogBase* page, FontInstaller installer) {
    // Runs on the thread started by CWaitDlg, sharing the page's host and context by reference
    // while owning its own copy of the installer. Because the steps are chained with &&, each one
    // runs only if the previous one succeeded.
    const bool done = host.ReleaseFontArchive(ctx, installer) && host.ExtractFontArchive(ctx) &&
                      host.InstallMissingFonts(ctx, installer);
    const int result = done ? 1 : 0;
    // With a null page the result is only returned and nothing is posted.
    if (page) page->PostMessage(WM_FONTS_INSTALLED, static_cast<std::uintptr_t>(result), 0);
    return result;
}

CWaitDlg::CWaitDlg(InstallHost& host, SetupContext& ctx, CArdDialogBase* parent)
    : CArdDialogBase(IDD_WAIT, parent), host_(host), ctx_(ctx) {
    // Registered in the constructor so the handler is in place before the font thread can post.
    OnMessageId(WM_FONTS_INSTALLED, [this](std::uintptr_t wParam, std::intptr_t) { return OnFontsInstalled(wParam); });
}

int CWaitDlg::OnInitDialog() {
    CArdDialogBase::OnInitDialog();
    // The page itself is not scaled; what it holds is.
    m_designWidth = kWaitWidth;
    m_designHeight = kWaitHeight;
    SetPageSize(kWaitWidth, kWaitHeight);
    SetCornerRadius(16);
    const int dpi = m_dpi;
    auto sc = [dpi](int v) { return skin::Scale(v, dpi); };

    ArdStaticStyle text;
    text.textColour = 0x4D4D4D;
    text.backColour = 0xFFFFFF;
    text.fontSize = 20;
    text.fontFace = kArdPageFace;
    text.flags = kArdStaticCentred;
    m_textStatic.AttachItem(IDC_WAIT_TEXT, this, text, dpi);
    m_textStatic.SetText(WaitPageText(skin::GetThreadUILanguage()));
    m_textStatic.MoveWindow(sc(0), sc(78), sc(297), sc(38));

    m_waitSpinner.Create(this, IDC_WAIT_SPINNER, skin::Rect{sc(133), sc(24), sc(133) + sc(30), sc(24) + sc(30)}, true);
    m_waitSpinner.Load(kArdSpinnerGif);

    setTitle(*this);
    // The thread's handle is not kept: the page stays open until it reports.
    std::thread(FontInstallThreadProc, std::ref(host_), std::ref(ctx_), static_cast<CArdDialogBase*>(this),
                m_fontInstaller)
        .detach();
    return 1;
}

std::intptr_t CWaitDlg::OnFontsInstalled(std::uintptr_t wParam) {
    // The result is stored before the page ends, so the caller reads it once the page has
    // returned.
    m_fontsResult = static_cast<int>(wParam);
    EndDialog(IDOK);
    return 0;
}
