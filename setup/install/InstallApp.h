#pragma once
// The installer's application object: start-up checks, the single-instance
// rule, the silent switch, the language of a run and the run flow, which
// shows the installer's pages in a fixed order and decides after each one.
//
// The pages and the machine are behind two interfaces, so the flow runs
// without a window in tests. The system object owns the run's SetupContext
// and its InstallRun; everything else is handed them:
//   InstallFlowSystem system; RealInstallPages pages(system.Run());
//   CInstallApp app(pages, system);
//   app.InitInstance(commandLine); app.ExitInstance();
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/InstallWorker.h"
#include "setup/install/SetupFonts.h"
#include "setup/skin/StringTable.h"

inline constexpr int IDS_GUI_RUNNING = 140;
inline constexpr int IDS_OLDER_INSTALLER = 141;
inline constexpr int IDS_RELEASE_FAILED = 150;
inline constexpr int IDS_NO_SPACE = 151;

class CInstallApp;

// The pages of a pass; each answers IDOK, IDCANCEL or another page result.
class InstallFlowPages {
public:
    virtual ~InstallFlowPages() = default;
    virtual int Message(int type, int stringId, int dpi) = 0;
    virtual int Upgrade(int dpi) = 0;
    // Installs the missing fonts of `fonts` and closes by itself.
    virtual int FontWait(int dpi, const FontInstaller& fonts) = 0;
    // A fresh install's page: sets the app's InstallFolder; a language change
    // sets its m_langId, m_bRestart and m_bSkipRelease and answers IDCANCEL.
    virtual int InstallPage(int dpi, CInstallApp& app) = 0;
    // Starts the install worker.
    virtual int Progress(int dpi) = 0;
};

// What the flow asks of the machine. Every member is the real routine;
// tests override them.
class InstallFlowSystem {
public:
    InstallFlowSystem();
    virtual ~InstallFlowSystem() = default;
    InstallFlowSystem(const InstallFlowSystem&) = delete;
    InstallFlowSystem& operator=(const InstallFlowSystem&) = delete;
    // The run's context, which every routine and page is handed.
    SetupContext& Context() { return context_; }
    // The installation run of the progress page.
    InstallRun& Run() { return run_; }
    virtual bool IsRoot();
    // Starts this program again as root; answers the exit code.
    virtual int RelaunchElevated(const std::vector<std::string>& commandLine);
    // Takes the installer's single-instance lock for as long as this object
    // lives; a later start then brings this run's pages forward.
    virtual InstallerInstance CheckSingleInstance();
    // Asks a running installer to bring its pages forward; true when one did.
    // `patience`: how long to keep trying while none answers.
    virtual bool ActivateRunningInstaller(std::chrono::milliseconds patience);
    // Opens the display the pages are shown on; false (with the reason on
    // standard error) when there is none.
    virtual bool CanShowPages();
    virtual void InitSystemFolders();  // OS version, known folders, fonts folder
    virtual std::optional<std::string> ReadLanguageIni();
    virtual std::string UserLocale();
    virtual void SetUiLanguage(int langId);
    virtual bool IsProductInstalled();
    virtual bool IsNewerOrEqualVersion();
    virtual int DesktopDpi();
    virtual bool IsGuiNotRunning();
    virtual void StopAllProcesses();
    virtual bool ReadInstallLocation(std::string& folder);
    // Ends the server named in "<folder>/server/app.pid".
    virtual void StopServerFromPidFile(const std::string& installFolder);
    virtual bool HasEnoughFreeSpace();
    virtual bool CreateTempFolders();
    virtual bool ReleaseResources(int langId);
    virtual void InitUserProfileFolder();
    virtual bool AreFontsInstalled(const FontInstaller& fonts);
    virtual void WaitForWorker();
    // How the installation of the progress page ended.
    virtual InstallOutcome LastInstallOutcome();
    // Why it failed, when it did (LastInstallFailure).
    virtual std::string LastInstallFailure();
    // After an upgrade: false when a restore of the old files failed, so the
    // snapshot is the only copy left.
    virtual bool SnapshotMayBeDeleted();
    virtual void DeleteSnapshot();
    virtual void WriteAutoUpgradeSetting();
    virtual void LaunchGui();
    // Registers and starts the service of the product installed in `folder`.
    virtual void RestoreService(const std::string& folder);
    virtual void DeleteTempFolder();
    // Notes which levels of the working folder ("/var/lib/quon/setup" as
    // root) exist before the run makes anything; RemoveWorkFolders removes
    // at its end those it made, with the empty folders in them.
    virtual void NoteWorkFolders();
    virtual void RemoveWorkFolders();

private:
    SetupContext context_;
    MadeWorkFolders workFolders_;
    InstallRun run_{context_};
    InstallerInstanceHold instance_;
};

class CInstallApp {
public:
    CInstallApp(InstallFlowPages& pages, InstallFlowSystem& system);

    // The whole run; answers false always (the program then ends). The exit
    // code is in m_exitCode (kSetupExit...: the outcome of the last pass).
    bool InitInstance(const std::vector<std::string>& commandLine);
    // One pass; `langId` 0: the pass chooses the language itself. Answers 0.
    int RunInstallFlow(int langId);
    void ExitInstance();
    // The run's context (the system object's).
    SetupContext& Context() { return system_.Context(); }

    int m_langId = 0;
    int m_bRestart = 0;
    int m_bSkipRelease = 0;
    FontInstaller m_fontInstaller;
    int m_exitCode = 0;

private:
    // The pass ends before the progress page with `exitCode` and `why` on
    // standard error: the service this pass stopped comes back.
    int EndBeforeProgress(int exitCode, const char* why);

    InstallFlowPages& pages_;
    InstallFlowSystem& system_;
    bool serviceStopped_ = false;
    std::string stoppedFolder_;
};

// The pages of a real run: message, upgrade and font wait pages, and
// `installPage`/`progressPage` for the rest.
class RealInstallPages : public InstallFlowPages {
public:
    explicit RealInstallPages(InstallRun& run) : run_(run) {}
    int Message(int type, int stringId, int dpi) override;
    int Upgrade(int dpi) override;
    int FontWait(int dpi, const FontInstaller& fonts) override;
    int InstallPage(int dpi, CInstallApp& app) override;
    int Progress(int dpi) override;

private:
    InstallRun& run_;
};

// The installer's messages in every language of the install page.
const StringTable& InstallAppStrings();

// The message box of the installer's routines (the context's MessageBox): a
// message page with OK, built and run on the user-interface thread. A worker
// or the font thread that calls it waits there until the user has answered.
void ShowInstallMessageBox(const SetupContext& ctx, const std::string& text);
