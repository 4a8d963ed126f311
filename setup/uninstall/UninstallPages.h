#pragma once
// The uninstaller's two pages: the confirmation page (Uninstall answers IDOK,
// Cancel and the close button IDCANCEL) and the progress page, which starts
// the removal worker when it opens and shows its progress until the worker
// reports the end; only then can it be closed (Close answers IDOK, the close
// button IDCANCEL). Both are 820 x 570 at 96 dpi with square corners over a
// background picture that is rendered once and copied behind the controls.
//
//   CUninstallEnquireDlg ask(run.Context()); ask.m_pageDpi = dpi;
//   if (ask.DoModal() == IDOK) {
//       CUninstallProgressDlg progress(run); progress.m_pageDpi = dpi;
//       progress.DoModal();
//       run.Wait();
//   }
#include <cstdint>
#include <string>

#include "setup/skin/CommonPages.h"
#include "setup/uninstall/UninstallWorker.h"
#include "setup/skin/StringTable.h"

inline constexpr int IDD_UNINSTALL_ENQUIRE = 129;
inline constexpr int IDD_PROGRESS = 130;
inline constexpr int IDC_INSTALL = 1002;
inline constexpr int IDC_UNINSTALL_CANCEL = 1001;
inline constexpr int IDC_UNINSTALL_QUESTION = 1005;
inline constexpr int IDC_UNINSTALL_PRODUCT = 1012;
inline constexpr int IDC_UNINSTALL_TITLE = 1014;
inline constexpr int IDC_PROGRESS_TICK = 1013;
inline constexpr int IDC_PROGRESS_NOTE = 1012;
inline constexpr int kUninstallBackgroundPng = 11100;
inline constexpr int kUninstallProductPng = 11104;
inline constexpr int kUninstallPageWidth = 820;
inline constexpr int kUninstallPageHeight = 570;

// Renders the page's background picture (when it has one) stretched over
// m_designWidth x m_designHeight into m_backgroundSnapshot, replacing any
// earlier snapshot.
void PrerenderBackground(CArdDialogBase& page);

class CUninstallEnquireDlg : public CMainDlg {
public:
    explicit CUninstallEnquireDlg(const SetupContext& ctx, CArdDialogBase* parent = nullptr);

    CArdStatic m_titleStatic;     // 1014, hidden
    CArdStatic m_questionStatic;  // 1005
    CArdStatic m_productStatic;   // 1012
    CArdButton m_uninstallButton;  // 1002
    CArdButton m_cancelButton;     // 1001
    LANGID m_languageId;          // the run's, when the page was made

    int OnInitDialog() override;
    bool OnCommand(int id) override;
};

class CUninstallProgressDlg : public CProgressDlg {
public:
    explicit CUninstallProgressDlg(RemovalRun& run, CArdDialogBase* parent = nullptr);
    ~CUninstallProgressDlg() override;

    CArdStatic m_emptyStatic;  // 1000
    LANGID m_languageId;
    std::string m_windowTitle;  // string 135
    bool m_finished = false;

    int OnInitDialog() override;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    // The close button and the window's close request: only after the removal.
    void OnCancel() override;
    std::intptr_t OnUninstallFinished();
    // Shown even in a silent run: the uninstaller has no silent mode.
    bool ShowsOnCreate() const override { return true; }

private:
    RemovalRun& run_;
    bool m_startedWorker = false;
};
