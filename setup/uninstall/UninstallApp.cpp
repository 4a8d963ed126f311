#include "setup/uninstall/UninstallApp.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/skin/PageResults.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"
#include "setup/uninstall/UninstallRelocation.h"
#include "setup/uninstall/UninstallWorker.h"

namespace fs = std::filesystem;

int DetectOsClass(int versionCode) {
    switch (versionCode) {
    case 5: return 2;
    case 7: return 4;
    case 8: return 6;
    case 9: return 8;
    default: return 0;
    }
}

// ---- the application ----

CUninstallApp::CUninstallApp(UninstallFlowPages& pages, UninstallProgram& program)
    : pages_(pages), program_(program) {}

bool CUninstallApp::InitInstance(const std::vector<std::string>& commandLine) {
    // Before anything that asks which program runs (the version code).
    Context().Choices.Program = SetupProgram::Uninstall;
    m_exitCode = 0;
    m_relocatedRun = commandLine.size() > 1;
    Host().NoteWorkFolders(program_.WorkFolders());

    // This runs in the worker, which pkexec starts as root.
    m_osClass = DetectOsClass(Host().OsVersionCode(Context()));
    if (!Host().IsRoot() && m_osClass >= 4) {
        std::fprintf(stderr, "Uninst: its worker runs only with administrator rights\n");
        m_exitCode = kSetupExitFailed;
        return false;
    }

    if (!Host().ReadInstallLocation(m_installDir)) {
        std::fprintf(stderr, "Uninst: Quon is not installed (no install location)\n");
        m_exitCode = kSetupExitFailed;
        return false;
    }

    if (auto text = Host().ReadLanguageIni()) {
        m_langId = LanguageIdFromIniText(*text);
    } else {
        m_langId = LanguageIdForLocale(Host().UserLocale());
    }
    Host().SetUiLanguage(m_langId);

    if (!Host().CheckSingleInstance()) {
        std::fprintf(stderr, "Uninst: %s\n", kUninstallRunningMessage);
        pages_.MessageBox(kUninstallRunningMessage);
        m_exitCode = kSetupExitFailed;
        return false;
    }

    if (commandLine.size() <= 1) {
        // The removal's outcome is the copy's.
        m_exitCode = Host().Relocate() ? Host().WaitForRelocatedCopy() : kSetupExitFailed;
        return false;
    }
    RunRemoval();
    return false;
}

// The running desktop program, the service and the agent, asking first
// when the desktop program runs; false when the user cancelled or the
// service stays.
bool CUninstallApp::StopRunningProduct(int dpi, bool& stopped) {
    if (!Host().IsGuiNotRunning(Context())) {
        const int answer = pages_.Message(kMessageOkCancel, IDS_APP_RUNNING, dpi);
        if (answer == IDCANCEL) {
            std::fprintf(stderr, "Uninst: cancelled on the question to close the running Quon, nothing was removed\n");
            m_exitCode = kSetupExitCancelled;
            return false;
        }
        if (answer != IDOK) return true;
    }
    std::string why;
    if (!Host().StopAllProcesses(Context(), &why)) {
        // The files stay: a registered or running service still names them.
        const std::string text = "The Quon service cannot be stopped or removed (" + why + "); nothing was removed.";
        std::fprintf(stderr, "Uninst: %s\n", text.c_str());
        pages_.MessageBox(text);
        m_exitCode = kSetupExitFailed;
        return false;
    }
    stopped = true;
    return true;
}

void CUninstallApp::RunRemoval() {
    if (!Host().CanShowPages()) {
        std::fprintf(stderr, "Uninst: no display to show the removal pages on\n");
        m_exitCode = kSetupExitFailed;
        return;
    }
    Host().InitSystemFolders(Context());
    if (!Host().IsProductInstalled(Context())) {
        pages_.Message(kMessageOk, IDS_DAMAGED, 96);
        std::fprintf(stderr, "Uninst: Quon is not installed or its entry is damaged\n");
        m_exitCode = kSetupExitFailed;
        return;
    }
    const int dpi = Host().DesktopDpi();
    // The programs stopped below are those of this folder.
    Context().Folders.InstallFolder = m_installDir;

    // Before the user has confirmed anything.
    bool stopped = false;
    if (!StopRunningProduct(dpi, stopped)) return;

    std::string folder;
    if (!Host().ReadInstallLocation(folder)) {
        std::fprintf(stderr, "Uninst: the install location cannot be read\n");
        m_exitCode = kSetupExitFailed;
        return;
    }
    Host().StopServerFromPidFile(folder);

    if (const int answer = pages_.Enquire(dpi); answer != IDOK) {
        // Kept installed: it must not be left without its service.
        if (stopped) Host().RestoreService(Context(), folder);
        if (answer == kArdPageNotShown) {
            std::fprintf(stderr, "Uninst: the confirmation page could not be shown (no display), nothing was removed\n");
            m_exitCode = kSetupExitFailed;
        } else {
            std::fprintf(stderr, "Uninst: cancelled on the confirmation page, nothing was removed\n");
            m_exitCode = kSetupExitCancelled;
        }
        return;
    }
    const bool removed = pages_.Progress(dpi);
    m_removalRan = true;
    m_exitCode = removed ? kSetupExitSuccess : kSetupExitFailed;
    if (m_exitCode != kSetupExitSuccess)
        std::fprintf(stderr, "Uninst: the removal is incomplete, \"%s\" or the product's entry is still there\n",
                     m_installDir.c_str());
}

void CUninstallApp::ExitInstance() {
    Host().ReleaseSingleInstance();
    // The relocated copy's folder goes at the end of the copy's run, and
    // after a removal the setup programs' working folder when it is empty.
    if (m_relocatedRun)
        // False also for a program that is no copy in that folder: nothing to remove.
        if (auto self = OwnProgramFile()) (void)RemoveRelocatedCopy(*self);
    if (m_removalRan) Host().RemoveStateFolders();
    Host().RemoveWorkFolders(program_.WorkFolders());
}

