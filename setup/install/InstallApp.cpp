#include "setup/install/InstallApp.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"
#include "setup/install/AppConfigDb.h"
#include "setup/install/InstallDlg.h"
#include "setup/install/InstallPages.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/InstallTexts.h"
#include "setup/install/InstallWorker.h"
#include "setup/install/SetupResources.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/Skin.h"
#include "setup/skin/StringTable.h"

namespace {

constexpr const char* kInstallerAlreadyRunning = "another installer is already running; its pages were brought forward";
constexpr const char* kPageNotShownText = "a page could not be shown (no display)";

}  // namespace

// ---- the machine ----

InstallFlowSystem::InstallFlowSystem() = default;

bool InstallFlowSystem::IsRoot() { return geteuid() == 0; }

int InstallFlowSystem::RelaunchElevated(const std::vector<std::string>& commandLine) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "Install: needs administrator rights, and its own program file cannot be found\n");
        return 1;
    }
    std::vector<std::string> args;
    if (commandLine.size() > 1) args.assign(commandLine.begin() + 1, commandLine.end());
    return ::RelaunchElevated(self.string(), args);
}

InstallerInstance InstallFlowSystem::CheckSingleInstance() {
    // A later start arrives on the channel's thread; the pages live on the
    // user-interface thread.
    instance_ = TakeInstallerInstance([] { ArdPostToUiThread(ArdBringPagesToFront); });
    return instance_.state;
}

bool InstallFlowSystem::ActivateRunningInstaller(std::chrono::milliseconds patience) {
    return ::ActivateRunningInstaller(patience);
}

bool InstallFlowSystem::CanShowPages() { return SkinInitGtk(); }

void InstallFlowSystem::InitSystemFolders() {
    GetOsVersionCode(context_);
    InitKnownFolders(context_);
    InitFontsFolder(context_);
}

std::optional<std::string> InstallFlowSystem::ReadLanguageIni() { return ::ReadLanguageIni(); }
std::string InstallFlowSystem::UserLocale() { return UserLocaleName(); }

void InstallFlowSystem::SetUiLanguage(int langId) {
    ArdSetThreadUILanguage(static_cast<unsigned>(langId) & 0xFFFF);
    context_.LanguageId = static_cast<unsigned>(langId);
}

bool InstallFlowSystem::IsProductInstalled() { return ::IsProductInstalled(context_); }

bool InstallFlowSystem::IsNewerOrEqualVersion() { return ::IsNewerOrEqualVersion(context_.Registry, GetOwnFileVersion(true)); }

int InstallFlowSystem::DesktopDpi() { return ArdDesktopDpi(); }
bool InstallFlowSystem::IsGuiNotRunning() { return ::IsGuiNotRunning(context_); }
void InstallFlowSystem::StopAllProcesses() { ::StopAllProcesses(context_); }
bool InstallFlowSystem::ReadInstallLocation(std::string& folder) { return ::ReadInstallLocation(context_.Registry, folder); }

void InstallFlowSystem::StopServerFromPidFile(const std::string& installFolder) {
    StopProcessFromPidFile(installFolder + "/server/app.pid", platform::killPidGuarded);
}

// Measured where the payload is released and unpacked.
bool InstallFlowSystem::HasEnoughFreeSpace() {
    std::string folder = SetupWorkVolumeFolder();
    if (folder.empty()) folder = platform::knownFolder(platform::KnownFolder::Temp).string();
    return ::HasEnoughFreeSpace(context_, folder);
}

bool InstallFlowSystem::CreateTempFolders() { return ::CreateTempFolders(context_); }
bool InstallFlowSystem::ReleaseResources(int langId) {
    return ::ReleaseResources(context_, static_cast<unsigned>(langId));
}
void InstallFlowSystem::InitUserProfileFolder() { ::InitUserProfileFolder(context_); }
bool InstallFlowSystem::AreFontsInstalled(const FontInstaller& fonts) { return ::AreFontsInstalled(context_, fonts); }

void InstallFlowSystem::WaitForWorker() { run_.Wait(); }
InstallOutcome InstallFlowSystem::LastInstallOutcome() { return run_.LastOutcome(); }
std::string InstallFlowSystem::LastInstallFailure() { return run_.LastFailure(); }

// A failed restore leaves the snapshot as the only whole copy of the old files.
bool InstallFlowSystem::SnapshotMayBeDeleted() { return !run_.RestoreFailed(); }

void InstallFlowSystem::DeleteSnapshot() {
    const auto& folder = context_.SnapshotFolder;
    if (!folder.empty()) DeleteFolderShell(folder);
}

