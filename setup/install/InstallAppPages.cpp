// The installer's real pages, shown in the process of its pages.
#include "setup/install/InstallApp.h"
#include "setup/install/InstallDlg.h"
#include "setup/install/InstallPages.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/InstallTexts.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"

// ---- the real pages ----

const StringTable& InstallAppStrings() { return InstallMessageStrings(); }

// ctx and text are captured by reference. That holds only because the caller waits on the
// user-interface thread until the page has been answered. Unlike Message, no dpi is set.
void ShowInstallMessageBox(const SetupContext& ctx, const std::string& text) {
    skin::RunOnUiThread([&ctx, &text] {
        CMsgDlg page(ctx.Choices.IsSilent);
        page.m_type = kMessageOk;
        page.m_message = text;
        page.DoModal();
    });
}

int RealInstallPages::Message(int type, int stringId, int dpi) {
    CMsgDlg page(run_.Context().Choices.IsSilent);
    page.m_dpi = dpi;
    page.m_type = type;
    // The text comes from the installer's string table by id, so one id gives the text in the
    // table's current language.
    page.m_message = InstallAppStrings().Load(stringId);
    return page.DoModal();
}

int RealInstallPages::Upgrade(int dpi) {
    CUpgradeDlg page(run_.Context());
    page.m_pageDpi = dpi;
    return page.DoModal();
}

int RealInstallPages::FontWait(int dpi, const FontInstaller& fonts) {
    CWaitDlg page(run_.Host(), run_.Context());
    page.m_dpi = dpi;
    page.m_fontInstaller = fonts;
    return page.DoModal();
}

// This page is given the app, not run_, because it writes the folder and the language fields into
// the app.
int RealInstallPages::InstallPage(int dpi, CInstallApp& app) {
    CInstallDlg page(app);
    page.m_pageDpi = dpi;
    return page.DoModal();
}

InstallEnd RealInstallPages::Progress(int dpi) {
    CInstallProgressDlg page(run_);
    page.m_pageDpi = dpi;
    // The page's own result is dropped. The outcome is whatever the run's WaitForEnd reports once
    // the worker has ended.
    page.DoModal();
    return run_.WaitForEnd();
}
