#include "setup/install/InstallApp.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/skin/PageResults.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"
#include "setup/install/AppConfigDb.h"
#include "setup/install/InstallWorker.h"
#include "setup/install/SetupResources.h"

namespace {

constexpr const char* kInstallerAlreadyRunning = "another installer is already running; its pages were brought forward";
constexpr const char* kPageNotShownText = "a page could not be shown (no display)";

}  // namespace

// ---- the application ----

CInstallApp::CInstallApp(InstallFlowPages& pages, InstallProgram& program) : pages_(pages), program_(program) {}

bool CInstallApp::InitInstance(const std::vector<std::string>& commandLine) {
    m_exitCode = 0;
    // This runs in the worker, which pkexec starts as root: without the rights
    // a running installer still comes forward, and nothing else is done.
    if (!Host().IsRoot()) {
        if (Host().ActivateRunningInstaller(std::chrono::milliseconds(0)))
            std::fprintf(stderr, "Install: %s\n", kInstallerAlreadyRunning);
        else
            std::fprintf(stderr, "Install: its worker runs only with administrator rights\n");
        m_exitCode = kSetupExitFailed;
        return false;
    }
    switch (Host().CheckSingleInstance()) {
        case InstallerInstance::Held: break;
        case InstallerInstance::OtherRunning:
            // The other one may have just taken the lock and not yet listen.
            if (Host().ActivateRunningInstaller(std::chrono::seconds(3)))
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
    if (!Host().CanShowPages()) {
        std::fprintf(stderr, "Install: no display to show the installation pages on\n");
        m_exitCode = kSetupExitFailed;
        return false;
    }
    Host().NoteWorkFolders(program_.WorkFolders());
    Host().InitSystemFolders(Context());

    m_langId = 0;
    m_bRestart = 1;
    m_bSkipRelease = 0;
    if (CommandLineIsSilent(commandLine)) Context().Choices.IsSilent = true;
    while (m_bRestart) RunInstallFlow(m_langId);
    return false;
}

bool CInstallApp::EndBeforeProgress(int exitCode, const char* why) {
    std::fprintf(stderr, "Install: %s\n", why);
    m_reason = why;
    if (serviceStopped_ && !stoppedFolder_.empty()) Host().RestoreService(Context(), stoppedFolder_);
    serviceStopped_ = false;
    m_exitCode = exitCode;
    return false;
}

// The language of the pass: the one chosen on the last pass's install page,
// else the saved choice, else the user's locale.
void CInstallApp::ChoosePassLanguage(int langId) {
    if (langId != 0) {
        m_langId = langId;
    } else if (auto text = Host().ReadLanguageIni()) {
        m_langId = LanguageIdFromIniText(*text);
    } else {
        m_langId = LanguageIdForLocale(Host().UserLocale());
    }
    // Only the low 16 bits name a language: the pages, the released privacy
    // page and the saved choice all see the same id.
    m_langId = static_cast<int>(static_cast<unsigned>(m_langId) & 0xFFFF);
    Host().SetUiLanguage(m_langId);
}

// An installed version: this installer must not be older, and the user
// confirms the upgrade.
bool CInstallApp::ConfirmUpgrade(int dpi) {
    if (!Context().Choices.IsUpgrade) return true;
    if (!Host().IsNewerOrEqualVersion()) {
        pages_.Message(kMessageOk, IDS_OLDER_INSTALLER, dpi);
        return EndBeforeProgress(kSetupExitFailed, "the installed version is newer than this installer");
    }
    const int answer = pages_.Upgrade(dpi);
    if (answer == kArdPageNotShown) return EndBeforeProgress(kSetupExitFailed, kPageNotShownText);
    if (answer != IDOK) return EndBeforeProgress(kSetupExitCancelled, "cancelled on the upgrade page");
    return true;
}

// The running desktop program, the service and the agent.
bool CInstallApp::StopRunningProduct(int dpi) {
    SetupContext& ctx = Context();
    const bool installed = ctx.Choices.IsUpgrade;
    if (Host().IsGuiNotRunning(ctx)) {
        Host().StopAllProcesses(ctx);
        serviceStopped_ = installed;
    } else {
        int answer = pages_.Message(kMessageOkCancel, IDS_GUI_RUNNING, dpi);
        if (answer == IDOK) {
            Host().StopAllProcesses(ctx);
            serviceStopped_ = installed;
        } else if (answer == IDCANCEL) {
            return EndBeforeProgress(kSetupExitCancelled, "cancelled on the question to close the running Quon");
        }
    }
    if (installed) {
        std::string folder;
        if (!Host().ReadInstallLocation(folder))
            return EndBeforeProgress(kSetupExitFailed, "the installed version's folder cannot be read");
        stoppedFolder_ = folder;
        Host().StopServerFromPidFile(folder);
    }
    return true;
}

// Free space, the released resources and the fonts the pages use.
bool CInstallApp::PrepareResources(int dpi) {
    SetupContext& ctx = Context();
    if (!HasEnoughPayloadSpace(ctx.Host())) {
        pages_.Message(kMessageOk, IDS_NO_SPACE, dpi);
        return EndBeforeProgress(kSetupExitFailed, "not enough free disk space");
    }
    if (!m_bSkipRelease) {
        if (!Host().CreateTempFolders(ctx)) std::fprintf(stderr, "Install: its working folders cannot be made\n");
        if (!Host().ReleaseResources(ctx, m_langId)) pages_.Message(kMessageOk, IDS_RELEASE_FAILED, dpi);
        Host().InitUserProfileFolder(ctx);
    }
    m_fontInstaller.fonts = ManropeFontTable();
    if (!Host().AreFontsInstalled(ctx, m_fontInstaller)) pages_.FontWait(dpi, m_fontInstaller);
    return true;
}

// An upgrade installs into the installed version's folder; a fresh install
// into the one chosen on the install page.
bool CInstallApp::TakeInstallFolder(int dpi) {
    if (Context().Choices.IsUpgrade) {
        std::string folder;
        if (!Host().ReadInstallLocation(folder))
            return EndBeforeProgress(kSetupExitFailed, "the installed version's folder cannot be read");
        Context().Folders.InstallFolder = folder.substr(0, 260);
    } else if (const int answer = pages_.InstallPage(dpi, *this); answer != IDOK) {
        if (answer == kArdPageNotShown) return EndBeforeProgress(kSetupExitFailed, kPageNotShownText);
        // A change of language runs the next pass, whose end counts.
        if (m_bRestart) {
            serviceStopped_ = false;
            return false;
        }
        return EndBeforeProgress(kSetupExitCancelled, "cancelled on the install page");
    }
    return true;
}

// The progress page, the exit code by its end, and the end steps.
void CInstallApp::RunProgress(int dpi) {
    SetupContext& ctx = Context();
    serviceStopped_ = false;  // from here the worker owns the service
    const InstallEnd end = pages_.Progress(dpi);
    switch (end.outcome) {
        case InstallOutcome::Succeeded:
            m_exitCode = kSetupExitSuccess;
            m_reason = "installed";
            break;
        case InstallOutcome::Cancelled:
            m_exitCode = kSetupExitCancelled;
            m_reason = "cancelled on the progress page, the installation was undone";
            break;
        case InstallOutcome::Failed:
            m_exitCode = kSetupExitFailed;
            m_reason = "the installation failed (" + (end.failure.empty() ? std::string("no reason given") : end.failure) + ")";
            break;
        case InstallOutcome::None:
            m_exitCode = kSetupExitFailed;
            m_reason = "the installation did not finish";
            break;
    }
    if (m_exitCode != kSetupExitSuccess) std::fprintf(stderr, "Install: %s\n", m_reason.c_str());

    lastEnd_ = end;
    if (ctx.Choices.IsUpgrade && end.snapshotMayBeDeleted) Host().DeleteSnapshot(ctx);
    if (!ctx.Choices.IsSilent) {
        Host().WriteAutoUpgradeSetting(ctx);
        Host().LaunchGui(ctx);
    }
}

int CInstallApp::RunInstallFlow(int langId) {
    m_bRestart = 0;
    serviceStopped_ = false;
    stoppedFolder_.clear();
    ChoosePassLanguage(langId);
    Context().Choices.IsUpgrade = Host().IsProductInstalled(Context());
    const int dpi = Host().DesktopDpi();
    if (ConfirmUpgrade(dpi) && StopRunningProduct(dpi) && PrepareResources(dpi) && TakeInstallFolder(dpi))
        RunProgress(dpi);
    return 0;
}

bool HasEnoughPayloadSpace(SetupHost& host) {
    std::string folder = SetupWorkVolumeFolder();
    if (folder.empty()) folder = platform::knownFolder(platform::KnownFolder::Temp).string();
    return HasEnoughFreeSpace(host, folder);
}

void CInstallApp::ExitInstance() {
    Host().DeleteTempFolders(Context(), !lastEnd_.snapshotMayBeDeleted);
    Host().RemoveWorkFolders(program_.WorkFolders());
}

