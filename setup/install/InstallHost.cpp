/*
 * Implements the headless installer host by forwarding each step to a free function, handing it
 * only the parts of SetupContext it uses: folders, choices, resources, names or the status signal.
 * Calls written with a leading "::" reach the global function rather than the member of the same
 * name, which would otherwise call itself. These methods keep no state of their own. Everything
 * they read or change lives in the context or in the objects passed in.
 */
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
#include "setup/install/InstallFolderChecks.h"
#include "setup/install/InstallWorker.h"
#include "setup/install/SetupResources.h"

bool HeadlessInstallMachine::ActivateRunningInstaller(std::chrono::milliseconds patience) {
    return ::ActivateRunningInstaller(patience);
}

void HeadlessInstallMachine::InitSystemFolders(SetupContext& ctx) {
    GetOsVersionCode(ctx.Choices);
    InitKnownFolders(ctx.Folders, ctx.Names);
    InitFontsFolder(ctx.Folders);
}

void HeadlessInstallMachine::InitUserProfileFolder(SetupContext& ctx) { ::InitUserProfileFolder(ctx.Folders); }

bool HeadlessInstallMachine::IsNewerOrEqualVersion() {
    return ::IsNewerOrEqualVersion(Registry(), GetOwnFileVersion(true));
}

bool HeadlessInstallMachine::CreateTempFolders(SetupContext& ctx) { return ::CreateTempFolders(ctx.Folders); }

bool HeadlessInstallMachine::ReleaseResources(SetupContext& ctx, int langId) {
    return ::ReleaseResources(ctx.Resources, ctx.Folders, static_cast<unsigned>(langId));
}

bool HeadlessInstallMachine::AreFontsInstalled(const SetupContext& ctx, const FontInstaller& fonts) {
    return ::AreFontsInstalled(ctx.Folders, fonts);
}

void HeadlessInstallMachine::DeleteSnapshot(const SetupContext& ctx) {
    // An empty SnapshotFolder means there is nothing to delete. A failed delete is only reported
    // on standard error, and the run goes on.
    if (!ctx.Folders.SnapshotFolder.empty() && !DeleteFolderShell(ctx.Folders.SnapshotFolder))
        std::fprintf(stderr, "Install: the snapshot \"%s\" cannot be deleted\n", ctx.Folders.SnapshotFolder.c_str());
}

void HeadlessInstallMachine::WriteAutoUpgradeSetting(const SetupContext& ctx) {
    // A failed save is reported but not returned, so the caller cannot react to it.
    if (!::WriteAutoUpgradeSetting(ctx.Choices))
        std::fprintf(stderr, "Install: the automatic update choice cannot be saved\n");
}
void HeadlessInstallMachine::LaunchGui(const SetupContext& ctx) { ::LaunchGui(ctx.Folders, ctx.ChangedEnvironment); }
void HeadlessInstallMachine::DeleteTempFolders(SetupContext& ctx, bool keepSnapshot) {
    ::DeleteTempFolders(ctx.Folders, keepSnapshot);
}
void HeadlessInstallMachine::NoteWorkFolders(MadeWorkFolders& folders) { folders.Note(); }
void HeadlessInstallMachine::RemoveWorkFolders(MadeWorkFolders& folders) { folders.Remove(); }

int HeadlessInstallMachine::TakeInstallFolder(SetupContext& ctx, const std::string& typed, unsigned langId) {
    // CheckInstallFolder may fill ctx.Folders.InstallFolder and ctx.Made even when it refuses, so
    // both can change on a nonzero result.
    if (const int message = CheckInstallFolder(ctx.Host(), ctx.Made, typed, ctx.Folders.InstallFolder); message != 0)
        return message;
    // The language file is written only for an accepted folder. A write failure is shown as
    // IDS_PATH_INCORRECT, while the folder the check made stays recorded in ctx.Made.
    return WriteLanguageSetupIni(ctx.Folders.InstallFolder, langId) ? 0 : IDS_PATH_INCORRECT;
}

bool HeadlessInstallMachine::EnsureRuntime(SetupContext& ctx, const PageMessageSender& page) {
    return EnsureWebView2Runtime(*this, ctx, page);
}

bool HeadlessInstallMachine::BackupInstallFolder(const SetupContext& ctx) { return ::BackupInstallFolder(ctx.Folders); }
bool HeadlessInstallMachine::ExtractPayload(SetupContext& ctx) { return ::ExtractPayload(ctx); }
// The copy is done by the run object itself; the host adds nothing around it.
bool HeadlessInstallMachine::CopyPayload(InstallRun& run) { return run.CopyPayload(); }
bool HeadlessInstallMachine::CreateShortcuts(SetupContext& ctx) {
    return ::CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status);
}
bool HeadlessInstallMachine::WriteUninstallRegistry(SetupContext& ctx) {
    // The registry is taken from the context's host, not from this object.
    return ::WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status);
}
bool HeadlessInstallMachine::RegisterInstalledService(SetupContext& ctx) { return ::RegisterInstalledService(ctx); }

bool HeadlessInstallMachine::MakeBackupCertificate(const std::filesystem::path& crt, const std::filesystem::path& key) {
    // Default CertificateParams are used, and the pair is written to the two given paths.
    return generateCertificate(crt, key, CertificateParams{});
}

std::vector<bool> HeadlessInstallMachine::RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items) {
    return ::RuntimeItemsLoad(ctx, items);
}

bool HeadlessInstallMachine::ReleaseFontArchive(SetupContext& ctx, FontInstaller& fonts) {
    return ::ReleaseFontArchive(ctx.Resources, ctx.Folders, fonts);
}

bool HeadlessInstallMachine::ExtractFontArchive(SetupContext& ctx) { return ::ExtractFontArchive(ctx); }

bool HeadlessInstallMachine::InstallMissingFonts(SetupContext& ctx, const FontInstaller& fonts) {
    return ::InstallMissingFonts(ctx, fonts);
}
