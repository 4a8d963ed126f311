#pragma once
// The uninstaller's application object. A run without arguments only moves
// itself out of the way: it starts a copy of itself from a private temporary
// folder, waits for it and ends with its exit code. A run with any argument
// is that copy: it checks that the product is installed, stops the product's
// processes and its service, asks for confirmation and runs the removal on
// the progress page. Exit codes: kSetupExit... (InstallFlow.h); a removal
// that left the install folder or the uninstall entry behind is a failure.
//
// The pages and the machine are behind two interfaces, so the flow runs
// without a window in tests. The system object owns the run's SetupContext
// and its UninstallRun; everything else is handed them:
//   UninstallFlowSystem system; RealUninstallPages pages(system.Run());
//   CUninstallApp app(pages, system);
//   app.InitInstance(commandLine); app.ExitInstance();
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/common/SetupFolders.h"
#include "setup/skin/StringTable.h"
#include "setup/uninstall/UninstallWorker.h"

namespace platform {
class InstanceLock;
}

inline constexpr int IDS_DAMAGED = 136;
inline constexpr int IDS_APP_RUNNING = 140;

inline constexpr const char* kUninstallRunningMessage = "Uninstallation is running.";

// The OS class of a version code: 5 -> 2, 7 -> 4, 8 -> 6, 9 -> 8, else 0.
int DetectOsClass(int versionCode);

// The pages of a run; each answers IDOK, IDCANCEL or another page result.
class UninstallFlowPages {
public:
    virtual ~UninstallFlowPages() = default;
    // A message page of `type` (0: OK and Cancel, 1: OK) with string `stringId`.
    virtual int Message(int type, int stringId, int dpi) = 0;
    // A plain message box with OK.
    virtual void MessageBox(const std::string& text) = 0;
    virtual int Enquire(int dpi) = 0;
    // Starts the removal worker.
    virtual int Progress(int dpi) = 0;
};

// What the flow asks of the machine. Every member is the real routine;
// tests override them.
class UninstallFlowSystem {
public:
    UninstallFlowSystem();
    virtual ~UninstallFlowSystem();
    UninstallFlowSystem(const UninstallFlowSystem&) = delete;
    UninstallFlowSystem& operator=(const UninstallFlowSystem&) = delete;
    // The run's context, which every routine and page is handed.
    SetupContext& Context() { return context_; }
    // The removal run of the progress page.
    UninstallRun& Run() { return run_; }
    virtual int OsVersionCode();
    virtual bool IsRoot();
    // Starts this program again as root without arguments and waits at most
    // 5 s for that start to end; answers the exit code for this process.
    virtual int RelaunchElevated();
    virtual bool ReadInstallLocation(std::string& folder);
    virtual std::optional<std::string> ReadLanguageIni();
    virtual std::string UserLocale();
    virtual void SetUiLanguage(int langId);
    virtual bool CheckSingleInstance();
    virtual void ReleaseSingleInstance();
    // Copies this program into the private temporary folder and starts the
    // copy; the lock is released just before. False when that failed.
    virtual bool Relocate();
    // Waits for the copy Relocate started and answers its exit code (0 when
    // there is none to wait for).
    virtual int WaitForRelocatedCopy();
    virtual void InitSystemFolders();
    virtual bool IsProductInstalled();
    virtual int DesktopDpi();
    virtual bool IsGuiNotRunning();
    virtual void StopAllProcesses();
    // Ends the server named in "<folder>/server/app.pid".
    virtual void StopServerFromPidFile(const std::string& installFolder);
    virtual void WaitForWorker();
    // True when the removal worker left neither the install folder nor the
    // uninstall entry behind.
    virtual bool RemovalSucceeded();
    // After a removal: the setup programs' working folder and the product's
    // state folder above it, each when empty.
    virtual void RemoveWorkFolders();
    // Notes which levels of the working folder exist before the run makes
    // anything; RemoveMadeWorkFolders removes those it made, when empty, at
    // the run's end.
    virtual void NoteWorkFolders();
    virtual void RemoveMadeWorkFolders();
    // Opens the display the pages are shown on; false (with the reason on
    // standard error) when there is none.
    virtual bool CanShowPages();
    // Registers and starts the service of the product installed in `folder`.
    virtual void RestoreService(const std::string& folder);

private:
    std::unique_ptr<platform::InstanceLock> lock_;
    pid_t copy_ = -1;
    MadeWorkFolders workFolders_;
    SetupContext context_;
    UninstallRun run_{context_};
};

class CUninstallApp {
public:
    CUninstallApp(UninstallFlowPages& pages, UninstallFlowSystem& system);

    // The whole run; answers false always (the program then ends). The exit
    // code is in m_exitCode.
    bool InitInstance(const std::vector<std::string>& commandLine);
    void ExitInstance();
    // The run's context (the system object's).
    SetupContext& Context() { return system_.Context(); }

    int m_langId = 0;
    int m_osClass = 0;
    std::string m_installDir;
    int m_exitCode = 0;
    // Started with an argument: the relocated copy's run (its folder is
    // removed at its end).
    bool m_relocatedRun = false;
    // The removal worker ran in this run.
    bool m_removalRan = false;

private:
    // The removal phase from the installed check on.
    void RunRemoval();

    UninstallFlowPages& pages_;
    UninstallFlowSystem& system_;
};

// The pages of a real run.
class RealUninstallPages : public UninstallFlowPages {
public:
    explicit RealUninstallPages(UninstallRun& run) : run_(run) {}
    int Message(int type, int stringId, int dpi) override;
    void MessageBox(const std::string& text) override;
    int Enquire(int dpi) override;
    int Progress(int dpi) override;

private:
    UninstallRun& run_;
};

// Strings 136 and 140 in their resource languages, and the pages' own.
const StringTable& UninstallAppStrings();
