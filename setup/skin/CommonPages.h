#pragma once
// Pages shared by both setup programs: the full-size page base, the message
// page and the base of the progress pages.
#include <functional>
#include <string>
#include <utility>

#include "setup/skin/ArdButton.h"
#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/ArdProgress.h"
#include "setup/skin/ArdStatic.h"

inline constexpr const char* kArdPageFace = "Microsoft YaHei";
inline constexpr const char* kArdPageTitle = "Quon";

// Message page types: kMessageOkCancel and kMessageOk (PageResults.h).

namespace skin {

// Where a progress page's tick reads the progress (0 to 100) and the status text.
using ProgressSource = std::function<std::pair<int, std::string>()>;

}  // namespace skin

// Ids of the shared pages' items.
inline constexpr int kArdLogoId = 1000;
inline constexpr int kArdBadgeId = 1026;
inline constexpr int kArdMsgTemplate = 11103;
inline constexpr int kArdMsgTextId = 1112;
inline constexpr int kArdMsgDetailId = 1111;
inline constexpr int kArdMsgOkCommand = 1114;
inline constexpr int kArdProgressBarId = 1008;
inline constexpr int kArdStatusId = 1009;
inline constexpr int kArdPercentId = 1010;
inline constexpr int kArdFinishId = 1011;
inline constexpr int kArdStatusPercentId = 1025;
inline constexpr int kArdWindowIcon = 128;

// The base of every full-size page: 579 x 350 at 96 dpi, round corners, the
// close button at the top right. `silent`: the run is silent, so its message
// pages answer IDOK without a window.
class CMainDlg : public CArdFrameDialog {
public:
    CMainDlg(int templateId, bool silent, CArdDialogBase* parent = nullptr);

    const bool m_silent;
    CArdStatic m_logoStatic;
    CArdButton m_badgeButton;
    CArdStatic m_pictureStatic;
    skin::Image m_icon;
    int m_pageDpi = 96;

    int OnInitDialog() override;
    // The badge (id 1026) at (250, 166), 78 x 25; the page sets its text.
    void CreateBadge();
    // A message page with an OK button showing string `stringId`.
    void ShowMessage(int stringId);
};

// The message page: question (0), information (1), upgrade offer (2) and
// title with detail (3). In a silent run it answers IDOK and never shows.
class CMsgDlg : public CArdFrameDialog {
public:
    explicit CMsgDlg(bool silent, CArdDialogBase* parent = nullptr);

    const bool m_silent;
    CArdStatic m_messageStatic;
    CArdButton m_okButton;
    CArdButton m_cancelButton;
    std::string m_message;
    CArdStatic m_detailStatic;
    std::string m_detail;
    int m_type = 0;

    int DoModal() override;
    int OnInitDialog() override;
    bool OnCommand(int id) override;
    // Only the buttons close the page.
    void OnClose() override {}
    bool ShowsOnCreate() const override;

private:
    void attachButtons(int dpi);
    void centreOn(CArdDialogBase* owner);
};

// Base of the install and uninstall progress pages. The derived page attaches
// the controls, starts its timer (SetTimer) and keeps the id in m_timerId; each
// tick shows the progress that the worker published, read from `progress`.
// A silent run never shows the page.
class CProgressDlg : public CMainDlg {
public:
    CProgressDlg(int templateId, bool silent, skin::ProgressSource progress, CArdDialogBase* parent = nullptr);

    CArdProgressCtrl m_progressBar;
    CArdStatic m_statusStatic;
    CArdStatic m_percentStatic;
    CArdButton m_finishButton;
    CArdStatic m_extraStatic1;
    CArdStatic m_extraStatic2;
    CArdStatic m_statusPercentStatic;
    int m_timerId = 0;
    // Where a tick reads the progress and status text.
    skin::ProgressSource m_progressSource;

    int OnInitDialog() override;
    bool OnCommand(int id) override;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    bool ShowsOnCreate() const override;

    // Bar position, status text, and the percentage after it or alone. The
    // status text is shown as it stands.
    void UpdateProgress(int percent, const std::string& status);
};
