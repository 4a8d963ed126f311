#pragma once
// The installer's progress page: it starts the install worker when it opens,
// shows its progress every 10 ms, the text of an error kind in its error line
// and, once the worker reports the end, the end button with the finish word
// (success) or the close word (failure) of the program's language.
//
// Closing it (caption button or the window's close) while the installation
// runs asks first; a confirmed cancel stops the worker, serving the worker's
// messages while it waits (a package step that has begun to change the system
// finishes first, and the status line says so), undoes the installation by
// the progress reached and ends the page with IDCANCEL. In a silent run the
// page ends itself with IDOK when the worker reports the end.
//
//   CInstallProgressDlg page(run); page.m_pageDpi = dpi;
//   page.DoModal();            // returns once no worker runs
//   run.Wait();
#include <cstdint>
#include <functional>
#include <string>

#include "setup/install/InstallWorker.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/StringTable.h"

inline constexpr int IDD_INSTALL_PROGRESS = 130;
inline constexpr int IDC_INSTALL_PROGRESS_TICK = 1015;
inline constexpr int IDC_INSTALL_PROGRESS_NOTE = 1014;
inline constexpr int kInstallProgressIconPng = 110;
inline constexpr int kInstallProgressTickPng = 149;

// String ids of the error kinds 1 to 10, of the cancel question and of the
// package step's status texts that the page shows in its own language.
inline constexpr int IDS_INSTALL_ERROR_DECOMPRESS = 143;
inline constexpr int IDS_INSTALL_ERROR_COPY = 144;
inline constexpr int IDS_INSTALL_ERROR_DRIVER = 145;
inline constexpr int IDS_INSTALL_ERROR_SHORTCUT = 146;
inline constexpr int IDS_INSTALL_ERROR_REGISTRY = 147;
inline constexpr int IDS_INSTALL_ERROR_DOWNLOAD = 282;
inline constexpr int IDS_INSTALL_ERROR_WEBVIEW = 283;
inline constexpr int IDS_INSTALL_ERROR_SYSTEM = 284;
inline constexpr int IDS_INSTALL_ERROR_BUSY = 285;
inline constexpr int IDS_INSTALL_ERROR_INTERRUPTED = 286;
inline constexpr int IDS_PACKAGE_MANAGER_WAIT = 287;
inline constexpr int IDS_PACKAGE_STEP_FINISHING = 288;
inline constexpr int IDS_INSTALL_CANCEL_TITLE = 180;
inline constexpr int IDS_INSTALL_CANCEL_DETAIL = 181;

// The string id of an error kind; 0 for a kind without one.
int InstallErrorStringId(int kind);
// The status line of the run `ctx` as the page shows it in `language`: the
// package step's own texts translated, the note of a cancel that waits for
// the package step in their place; any other text as it stands.
std::string InstallStatusShown(const RunSignals& signals, LANGID language);
// The page's strings.
const StringTable& InstallProgressStrings();

struct InstallEndWords {
    const char* close;   // after a failure
    const char* finish;  // after a success
};
// By the program's language id; English for any id not listed.
InstallEndWords EndWordsFor(LANGID language);

class CInstallProgressDlg : public CProgressDlg {
public:
    explicit CInstallProgressDlg(ProgressRun& run, CArdDialogBase* parent = nullptr);
    ~CInstallProgressDlg() override;

    // The program's language id: the thread's user-interface language when
    // the page is made.
    LANGID m_languageId;
    // The end state: 5161 handled, and its wParam.
    bool m_finished = false;
    int m_finishedResult = -1;

    int DoModal() override;
    int OnInitDialog() override;
    bool OnCommand(int id) override;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    // The window's close request takes the caption button's way.
    void OnCancel() override { OnBnClickedClose(); }

    std::intptr_t OnInstallError(std::uintptr_t kind, std::intptr_t lParam);
    std::intptr_t OnInstallFinished(std::uintptr_t result, std::intptr_t lParam);
    void OnBnClickedClose();
    // The cancel question as a message page over this one (the host's AskCancel).
    [[nodiscard]] int AskCancel();

private:
    void attachControls(int dpi);
    // Until the worker has ended, the main loop runs (the worker's messages
    // are served); then the thread is joined.
    void waitForWorker();

    ProgressRun& run_;
    bool m_startedWorker = false;
    bool m_closing = false;
};
