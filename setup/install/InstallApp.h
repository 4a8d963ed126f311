#pragma once
// The installer's application object: start-up checks, the single-instance
// rule, the silent switch, the language of a run and the run flow, which
// shows the installer's pages in a fixed order and decides after each one.
//
// The pages and the machine are behind two interfaces (InstallFlowPages,
// InstallHost), so the flow runs without a window in tests. The program
// object owns the run's SetupContext and its InstallRun; everything else is
// handed them:
//   InstallMachine host; InstallProgram program(host);
//   RealInstallPages pages(program.Run()); CInstallApp app(pages, program);
//   app.InitInstance(commandLine); app.ExitInstance();
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/InstallHost.h"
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
    [[nodiscard]] virtual int Upgrade(int dpi) = 0;
    // Installs the missing fonts of `fonts` and closes by itself.
    virtual int FontWait(int dpi, const FontInstaller& fonts) = 0;
    // A fresh install's page: sets the app's InstallFolder; a language change
    // sets its m_langId, m_bRestart and m_bSkipRelease and answers IDCANCEL.
    [[nodiscard]] virtual int InstallPage(int dpi, CInstallApp& app) = 0;
    // Starts the install worker and answers how it ended, once it has.
    virtual InstallEnd Progress(int dpi) = 0;
};

// The installer's program object: it owns the run's context and its
// InstallRun, acting on the host it is given.
class InstallProgram {
public:
    explicit InstallProgram(InstallHost& host) : host_(host) {}
    InstallProgram(const InstallProgram&) = delete;
    InstallProgram& operator=(const InstallProgram&) = delete;
    InstallHost& Host() { return host_; }
    // The run's context: the pages and the worker are handed it, the
    // routines its parts.
    SetupContext& Context() { return context_; }
    // The installation run of the progress page.
    InstallRun& Run() { return run_; }
    // The levels of the working folder this run made.
    MadeWorkFolders& WorkFolders() { return workFolders_; }

private:
    InstallHost& host_;
    SetupContext context_{host_};
    MadeWorkFolders workFolders_;
    InstallRun run_{context_, host_};
};

class CInstallApp {
public:
    CInstallApp(InstallFlowPages& pages, InstallProgram& program);

    // The whole run; answers false always (the program then ends). The exit
    // code is in m_exitCode (kSetupExit...: the outcome of the last pass).
    bool InitInstance(const std::vector<std::string>& commandLine);
    // One pass; `langId` 0: the pass chooses the language itself. Answers 0.
    int RunInstallFlow(int langId);
    void ExitInstance();
    // The run's context and host (the program object's).
    SetupContext& Context() { return program_.Context(); }
    InstallHost& Host() { return program_.Host(); }

    int m_langId = 0;
    int m_bRestart = 0;
    int m_bSkipRelease = 0;
    FontInstaller m_fontInstaller;
    int m_exitCode = 0;
    // Why the run ended as it did (the line on standard error), for the pages.
    std::string m_reason;

private:
    // The pass ends before the progress page with `exitCode` and `why` on
    // standard error: the service this pass stopped comes back. Answers
    // false: the pass goes no further.
    [[nodiscard]] bool EndBeforeProgress(int exitCode, const char* why);
    // The phases of RunInstallFlow; each but the last answers whether the
    // pass goes on.
    void ChoosePassLanguage(int langId);
    [[nodiscard]] bool ConfirmUpgrade(int dpi);
    [[nodiscard]] bool StopRunningProduct(int dpi);
    [[nodiscard]] bool PrepareResources(int dpi);
    [[nodiscard]] bool TakeInstallFolder(int dpi);
    void RunProgress(int dpi);

    InstallFlowPages& pages_;
    InstallProgram& program_;
    bool serviceStopped_ = false;
    std::string stoppedFolder_;
    InstallEnd lastEnd_;
};

// The pages of a real run: message, upgrade and font wait pages, and
// `installPage`/`progressPage` for the rest.
class RealInstallPages : public InstallFlowPages {
public:
    explicit RealInstallPages(InstallRun& run) : run_(run) {}
    int Message(int type, int stringId, int dpi) override;
    [[nodiscard]] int Upgrade(int dpi) override;
    int FontWait(int dpi, const FontInstaller& fonts) override;
    [[nodiscard]] int InstallPage(int dpi, CInstallApp& app) override;
    InstallEnd Progress(int dpi) override;

private:
    InstallRun& run_;
};

// Enough free space where the payload is released and unpacked: the setup
// programs' working folder, else the temporary folder.
[[nodiscard]] bool HasEnoughPayloadSpace(SetupHost& host);

// The installer's messages in every language of the install page.
const StringTable& InstallAppStrings();

// The message box of the installer's routines (the host's MessageBox): a
// message page with OK, built and run on the user-interface thread. A worker
// or the font thread that calls it waits there until the user has answered.
void ShowInstallMessageBox(const SetupContext& ctx, const std::string& text);