void InstallFlowSystem::WriteAutoUpgradeSetting() { ::WriteAutoUpgradeSetting(context_); }
void InstallFlowSystem::LaunchGui() { ::LaunchGui(context_); }

void InstallFlowSystem::RestoreService(const std::string& folder) {
    context_.InstallFolder = folder;
    InstallVpnService(context_);
}

void InstallFlowSystem::DeleteTempFolder() { DeleteTempFolders(context_, !SnapshotMayBeDeleted()); }

void InstallFlowSystem::NoteWorkFolders() { workFolders_.Note(); }
void InstallFlowSystem::RemoveWorkFolders() { workFolders_.Remove(); }

// ---- the application ----

CInstallApp::CInstallApp(InstallFlowPages& pages, InstallFlowSystem& system) : pages_(pages), system_(system) {}

bool CInstallApp::InitInstance(const std::vector<std::string>& commandLine) {
    m_exitCode = 0;
    // In place of an administrator manifest: start again through pkexec, unless
    // an installer runs already: that one comes forward, without a password.
    if (!system_.IsRoot()) {
        if (system_.ActivateRunningInstaller(std::chrono::milliseconds(0))) {
            std::fprintf(stderr, "Install: %s\n", kInstallerAlreadyRunning);
            m_exitCode = kSetupExitFailed;
            return false;
        }
        m_exitCode = system_.RelaunchElevated(commandLine);
        return false;
    }
    switch (system_.CheckSingleInstance()) {
        case InstallerInstance::Held: break;
        case InstallerInstance::OtherRunning:
            // The other one may have just taken the lock and not yet listen.
            if (system_.ActivateRunningInstaller(std::chrono::seconds(3)))
                std::fprintf(stderr, "Install: %s\n", kInstallerAlreadyRunning);
            else
                std::fprintf(stderr, "Install: another installer is already running and does not answer\n");
            m_exitCode = kSetupExitFailed;
            return false;
        case InstallerInstance::Failed:
            std::fprintf(stderr, "Install: the lock file in \"%s\" cannot be made or is not the installer's own\n",
                         InstallerInstanceFolder().c_str());
            m_exitCode = kSetupExitFailed;
            return false;
    }
    if (!system_.CanShowPages()) {
        std::fprintf(stderr, "Install: no display to show the installation pages on\n");
        m_exitCode = kSetupExitFailed;
        return false;
    }
    system_.NoteWorkFolders();
    system_.InitSystemFolders();

    m_langId = 0;
    m_bRestart = 1;
    m_bSkipRelease = 0;
    if (CommandLineIsSilent(commandLine)) Context().IsSilent = true;
    while (m_bRestart) RunInstallFlow(m_langId);
    return false;
}

int CInstallApp::EndBeforeProgress(int exitCode, const char* why) {
    std::fprintf(stderr, "Install: %s\n", why);
    if (serviceStopped_ && !stoppedFolder_.empty()) system_.RestoreService(stoppedFolder_);
    serviceStopped_ = false;
    m_exitCode = exitCode;
    return 0;
}

