// The installer's machine, the part that belongs to its pages.
#include "setup/install/InstallApp.h"
#include "setup/install/InstallDlg.h"
#include "setup/install/InstallHost.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"

void InstallMachine::MessageBox(const SetupContext& ctx, const std::string& text) { ShowInstallMessageBox(ctx, text); }

InstallerInstance InstallMachine::CheckSingleInstance() {
    // A later start arrives on the channel's thread; the pages live on the
    // user-interface thread.
    instance_ = TakeInstallerInstance([] { skin::PostToUiThread(skin::BringPagesToFront); });
    return instance_.state;
}

bool InstallMachine::CanShowPages() { return SkinInitGtk(); }
int InstallMachine::DesktopDpi() { return skin::DesktopDpi(); }
void InstallMachine::SetUiLanguage(int langId) { skin::SetThreadUILanguage(static_cast<unsigned>(langId) & 0xFFFF); }

void InstallMachine::ShowCheckMessage(CMainDlg& page, int stringId) { page.ShowMessage(stringId); }

std::string InstallMachine::ChooseFolder(CArdDialogBase& page, unsigned language, const std::string& startFolder) {
    return ChooseFolderOver(page, language, startFolder);
}

int InstallMachine::AskCancel(CInstallProgressDlg& page) { return page.AskCancel(); }

