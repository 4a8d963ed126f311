#include "setup/install/InstallHost.h"

#include <filesystem>

#include "common/ServerCertificate.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"
#include "setup/install/AppConfigDb.h"
#include "setup/install/InstallApp.h"
#include "setup/install/InstallDlg.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/InstallWorker.h"
#include "setup/install/SetupResources.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"
#include "setup/skin/StringTable.h"

void InstallMachine::MessageBox(const SetupContext& ctx, const std::string& text) { ShowInstallMessageBox(ctx, text); }

int InstallMachine::RelaunchElevated(const std::vector<std::string>& commandLine) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "Install: needs administrator rights, and its own program file cannot be found\n");
        return 1;
    }
    std::vector<std::string> args;
    if (commandLine.size() > 1) args.assign(commandLine.begin() + 1, commandLine.end());
    return ::RelaunchElevated(self.string(), args, RunElevated);
}

InstallerInstance InstallMachine::CheckSingleInstance() {
    // A later start arrives on the channel's thread; the pages live on the
    // user-interface thread.
    instance_ = TakeInstallerInstance([] { skin::PostToUiThread(skin::BringPagesToFront); });
    return instance_.state;
}

bool InstallMachine::ActivateRunningInstaller(std::chrono::milliseconds patience) {
    return ::ActivateRunningInstaller(patience);
}

bool InstallMachine::CanShowPages() { return SkinInitGtk(); }
int InstallMachine::DesktopDpi() { return skin::DesktopDpi(); }
void InstallMachine::SetUiLanguage(int langId) { skin::SetThreadUILanguage(static_cast<unsigned>(langId) & 0xFFFF); }

void InstallMachine::InitSystemFolders(SetupContext& ctx) {
    GetOsVersionCode(ctx.Choices);
    InitKnownFolders(ctx.Folders, ctx.Names);
    InitFontsFolder(ctx.Folders);
}

void InstallMachine::InitUserProfileFolder(SetupContext& ctx) { ::InitUserProfileFolder(ctx.Folders); }

bool InstallMachine::IsNewerOrEqualVersion() {
    return ::IsNewerOrEqualVersion(Registry(), GetOwnFileVersion(true));
}

bool InstallMachine::CreateTempFolders(SetupContext& ctx) { return ::CreateTempFolders(ctx.Folders); }

bool InstallMachine::ReleaseResources(SetupContext& ctx, int langId) {
    return ::ReleaseResources(ctx.Resources, ctx.Folders, static_cast<unsigned>(langId));
}

bool InstallMachine::AreFontsInstalled(const SetupContext& ctx, const FontInstaller& fonts) {
    return ::AreFontsInstalled(ctx.Folders, fonts);
}

void InstallMachine::DeleteSnapshot(const SetupContext& ctx) {
    if (!ctx.Folders.SnapshotFolder.empty() && !DeleteFolderShell(ctx.Folders.SnapshotFolder))
        std::fprintf(stderr, "Install: the snapshot \"%s\" cannot be deleted\n", ctx.Folders.SnapshotFolder.c_str());
}

void InstallMachine::WriteAutoUpgradeSetting(const SetupContext& ctx) {
    if (!::WriteAutoUpgradeSetting(ctx.Choices))
        std::fprintf(stderr, "Install: the automatic update choice cannot be saved\n");
}
void InstallMachine::LaunchGui(const SetupContext& ctx) { ::LaunchGui(ctx.Folders, ctx.ChangedEnvironment); }
void InstallMachine::DeleteTempFolders(SetupContext& ctx, bool keepSnapshot) {
    ::DeleteTempFolders(ctx.Folders, keepSnapshot);
}
void InstallMachine::NoteWorkFolders(MadeWorkFolders& folders) { folders.Note(); }
void InstallMachine::RemoveWorkFolders(MadeWorkFolders& folders) { folders.Remove(); }

void InstallMachine::ShowCheckMessage(CMainDlg& page, int stringId) { page.ShowMessage(stringId); }

std::string InstallMachine::ChooseFolder(CArdDialogBase& page, unsigned language, const std::string& startFolder) {
    return ChooseFolderOver(page, language, startFolder);
}

int InstallMachine::AskCancel(CInstallProgressDlg& page) { return page.AskCancel(); }

int InstallMachine::TakeInstallFolder(SetupContext& ctx, const std::string& typed, unsigned langId) {
    if (const int message = CheckInstallFolder(ctx.Host(), ctx.Made, typed, ctx.Folders.InstallFolder); message != 0)
        return message;
    return WriteLanguageSetupIni(ctx.Folders.InstallFolder, langId) ? 0 : IDS_PATH_INCORRECT;
}

bool InstallMachine::EnsureRuntime(SetupContext& ctx, const PageMessageSender& page) {
    return EnsureWebView2Runtime(*this, ctx, page);
}

bool InstallMachine::BackupInstallFolder(const SetupContext& ctx) { return ::BackupInstallFolder(ctx.Folders); }
bool InstallMachine::ExtractPayload(SetupContext& ctx) { return ::ExtractPayload(ctx); }
bool InstallMachine::CopyPayload(InstallRun& run) { return run.CopyPayload(); }
bool InstallMachine::CreateShortcuts(SetupContext& ctx) {
    return ::CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status);
}
bool InstallMachine::WriteUninstallRegistry(SetupContext& ctx) {
    return ::WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status);
}
bool InstallMachine::RegisterInstalledService(SetupContext& ctx) { return ::RegisterInstalledService(ctx); }

bool InstallMachine::MakeBackupCertificate(const std::filesystem::path& crt, const std::filesystem::path& key) {
    return generateCertificate(crt, key, CertificateParams{});
}

std::vector<bool> InstallMachine::RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items) {
    return ::RuntimeItemsLoad(ctx, items);
}

bool InstallMachine::ReleaseFontArchive(SetupContext& ctx, FontInstaller& fonts) {
    return ::ReleaseFontArchive(ctx.Resources, ctx.Folders, fonts);
}

bool InstallMachine::ExtractFontArchive(SetupContext& ctx) { return ::ExtractFontArchive(ctx); }

bool InstallMachine::InstallMissingFonts(SetupContext& ctx, const FontInstaller& fonts) {
    return ::InstallMissingFonts(ctx, fonts);
}