int CInstallApp::RunInstallFlow(int langId) {
    SetupContext& ctx = Context();
    m_bRestart = 0;
    serviceStopped_ = false;
    stoppedFolder_.clear();

    // The language of the pass.
    if (langId != 0) {
        m_langId = langId;
    } else if (auto text = system_.ReadLanguageIni()) {
        m_langId = LanguageIdFromIniText(*text);
    } else {
        m_langId = LanguageIdForLocale(system_.UserLocale());
    }
    system_.SetUiLanguage(m_langId);

    ctx.IsUpgrade = system_.IsProductInstalled();
    const bool installed = ctx.IsUpgrade;
    const int dpi = system_.DesktopDpi();

    if (installed) {
        if (!system_.IsNewerOrEqualVersion()) {
            pages_.Message(kMessageOk, IDS_OLDER_INSTALLER, dpi);
            return EndBeforeProgress(kSetupExitFailed, "the installed version is newer than this installer");
        }
        const int answer = pages_.Upgrade(dpi);
        if (answer == kArdPageNotShown) return EndBeforeProgress(kSetupExitFailed, kPageNotShownText);
        if (answer != IDOK) return EndBeforeProgress(kSetupExitCancelled, "cancelled on the upgrade page");
    }

    // The running desktop program, the service and the agent.
    if (system_.IsGuiNotRunning()) {
        system_.StopAllProcesses();
        serviceStopped_ = installed;
    } else {
        int answer = pages_.Message(kMessageOkCancel, IDS_GUI_RUNNING, dpi);
        if (answer == IDOK) {
            system_.StopAllProcesses();
            serviceStopped_ = installed;
        } else if (answer == IDCANCEL) {
            return EndBeforeProgress(kSetupExitCancelled, "cancelled on the question to close the running Quon");
        }
    }

    if (installed) {
        std::string folder;
        if (!system_.ReadInstallLocation(folder))
            return EndBeforeProgress(kSetupExitFailed, "the installed version's folder cannot be read");
        stoppedFolder_ = folder;
        system_.StopServerFromPidFile(folder);
    }

    if (!system_.HasEnoughFreeSpace()) {
        pages_.Message(kMessageOk, IDS_NO_SPACE, dpi);
        return EndBeforeProgress(kSetupExitFailed, "not enough free disk space");
    }

    if (!m_bSkipRelease) {
        system_.CreateTempFolders();
        if (!system_.ReleaseResources(m_langId)) pages_.Message(kMessageOk, IDS_RELEASE_FAILED, dpi);
        system_.InitUserProfileFolder();
    }

    m_fontInstaller.fonts = ManropeFontTable();
    if (!system_.AreFontsInstalled(m_fontInstaller)) pages_.FontWait(dpi, m_fontInstaller);

    if (installed) {
        std::string folder;
        if (!system_.ReadInstallLocation(folder))
            return EndBeforeProgress(kSetupExitFailed, "the installed version's folder cannot be read");
        ctx.InstallFolder = folder.substr(0, 260);
    } else if (const int answer = pages_.InstallPage(dpi, *this); answer != IDOK) {
        if (answer == kArdPageNotShown) return EndBeforeProgress(kSetupExitFailed, kPageNotShownText);
        // A change of language runs the next pass, whose end counts.
        if (m_bRestart) {
            serviceStopped_ = false;
            return 0;
        }
        return EndBeforeProgress(kSetupExitCancelled, "cancelled on the install page");
    }

    serviceStopped_ = false;  // from here the worker owns the service
    pages_.Progress(dpi);
    system_.WaitForWorker();
    switch (system_.LastInstallOutcome()) {
        case InstallOutcome::Succeeded: m_exitCode = kSetupExitSuccess; break;
        case InstallOutcome::Cancelled:
            m_exitCode = kSetupExitCancelled;
            std::fprintf(stderr, "Install: cancelled on the progress page, the installation was undone\n");
            break;
        case InstallOutcome::Failed: {
            m_exitCode = kSetupExitFailed;
            const std::string why = system_.LastInstallFailure();
            std::fprintf(stderr, "Install: the installation failed (%s)\n", why.empty() ? "no reason given" : why.c_str());
            break;
        }
        case InstallOutcome::None:
            m_exitCode = kSetupExitFailed;
            std::fprintf(stderr, "Install: the installation did not finish\n");
            break;
    }

    if (installed && system_.SnapshotMayBeDeleted()) system_.DeleteSnapshot();
    if (!ctx.IsSilent) {
        system_.WriteAutoUpgradeSetting();
        system_.LaunchGui();
    }
    return 0;
}

void CInstallApp::ExitInstance() {
    system_.DeleteTempFolder();
    system_.RemoveWorkFolders();
}

// ---- the real pages ----

const StringTable& InstallAppStrings() { return InstallMessageStrings(); }

void ShowInstallMessageBox(const SetupContext& ctx, const std::string& text) {
    ArdRunOnUiThread([&ctx, &text] {
        CMsgDlg page(ctx.IsSilent);
        page.m_type = kMessageOk;
        page.m_message = text;
        page.DoModal();
    });
}

int RealInstallPages::Message(int type, int stringId, int dpi) {
    CMsgDlg page(run_.Context().IsSilent);
    page.m_dpi = dpi;
    page.m_type = type;
    page.m_message = InstallAppStrings().Load(stringId);
    return page.DoModal();
}

int RealInstallPages::Upgrade(int dpi) {
    CUpgradeDlg page(run_.Context());
    page.m_pageDpi = dpi;
    return page.DoModal();
}

int RealInstallPages::FontWait(int dpi, const FontInstaller& fonts) {
    CWaitDlg page(run_.Context());
    page.m_dpi = dpi;
    page.m_fontInstaller = fonts;
    return page.DoModal();
}

int RealInstallPages::InstallPage(int dpi, CInstallApp& app) {
    CInstallDlg page(app);
    page.m_pageDpi = dpi;
    return page.DoModal();
}

int RealInstallPages::Progress(int dpi) {
    CInstallProgressDlg page(run_);
    page.m_pageDpi = dpi;
    return page.DoModal();
}
