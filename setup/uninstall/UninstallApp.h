#pragma once
// The uninstaller's application object. A run without arguments only moves
// itself out of the way: it starts a copy of itself from a private temporary
// folder, waits for it and ends with its exit code. A run with any argument
// is that copy: it checks that the product is installed, stops the product's
// processes and its service, asks for confirmation and runs the removal on
// the progress page. Exit codes: kSetupExit... (InstallFlow.h); a removal
// that left the install folder or the uninstall entry behind is a failure.
//
// The pages and the machine are behind two interfaces (UninstallFlowPages,
// UninstallHost), so the flow runs without a window in tests. The program
// object owns the run's SetupContext and its UninstallRun; everything else
// is handed them:
//   UninstallMachine host; UninstallProgram program(host);
//   RealUninstallPages pages(program.Run()); CUninstallApp app(pages, program);
//   app.InitInstance(commandLine); app.ExitInstance();
#include <string>
#include <vector>

#include "setup/common/SetupFolders.h"
#include "setup/skin/StringTable.h"
#include "setup/uninstall/UninstallHost.h"
#include "setup/uninstall/UninstallWorker.h"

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
    [[nodiscard]] virtual int Enquire(int dpi) = 0;
    // Starts the removal worker; once it has ended, true when it left neither
    // the install folder nor the uninstall entry behind.
    [[nodiscard]] virtual bool Progress(int dpi) = 0;
};

// The uninstaller's program object: it owns the run's context and its
// UninstallRun, acting on the host it is given.
class UninstallProgram {
public:
    explicit UninstallProgram(UninstallHost& host) : host_(host) {}
    UninstallProgram(const UninstallProgram&) = delete;
    UninstallProgram& operator=(const UninstallProgram&) = delete;
    UninstallHost& Host() { return host_; }
    // The run's context: the pages and the worker are handed it, the
    // routines its parts.
    SetupContext& Context() { return context_; }
    // The removal run of the progress page.
    UninstallRun& Run() { return run_; }
    // The levels of the working folder this run made.
    MadeWorkFolders& WorkFolders() { return workFolders_; }

private:
    UninstallHost& host_;
    MadeWorkFolders workFolders_;
    SetupContext context_{host_};
    UninstallRun run_{context_, host_};
};

class CUninstallApp {
public:
    CUninstallApp(UninstallFlowPages& pages, UninstallProgram& program);

    // The whole run; answers false always (the program then ends). The exit
    // code is in m_exitCode.
    bool InitInstance(const std::vector<std::string>& commandLine);
    void ExitInstance();
    // The run's context and host (the program object's).
    SetupContext& Context() { return program_.Context(); }
    UninstallHost& Host() { return program_.Host(); }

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
    [[nodiscard]] bool StopRunningProduct(int dpi, bool& stopped);

    UninstallFlowPages& pages_;
    UninstallProgram& program_;
};

// The pages of a real run.
class RealUninstallPages : public UninstallFlowPages {
public:
    explicit RealUninstallPages(UninstallRun& run) : run_(run) {}
    int Message(int type, int stringId, int dpi) override;
    void MessageBox(const std::string& text) override;
    [[nodiscard]] int Enquire(int dpi) override;
    [[nodiscard]] bool Progress(int dpi) override;

private:
    UninstallRun& run_;
};

// Strings 136 and 140 in their resource languages, and the pages' own.
const StringTable& UninstallAppStrings();
