#pragma once
// Three pages of the installer that the run flow shows before any file is
// touched:
// - CInstallAgreementDlg: the privacy document of the run's language,
//   released earlier into TempReleaseFolder, in an HTML view; OK and the close
//   button both answer IDOK. Always 690 x 590 pixels, whatever the dpi.
// - CUpgradeDlg: logo, the badge "Quon <own version>" and "Update Now" (IDOK);
//   the caption close button answers IDCANCEL. It records automatic updates as
//   on, and in a silent run answers IDOK at once without showing.
// - CWaitDlg: a small page with a spinner while a thread of its own releases,
//   unpacks and installs the fonts; it closes itself when the thread reports.
//
// Each page reads and writes the run's SetupContext it is made with.
//
//   CUpgradeDlg upgrade(ctx); upgrade.m_pageDpi = dpi;
//   if (upgrade.DoModal() != IDOK) return;
//   CWaitDlg wait(host, ctx); wait.m_dpi = dpi; wait.m_fontInstaller = fonts; wait.DoModal();
#include <cstdint>
#include <functional>
#include <string>

#include "setup/common/SetupContext.h"
#include "setup/install/SetupFonts.h"
#include "setup/skin/ArdButton.h"
#include "setup/skin/ArdHtmlView.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/StringTable.h"

class InstallHost;

inline constexpr int IDD_INSTALL_AGREEMENT = 167;
inline constexpr int IDD_UPGRADE = 1028;
inline constexpr int IDD_WAIT = 297;

inline constexpr int IDC_AGREEMENT_CHECK = 1020;
inline constexpr int IDC_AGREEMENT_OK = 1021;
inline constexpr int IDC_AGREEMENT_CLOSE = 1022;
inline constexpr int IDC_UPGRADE_NOW = 1002;
inline constexpr int IDC_AUTO_UPDATE = 1027;
inline constexpr int IDC_WAIT_TEXT = 1009;
inline constexpr int IDC_WAIT_SPINNER = 1044;

inline constexpr int IDS_AUTO_UPDATE_TITLE = 178;
inline constexpr int IDS_AUTO_UPDATE_TEXT = 179;

// Posted by the font thread to the wait page: wParam 1 when the fonts were
// released, unpacked and installed, 0 otherwise.
inline constexpr unsigned WM_FONTS_INSTALLED = 2024;

inline constexpr int kAgreementWidth = 690;
inline constexpr int kAgreementHeight = 590;
inline constexpr int kWaitWidth = 297;
inline constexpr int kWaitHeight = 116;

// Caption of "Update Now" by Windows language id (English for any id not listed).
std::string UpgradeButtonCaption(unsigned language);
// Text of the wait page by resource language: the language, its primary
// language, then English.
std::string WaitPageText(LANGID language);
// The check box text of the upgrade page.
inline constexpr const char* kAutoUpdateText = "Automatically download and install the update";
// The hidden auto-update check box of the upgrade and install pages.
ArdIconButtonStyle AutoUpdateBoxStyle();

class CInstallAgreementDlg : public CArdFrameDialog {
public:
    explicit CInstallAgreementDlg(const SetupContext& ctx, CArdDialogBase* parent = nullptr);

    CArdIconButton m_agreeCheck;  // 1020, hidden
    CArdIconButton m_closeIcon;   // 1022
    CArdButton m_okButton;        // 1021
    CArdStatic m_placeholder;     // -1, replaced by the view
    CArdHtmlView m_htmlView;
    int m_bAgree = 0;  // set by the opener

    int OnInitDialog() override;
    bool OnCommand(int id) override;
    void OnBnClickedAgree();
    void OnBnClickedClose() { EndDialog(IDOK); }
    // "<TempReleaseFolder>/<privacy file of the run's language>".
    std::string GetPrivacyPagePath() const;

private:
    void attachButtons(int dpi);
    const SetupContext& ctx_;
};

class CUpgradeDlg : public CMainDlg {
public:
    explicit CUpgradeDlg(SetupContext& ctx, CArdDialogBase* parent = nullptr);

    CArdButton m_upgradeButton;     // 1002
    CArdIconButton m_autoUpdateBox;  // 1027, hidden and checked
    // The version the badge shows ("a.b.c"); empty: this program's own.
    std::string m_version;

    // In a silent run: IDOK without a window (no display needed).
    int DoModal() override;
    int OnInitDialog() override;
    bool OnCommand(int id) override;
    void OnBnClickedAutoUpdate();
    // A silent run never shows the page.
    bool ShowsOnCreate() const override { return !m_silent; }

private:
    SetupContext& ctx_;
};

// The font thread's body: the host's three font steps in order, each only
// after the one before succeeded, on `installer` (its own copy) for the run
// `ctx`, then WM_FONTS_INSTALLED posted to `page`. A failed release ends the
// process (ReleaseFontArchive), so then nothing is posted. Answers the wParam
// posted.
int FontInstallThreadProc(InstallHost& host, SetupContext& ctx, CArdDialogBase* page, FontInstaller installer);

class CWaitDlg : public CArdDialogBase {
public:
    CWaitDlg(InstallHost& host, SetupContext& ctx, CArdDialogBase* parent = nullptr);

    CArdStatic m_textStatic;     // 1009
    CArdSpinner m_waitSpinner;   // 1044
    // The font table and installer the thread copies when the page opens.
    FontInstaller m_fontInstaller;
    // wParam of the WM_FONTS_INSTALLED that closed the page; -1 before.
    int m_fontsResult = -1;

    int OnInitDialog() override;
    std::intptr_t OnFontsInstalled(std::uintptr_t wParam);
    // Nothing but the font thread closes the page.
    void OnClose() override {}

private:
    InstallHost& host_;
    SetupContext& ctx_;
};
