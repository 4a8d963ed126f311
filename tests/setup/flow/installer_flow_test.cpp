// The installer's run flow without a window: scripted pages and a scripted
// machine record what a run shows and does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/InstallApp.h"
#include "setup/skin/ArdDialogBase.h"
#include "test_support/TempDir.h"
#include "../InstallTestHost.h"

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

namespace {

// Pages that answer from a script and write what they showed into `log`.
class ScriptedPages : public InstallFlowPages {
public:
    // The log is held by reference, so the Events vector must outlive the pages; the fixture
    // declares `log` before `pages` for that reason, and the host writes into the same vector,
    // which keeps page and machine events in one order.
    explicit ScriptedPages(Events& log) : log_(log) {}
    std::map<int, int> messageAnswers;  // string id -> answer (IDOK when missing)
    int upgradeAnswer = IDOK;
    // The default answers OK on every showing; tests swap in a hook that counts showings, changes
    // `m_langId` or `m_bRestart` on the app, or returns IDCANCEL or kArdPageNotShown.
    std::function<int(CInstallApp&)> installPage = [](CInstallApp&) { return IDOK; };
    // Runs between the "progress" and "waitworker" entries when set; EndStepsWaitForTheWorker
    // starts the real worker here so that Progress then has a worker to wait for.
    std::function<void()> progress;
    // Set by FontWait and read back by ScriptedHost::AreFontsInstalled, so fonts count as
    // installed only after the font wait page was shown; tests that loop reset it or set it to
    // true to skip that page.
    bool fontsWaitedFor = false;
    // How the progress page's installation ends.
    InstallOutcome outcome = InstallOutcome::Succeeded;
    // Returned as the end's reason only when `outcome` is Failed;
    // ExitCodeTellsSuccessFailureAndCancel expects this exact text inside its stderr line.
    std::string failure = "error kind 3 at \"Installing VPN Service......\"";
    // Stored negated as the third field of the scripted end; the "upgrade whose restore failed"
    // case expects no "deletesnapshot" in the tail.
    bool restoreFailed = false;
    // The run whose worker the page waits for, as the real page does; null: none.
    InstallRun* run = nullptr;

    // Logs "msg<type>:<id>", so a question of type 0 with id 140 appears as "msg0:140"; the third
    // argument is ignored.
    int Message(int type, int id, int) override {
        log_.push_back("msg" + std::to_string(type) + ":" + std::to_string(id));
        auto it = messageAnswers.find(id);
        return it == messageAnswers.end() ? IDOK : it->second;
    }
    // The answer may also be IDCANCEL or kArdPageNotShown, which the decision table maps to a
    // cancel and a failure.
    int Upgrade(int) override {
        log_.push_back("upgrade");
        return upgradeAnswer;
    }
    // Logs how many fonts the installer asked for; the decision table expects "fontwait:7" from
    // the real font list.
    int FontWait(int, const FontInstaller& fonts) override {
        log_.push_back("fontwait:" + std::to_string(fonts.fonts.size()));
        fontsWaitedFor = true;
        return IDOK;
    }
    int InstallPage(int, CInstallApp& app) override {
        log_.push_back("installpage");
        return installPage(app);
    }
    // With `run` set, the end comes from the real worker through WaitForEnd; otherwise it is built
    // from the scripted fields, e.g. outcome Failed gives the `failure` text, Succeeded gives an
    // empty reason, and restoreFailed false gives true as the last field.
    InstallEnd Progress(int) override {
        log_.push_back("progress");
        if (progress) progress();
        log_.push_back("waitworker");
        if (run) return run->WaitForEnd();
        return {outcome, outcome == InstallOutcome::Failed ? failure : std::string(), !restoreFailed};
    }

private:
    Events& log_;
};

// A machine whose answers are fields; the calls that change it are logged.
class ScriptedHost : public TestInstallHost {
public:
    // The pages are kept so AreFontsInstalled can read `fontsWaitedFor`; both references must
    // outlive this host.
    ScriptedHost(Events& log, ScriptedPages& pages) : log_(log), pages_(pages) {}
    bool root = true;
    // When false, CheckSingleInstance reports the lock as Held without touching a real lock and
    // ActivateRunningInstaller fails at once.
    bool realLock = false;
    // Empty optional: no Language.ini; an empty string is a file that is there but blank, which
    // the language table treats differently.
    std::optional<std::string> languageIni;
    std::string locale = "en_US.UTF-8";
    // One entry per pass of a run, so a language change shows up as two entries and a refused run
    // as none.
    std::vector<int> uiLanguages;
    bool installed = false;
    bool newerOrEqual = true;
    bool guiRunning = false;
    // The folder read for an upgrade; nullopt makes ReadInstallLocation fail, which the decision
    // table expects to end after "stopall".
    std::optional<std::string> location = "/opt/quon";
    bool releaseOk = true;

    bool display = true;
    bool IsRoot() override { return root; }
    bool CanShowPages() override { return display; }
    void NoteWorkFolders(MadeWorkFolders&) override {}
    // The real lock is taken only with `realLock`, so ordinary runs never contend with each other
    // or with a running installer.
    InstallerInstance CheckSingleInstance() override {
        return realLock ? InstallMachine::CheckSingleInstance() : InstallerInstance::Held;
    }
    // The real request, with a short patience; without `realLock` no installer answers.
    bool ActivateRunningInstaller(std::chrono::milliseconds patience) override {
        log_.push_back("activate");
        // "activate" is logged before the check, so it appears whether or not any installer
        // answers; the cap keeps a run against a silent lock holder to at most 300 ms.
        return realLock && InstallMachine::ActivateRunningInstaller(std::min(patience, std::chrono::milliseconds(300)));
    }
    void InitSystemFolders(SetupContext&) override {}
    std::optional<std::string> ReadLanguageIni() override { return languageIni; }
    std::string UserLocale() override { return locale; }
    void SetUiLanguage(int langId) override { uiLanguages.push_back(langId); }
    bool IsProductInstalled(SetupContext&) override { return installed; }
    bool IsNewerOrEqualVersion() override { return newerOrEqual; }
    int DesktopDpi() override { return 96; }
    bool IsGuiNotRunning(const SetupContext&) override { return !guiRunning; }
    // Always succeeds; only "missing InstallLocation" and space failures end the flow after this
    // step in the table.
    bool StopAllProcesses(SetupContext&, std::string* = nullptr) override {
        log_.push_back("stopall");
        return true;
    }
    bool ReadInstallLocation(std::string& folder) override {
        if (!location) return false;
        folder = *location;
        return true;
    }
    // Logged with its folder, e.g. "pidfile:/opt/quon", so the table can tell which installed
    // folder's server would have been ended.
    void StopServerFromPidFile(const std::string& folder) override { log_.push_back("pidfile:" + folder); }
    bool CreateTempFolders(SetupContext&) override {
        log_.push_back("tempfolders");
        return true;
    }
    bool ReleaseResources(SetupContext&, int langId) override {
        log_.push_back("release:" + std::to_string(langId));
        return releaseOk;
    }
    void InitUserProfileFolder(SetupContext&) override {}
    // Fonts count as installed once the scripted font wait page was shown.
    bool AreFontsInstalled(const SetupContext&, const FontInstaller&) override { return pages_.fontsWaitedFor; }
    void DeleteSnapshot(const SetupContext&) override { log_.push_back("deletesnapshot"); }
    void WriteAutoUpgradeSetting(const SetupContext&) override { log_.push_back("appconfig"); }
    void LaunchGui(const SetupContext&) override { log_.push_back("launchgui"); }
    void RestoreService(SetupContext&, const std::string& folder) override {
        log_.push_back("restoreservice:" + folder);
    }
    void DeleteTempFolders(SetupContext&, bool) override { log_.push_back("deletetemp"); }

private:
    Events& log_;
    ScriptedPages& pages_;
};

class InstallerFlow : public ::testing::Test {
protected:
    // The lambda reads the fixture's `freeBytes` at call time through `this`, so a case can change
    // the free space after SetUp without installing a new function.
    void SetUp() override {
        system.freeBytes = [this](const std::string&) { return std::optional<uint64_t>(freeBytes); };
    }
    // One run of the installer with `args` after the program name.
    void Run(std::vector<std::string> args = {}) {
        // The program path comes first as argv[0]; the silent switch is also looked for in it, so
        // this path must not contain "silent".
        args.insert(args.begin(), "/opt/setup/Install");
        // A new app for each run, but the pages, host and program are shared, so any field a case
        // sets stays set for the next run unless the test resets it.
        CInstallApp app(pages, program);
        // InitInstance is expected to return false on every path, so the run's result is read from
        // `m_exitCode` and `m_langId` instead.
        EXPECT_FALSE(app.InitInstance(args));
        exitCode = app.m_exitCode;
        lastLanguage = app.m_langId;
    }

    // Declaration order matters: members are built in this order, and `pages`, `system`, `program`
    // and `ctx` each take a reference to an earlier one.
    Events log;
    ScriptedPages pages{log};
    ScriptedHost system{log, pages};
    InstallProgram program{system};
    SetupContext& ctx = program.Context();
    // 2^40 bytes by default, far above the 104857600 bytes the decision table treats as exactly
    // enough.
    uint64_t freeBytes = 1ull << 40;
    int exitCode = -1;
    int lastLanguage = -1;
};

// Each row is one run with the full event log compared, so any step added to or dropped from the
// flow shows up here.
TEST_F(InstallerFlow, DecisionTableOfAPass) {
    struct Case {
        const char* name;
        bool installed, newerOrEqual;
        int upgradeAnswer;
        bool guiRunning;
        int answer140;
        bool hasLocation;
        uint64_t freeBytes;
        bool releaseOk;
        Events expected;
        int exitCode;  // the installation itself succeeds when it runs
    };
    // 104857600 is 100 × 1048576; "exactly enough space" passes with it while the rows with
    // kEnough - 1 end with "msg1:151", so the check needs at least this many bytes.
    const uint64_t kEnough = 104857600;
    const Case cases[] = {
        {"older installer", true, false, IDOK, false, IDOK, true, kEnough, true, {"msg1:141"}, kSetupExitFailed},
        {"upgrade page cancelled", true, true, IDCANCEL, false, IDOK, true, kEnough, true, {"upgrade"}, kSetupExitCancelled},
        {"upgrade page not shown", true, true, kArdPageNotShown, false, IDOK, true, kEnough, true, {"upgrade"}, kSetupExitFailed},
        {"gui running, Cancel on 140", true, true, IDOK, true, IDCANCEL, true, kEnough, true, {"upgrade", "msg0:140"}, kSetupExitCancelled},
        {"missing InstallLocation", true, true, IDOK, false, IDOK, false, kEnough, true, {"upgrade", "stopall"}, kSetupExitFailed},
        {"one byte too little, upgrade", true, true, IDOK, false, IDOK, true, kEnough - 1, true,
         {"upgrade", "stopall", "pidfile:/opt/quon", "msg1:151", "restoreservice:/opt/quon"}, kSetupExitFailed},
        {"one byte too little, fresh", false, true, IDOK, false, IDOK, true, kEnough - 1, true, {"stopall", "msg1:151"}, kSetupExitFailed},
        {"gui running, 140 closed otherwise: nothing stopped; too little space", true, true, IDOK, true, -1, true, kEnough - 1, true,
         {"upgrade", "msg0:140", "pidfile:/opt/quon", "msg1:151"}, kSetupExitFailed},
        {"equal or newer, exactly enough space", true, true, IDOK, false, IDOK, true, kEnough, true,
         {"upgrade", "stopall", "pidfile:/opt/quon", "tempfolders", "release:1033", "fontwait:7", "progress",
          "waitworker", "deletesnapshot", "appconfig", "launchgui"}, kSetupExitSuccess},
        {"gui running, OK on 140, release fails", false, true, IDOK, true, IDOK, true, kEnough, false,
         {"msg0:140", "stopall", "tempfolders", "release:1033", "msg1:150", "fontwait:7", "installpage", "progress",
          "waitworker", "appconfig", "launchgui"}, kSetupExitSuccess},
    };
    // Only the fields a row sets are reset here; `fontsWaitedFor` is cleared so every row that
    // gets that far shows the font wait page again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        pages.fontsWaitedFor = false;
        pages.upgradeAnswer = c.upgradeAnswer;
        // The row names call this question 140, and its logged entry is "msg0:140"; -1 stands for
        // closing it some other way, which in the table stops nothing but still reads the pid
        // file.
        pages.messageAnswers = {{IDS_GUI_RUNNING, c.answer140}};
        system.installed = c.installed;
        system.newerOrEqual = c.newerOrEqual;
        system.guiRunning = c.guiRunning;
        system.location = c.hasLocation ? std::optional<std::string>("/opt/quon") : std::nullopt;
        system.releaseOk = c.releaseOk;
        freeBytes = c.freeBytes;
        // E.g. "gui running, OK on 140, release fails": a fresh install, so no "upgrade" or
        // "pidfile"; the failed release logs "msg1:150" yet the run goes on to the install page
        // and succeeds.
        Run();
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(exitCode, c.exitCode);
    }
}

// An upgrade takes the folder read from the installed product rather than a default, and marks the
// context as an upgrade.
TEST_F(InstallerFlow, UpgradeTakesTheInstalledFolder) {
    system.installed = true;
    system.location = "/srv/apps/Quon";
    Run();
    EXPECT_EQ(ctx.Folders.InstallFolder, "/srv/apps/Quon");
    EXPECT_TRUE(ctx.Choices.IsUpgrade);
}

// The ini holds a hexadecimal id with or without "0x" and with blanks trimmed: "409" gives 0x409 =
// 1033 and "  40c\n" gives 1036. An ini that is there but unreadable as a number gives 0, not the
// locale's id; only a missing ini falls back to the locale.
TEST_F(InstallerFlow, LanguageOfThePass) {
    struct Case {
        std::optional<std::string> ini;
        std::string locale;
        int expected;
    };
    const Case cases[] = {
        {"409", "fr_FR.UTF-8", 1033},
        {"0x0409", "fr_FR.UTF-8", 1033},
        {"  40c\n", "", 1036},
        {"junk", "fr_FR.UTF-8", 0},
        {"", "fr_FR.UTF-8", 0},
        {std::nullopt, "fr_FR.UTF-8", 1036},
        {std::nullopt, "de_DE@euro", 0x0c07},
        {std::nullopt, "C", 1033},
        {std::nullopt, "", 1033},
    };
    // Each run must set the UI language exactly once and release the payload for that same id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini.value_or("<missing>") + " / " + c.locale);
        log.clear();
        system.uiLanguages.clear();
        system.languageIni = c.ini;
        system.locale = c.locale;
        Run();
        EXPECT_EQ(lastLanguage, c.expected);
        EXPECT_EQ(system.uiLanguages, std::vector<int>{c.expected});
        EXPECT_NE(std::find(log.begin(), log.end(), "release:" + std::to_string(c.expected)), log.end());
    }
}

// Language.ini read from the user's folder; one that cannot be read counts
// as missing, and so does one that is not the user's own file.
TEST_F(InstallerFlow, LanguageIniFromTheUsersFolder) {
    // XDG_CONFIG_HOME is saved, pointed at a scratch folder and put back at the end; only EXPECT
    // checks are used in between, so the restore always runs.
    fs::path home = fs::temp_directory_path() / ("installer_flow_cfg_" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "Ardenta" / "Quon");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);

    EXPECT_EQ(ReadLanguageIni(), std::nullopt);
    std::ofstream(home / "Ardenta" / "Quon" / "Language.ini") << "0x0407";
    EXPECT_EQ(ReadLanguageIni(), std::optional<std::string>("0x0407"));
    fs::remove(home / "Ardenta" / "Quon" / "Language.ini");
    // A directory in the file's place counts as missing, just like no entry at all.
    fs::create_directory(home / "Ardenta" / "Quon" / "Language.ini");
    EXPECT_EQ(ReadLanguageIni(), std::nullopt);

    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}

// In an elevated run the file is read as the user who started it, never
// through a link and only when it is that user's: a link to a file only root
// may read, or a file of root's planted there, counts as missing.
TEST_F(InstallerFlow, LanguageIniOfAnElevatedRunIsReadAsTheUser) {
    // The home is handed to uid 65534 and SUDO_UID names that user, so the read happens on that
    // user's behalf.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user (nobody)";
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    ::chmod(root.c_str(), 0755);
    const fs::path folder = root / "home" / ".config" / "Ardenta" / "Quon";
    fs::create_directories(folder);
    ASSERT_EQ(::chown((root / "home").c_str(), 65534, 65534), 0);
    const fs::path secret = root / "secret";
    std::ofstream(secret) << "0x0407";
    ::chmod(secret.c_str(), 0600);
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    setenv("SUDO_UID", "65534", 1);
    const fs::path ini = folder / "Language.ini";

    std::ofstream(ini) << "0x040C";
    ASSERT_EQ(::chown(ini.c_str(), 65534, 65534), 0);
    // The three results are collected first and checked only after SUDO_UID and the test root
    // variable are unset.
    const auto own = ReadLanguageIni();
    fs::remove(ini);
    fs::create_symlink(secret, ini);
    const auto linked = ReadLanguageIni();
    fs::remove(ini);
    // Written by this root process and so owned by root: counts as missing even though the user
    // could reach it.
    std::ofstream(ini) << "0x0410";  // root's
    const auto planted = ReadLanguageIni();

    unsetenv("SUDO_UID");
    unsetenv(platform::kTestRootVariable);
    EXPECT_EQ(own, std::optional<std::string>("0x040C"));
    EXPECT_EQ(linked, std::nullopt);
    EXPECT_EQ(planted, std::nullopt);
}

// The first showing switches to 1036 and asks for a restart with the release skipped; the second
// pass repeats "stopall" but logs no "tempfolders", "release" or "fontwait" before its install
// page.
TEST_F(InstallerFlow, LanguageChangeOnTheInstallPageRunsANewPassWithoutReleaseOrFonts) {
    int shown = 0;
    pages.installPage = [&](CInstallApp& app) {
        if (++shown == 1) {
            app.m_langId = 1036;
            app.m_bRestart = 1;
            app.m_bSkipRelease = 1;
            return IDCANCEL;
        }
        return IDOK;
    };
    Run();
    EXPECT_EQ(system.uiLanguages, (std::vector<int>{1033, 1036}));
    EXPECT_EQ(log, (Events{"stopall", "tempfolders", "release:1033", "fontwait:7", "installpage",  // first pass
                           "stopall", "installpage", "progress", "waitworker", "appconfig", "launchgui"}));
}

// The exit code is the outcome of the last pass: the installation's own, or
// the user's cancel on a page before it; a change of language is no end. A
// run that did not install says why on standard error.
TEST_F(InstallerFlow, ExitCodeTellsSuccessFailureAndCancel) {
    // Each row sets only the scripted end; stderr is captured around each run so that the reason
    // line is compared exactly, empty for a success.
    struct Case {
        const char* name;
        InstallOutcome outcome;
        int exitCode;
        const char* stderrLine;
    };
    const Case cases[] = {
        {"installed", InstallOutcome::Succeeded, kSetupExitSuccess, ""},
        {"failed (a service that did not answer, a runtime that could not be had)", InstallOutcome::Failed,
         kSetupExitFailed, "Install: the installation failed (error kind 3 at \"Installing VPN Service......\")\n"},
        {"cancel confirmed on the progress page", InstallOutcome::Cancelled, kSetupExitCancelled,
         "Install: cancelled on the progress page, the installation was undone\n"},
        {"the page closed without an end", InstallOutcome::None, kSetupExitFailed,
         "Install: the installation did not finish\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pages.outcome = c.outcome;
        ::testing::internal::CaptureStderr();
        Run();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrLine);
        EXPECT_EQ(exitCode, c.exitCode);
    }
    // Refused before the progress page: the reason too.
    system.installed = true;
    system.newerOrEqual = false;
    ::testing::internal::CaptureStderr();
    Run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Install: the installed version is newer than this installer\n");
    EXPECT_EQ(exitCode, kSetupExitFailed);
    system.installed = false;
    system.newerOrEqual = true;

    // Each end before the progress page: a cancel names its page, a page that
    // cannot be shown is a failure, whatever an earlier run ended with.
    pages.outcome = InstallOutcome::Succeeded;
    struct Early {
        const char* name;
        bool installed, display, guiRunning;
        int upgrade, answer140, installPage;
        int exitCode;
        const char* stderrLine;
    };
    const Early early[] = {
        {"install page closed", false, true, false, IDOK, IDOK, IDCANCEL, kSetupExitCancelled,
         "Install: cancelled on the install page\n"},
        {"upgrade page closed", true, true, false, IDCANCEL, IDOK, IDOK, kSetupExitCancelled,
         "Install: cancelled on the upgrade page\n"},
        {"Cancel on the running program's question", false, true, true, IDOK, IDCANCEL, IDOK, kSetupExitCancelled,
         "Install: cancelled on the question to close the running Quon\n"},
        {"install page not shown", false, true, false, IDOK, IDOK, kArdPageNotShown, kSetupExitFailed,
         "Install: a page could not be shown (no display)\n"},
        {"no display at all", false, false, false, IDOK, IDOK, IDOK, kSetupExitFailed,
         "Install: no display to show the installation pages on\n"},
    };
    for (const Early& c : early) {
        SCOPED_TRACE(c.name);
        system.installed = c.installed;
        system.display = c.display;
        system.guiRunning = c.guiRunning;
        pages.upgradeAnswer = c.upgrade;
        pages.messageAnswers = {{IDS_GUI_RUNNING, c.answer140}};
        // The lambda captures the loop's current row by reference, which stays valid for the run
        // made in the same iteration.
        pages.installPage = [&c](CInstallApp&) { return c.installPage; };
        ::testing::internal::CaptureStderr();
        Run();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrLine);
        EXPECT_EQ(exitCode, c.exitCode);
    }
    // The early rows leave a display, GUI and page answers behind; these are reset so the language
    // change below starts from the defaults, with no 140 answer scripted.
    system.installed = system.guiRunning = false;
    system.display = true;
    pages.upgradeAnswer = IDOK;
    pages.messageAnswers.clear();
    // A change of language, then a failed installation: the last pass counts.
    int shown = 0;
    // Unlike the earlier language test, the release is not skipped here; only the exit code and
    // the count of showings are checked.
    pages.installPage = [&](CInstallApp& app) {
        if (++shown > 1) return IDOK;
        app.m_langId = 1036;
        app.m_bRestart = 1;
        return IDCANCEL;
    };
    // The first pass ends on IDCANCEL, yet the code must be the failure of the second pass.
    pages.outcome = InstallOutcome::Failed;
    Run();
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(exitCode, kSetupExitFailed);
}

// Closing the install page ends a run that installed nothing: its working
// folders go, and so does root's state folder when the run made it; one that
// was there before stays.
TEST_F(InstallerFlow, ClosingTheInstallPageLeavesNoWorkingFolder) {
    // Only the three folder calls are the machine's real ones; every other step stays scripted, so
    // the working folders are real while nothing is installed.
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "var" / "lib");
    struct RealFolders : ScriptedHost {
        using ScriptedHost::ScriptedHost;
        void NoteWorkFolders(MadeWorkFolders& folders) override { InstallMachine::NoteWorkFolders(folders); }
        bool CreateTempFolders(SetupContext& ctx) override { return InstallMachine::CreateTempFolders(ctx); }
        void DeleteTempFolders(SetupContext& ctx, bool keep) override { InstallMachine::DeleteTempFolders(ctx, keep); }
    };
    const fs::path state = root / "var" / "lib" / "quon";
    for (bool existedBefore : {false, true}) {
        SCOPED_TRACE(existedBefore ? "state folder there before" : "state folder made by the run");
        // The second iteration makes the state folder before the run, so the run must leave it in
        // place.
        if (existedBefore) fs::create_directories(state / "services");
        RealFolders real(log, pages);
        real.freeBytes = [](const std::string&) { return std::optional<uint64_t>(1ull << 40); };
        InstallProgram realProgram(real);
        pages.installPage = [&](CInstallApp& app) {
            EXPECT_FALSE(app.Context().Folders.TempReleaseFolder.empty());
            EXPECT_TRUE(fs::is_directory(app.Context().Folders.TempReleaseFolder));
            return IDCANCEL;
        };
        CInstallApp app(pages, realProgram);
        app.InitInstance({"/opt/setup/Install"});
        // ExitInstance is called by hand, and the folder checks below look at what is left after
        // it.
        app.ExitInstance();
        EXPECT_EQ(app.m_exitCode, kSetupExitCancelled);
        std::vector<std::string> left;
        for (const fs::path& folder : {root / "tmp", state / "setup"}) {
            std::error_code ec;
            // A folder that no longer exists gives an error and adds nothing, so removed and empty
            // folders both pass.
            for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                left.push_back(it->path());
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        // Root's state folder lies under var/lib, so the state folder checks only hold in a run as
        // root.
        if (geteuid() == 0) {
            EXPECT_EQ(fs::exists(state), existedBefore);
            EXPECT_FALSE(fs::exists(state / "setup"));
        }
    }
    unsetenv(platform::kTestRootVariable);
}

// The free space is that of the file system the payload is released to (the
// setup programs' working folder), found without making that folder.
TEST_F(InstallerFlow, FreeSpaceIsMeasuredWhereThePayloadIsWritten) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // Skipped where the temporary file system forbids running programs, since the working folder
    // chosen for the payload needs that.
    if (!FolderAllowsExec(root.string())) GTEST_SKIP() << "programs may not run below " << root;
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    fs::create_directories(root / "tmp");
    std::vector<std::string> asked;
    TestInstallHost real;
    SetupContext realCtx(real);
    real.freeBytes = [&](const std::string& folder) {
        asked.push_back(folder);
        return std::optional<uint64_t>(1ull << 40);
    };
    if (geteuid() == 0) {
        // Root's own state folder: its nearest existing level until it exists.
        fs::create_directories(root / "var" / "lib");
        // As root the state folder does not exist yet, so its nearest existing level, var/lib, is
        // measured first; once var/lib/quon/setup exists, that folder itself is asked.
        EXPECT_TRUE(HasEnoughPayloadSpace(realCtx.Host()));
        fs::create_directories(root / "var" / "lib" / "quon" / "setup");
        EXPECT_TRUE(HasEnoughPayloadSpace(realCtx.Host()));
        EXPECT_EQ(asked, (std::vector<std::string>{(root / "var" / "lib").string(),
                                                   (root / "var" / "lib" / "quon" / "setup").string()}));
    } else {
        EXPECT_TRUE(HasEnoughPayloadSpace(realCtx.Host()));
        EXPECT_EQ(asked, std::vector<std::string>{(root / "tmp").string()});
        // The non-root run measures tmp and must not make any part of root's state path.
        EXPECT_FALSE(fs::exists(root / "var"));
    }
    unsetenv(platform::kTestRootVariable);
}

TEST_F(InstallerFlow, EndStepsAfterTheProgressPage) {
    struct Case {
        const char* name;
        bool installed, silent, restoreFailed;
        Events tail;
    };
    const Case cases[] = {
        {"fresh", false, false, false, {"progress", "waitworker", "appconfig", "launchgui"}},
        {"fresh, silent", false, true, false, {"progress", "waitworker"}},
        {"upgrade", true, false, false, {"progress", "waitworker", "deletesnapshot", "appconfig", "launchgui"}},
        {"upgrade, silent", true, true, false, {"progress", "waitworker", "deletesnapshot"}},
        {"upgrade whose restore failed", true, false, true, {"progress", "waitworker", "appconfig", "launchgui"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // With fonts already counted as installed, only the tail from "progress" on is compared.
        pages.fontsWaitedFor = true;
        system.installed = c.installed;
        pages.restoreFailed = c.restoreFailed;
        Run(c.silent ? std::vector<std::string>{"silent"} : std::vector<std::string>{});
        // The context is shared across runs through `program`, so a silent row would otherwise
        // carry into the next one.
        ctx.Choices.IsSilent = false;
        ASSERT_GE(log.size(), c.tail.size());
        // The last `tail.size()` events must match, e.g. a silent upgrade ends "progress",
        // "waitworker", "deletesnapshot" with no "appconfig" or "launchgui".
        EXPECT_EQ(Events(log.end() - c.tail.size(), log.end()), c.tail);
    }
}

// The flow goes on only once the worker the progress page started has ended,
// whatever the page answered.
TEST_F(InstallerFlow, EndStepsWaitForTheWorker) {
    // The atomic flag is set on the worker's thread and read on the test's thread when the end
    // steps reach WriteAutoUpgradeSetting.
    std::atomic<bool> workerDone{false};
    bool doneAtAppConfig = false;
    struct Probe : ScriptedHost {
        using ScriptedHost::ScriptedHost;
        std::function<void()> atAppConfig;
        void WriteAutoUpgradeSetting(const SetupContext&) override { atAppConfig(); }
        // Unlogged: the worker calls it on its own thread.
        bool StopAllProcesses(SetupContext&, std::string* = nullptr) override { return true; }
    } probe(log, pages);
    InstallProgram probeProgram(probe);
    // The pages wait on this program's run, so Progress returns only through WaitForEnd of the
    // worker started below.
    pages.run = &probeProgram.Run();
    probe.atAppConfig = [&] { doneAtAppConfig = workerDone.load(); };
    // The real worker, stopped in its runtime step, which ends late.
    probe.steps.ensureRuntime = [&](const PageMessageSender&) {
        // The 50 ms pause makes the worker end well after the page returned, so end steps that did
        // not wait would see `workerDone` still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        probeProgram.Run().RequestStop();
        workerDone = true;
        return true;
    };
    // The worker is started from the progress page, as the real page does, with no page sending
    // messages.
    pages.progress = [&] { probeProgram.Run().Start({}); };
    CInstallApp app(pages, probeProgram);
    app.InitInstance({"Install"});
    EXPECT_TRUE(doneAtAppConfig);
    EXPECT_FALSE(probeProgram.Run().HasWorker());
}

// The switch is a case-sensitive substring of any argument, the program path included:
// "--nonsilentmode" and "/tmp/silentdir/Install" both match, while "SILENT" or "sil" "ent" split
// over two arguments do not.
TEST_F(InstallerFlow, SilentSwitchAnywhereInTheCommandLineCaseSensitive) {
    struct Case {
        std::vector<std::string> line;
        bool silent;
    };
    const Case cases[] = {
        {{"Install"}, false},
        {{"Install", "silent"}, true},
        {{"Install", "--nonsilentmode"}, true},
        {{"/tmp/silentdir/Install"}, true},
        {{"Install", "SILENT"}, false},
        {{"Install", "Silent"}, false},
        {{"Install", "sil", "ent"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.back());
        EXPECT_EQ(CommandLineIsSilent(c.line), c.silent);
    }
    // The same matching decides the context's choice in a full run.
    Run({"--nonsilentmode"});
    EXPECT_TRUE(ctx.Choices.IsSilent);
}

// Only the first line's number, blanks trimmed, reaches the kill callback, e.g. "  456  \nmore\n"
// gives 456; text after the number, pids 1, 0 and below, this process's own pid and an empty file
// are all refused. The result tells whether the callback was called.
TEST_F(InstallerFlow, PidFileReachesOnlyAGuardedKill) {
    fs::path dir = fs::temp_directory_path() / ("installer_flow_pid_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        std::string text;
        std::optional<pid_t> killed;
    };
    const Case cases[] = {
        {"123\n", 123},
        {"  456  \nmore\n", 456},
        {"12; rm -rf /", std::nullopt},
        {"1", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {std::to_string(getpid()) + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(dir / "app.pid", std::ios::trunc) << c.text;
        std::optional<pid_t> killed;
        EXPECT_EQ(StopProcessFromPidFile((dir / "app.pid").string(),
                                         [&](pid_t pid) {
                                             killed = pid;
                                             return true;
                                         }),
                  c.killed.has_value());
        EXPECT_EQ(killed, c.killed);
    }
    bool called = false;
    // A missing file returns false before the callback could set `called`.
    EXPECT_FALSE(StopProcessFromPidFile((dir / "missing.pid").string(), [&](pid_t) { return called = true; }));
    EXPECT_FALSE(called);
    fs::remove_all(dir);
}

// The real step ends the server named in "<folder>/server/app.pid".
TEST_F(InstallerFlow, PidFileOfTheInstalledFolderEndsThatServer) {
    fs::path dir = fs::temp_directory_path() / ("installer_flow_srv_" + std::to_string(getpid()));
    fs::create_directories(dir / "server");
    // A real child of this process, so waitpid below can reap it and report how it ended.
    auto child = platform::spawnChild("/bin/sleep", {"30"});
    ASSERT_TRUE(child);
    std::ofstream(dir / "server" / "app.pid") << *child << "\n";
    InstallMachine real;
    real.StopServerFromPidFile(dir.string());
    int status = 0;
    ASSERT_EQ(waitpid(*child, &status, 0), *child);
    // The server must end by SIGKILL, not a catchable signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    fs::remove_all(dir);
}

// A second start, as root or as the user before any password prompt, brings
// the running installer forward through its channel and ends with 1 saying
// so (it installed nothing); an installer that holds the lock but does not
// answer gives an error.
TEST_F(InstallerFlow, SecondStartBringsTheRunningInstallerForward) {
    TempDir root;
    setenv(platform::kTestRootVariable, root.path().c_str(), 1);
    system.realLock = true;
    // Under the test root the instance folder is run/quon below it.
    const fs::path folder = InstallerInstanceFolder();
    EXPECT_EQ(folder, root.path() / "run" / "quon");
    fs::create_directories(folder);
    {
        // This test process holds the lock and listens on the channel, standing in for an
        // installer that is already running.
        platform::InstanceLock first(kInstallerInstanceName, folder);
        ASSERT_EQ(first.state(), platform::InstanceLock::State::Held);
        std::atomic<int> activations{0};
        auto channel = platform::InstanceChannel::listen(kInstallerInstanceName, folder,
                                                         [&](const platform::InstanceMessage&) { ++activations; });
        ASSERT_TRUE(channel);
        // Both as root and before elevation the second run only logs "activate", brings the holder
        // forward once, fails and never sets a UI language.
        for (bool asRoot : {true, false}) {
            SCOPED_TRACE(asRoot ? "as root" : "before elevation");
            log.clear();
            system.root = asRoot;
            const int before = activations;
            ::testing::internal::CaptureStderr();
            Run();
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "Install: another installer is already running; its pages were brought forward\n");
            EXPECT_EQ(log, Events{"activate"});
            EXPECT_EQ(activations, before + 1);
            EXPECT_EQ(exitCode, kSetupExitFailed);
            EXPECT_TRUE(system.uiLanguages.empty());
        }

        // Without the channel the lock is still held but nobody answers: the run as root ends with
        // some nonzero code, the run without root with kSetupExitFailed.
        channel.reset();  // holds the lock, answers nothing
        system.root = true;
        log.clear();
        Run();
        EXPECT_EQ(log, Events{"activate"});
        EXPECT_NE(exitCode, 0);
        system.root = false;
        log.clear();
        Run();
        EXPECT_EQ(log, Events{"activate"});
        EXPECT_EQ(exitCode, kSetupExitFailed);
    }
    // Nobody holds it: this run takes it and goes on.
    system.root = true;
    log.clear();
    pages.upgradeAnswer = IDCANCEL;
    system.installed = true;
    Run();
    EXPECT_EQ(log, Events{"upgrade"});
    EXPECT_EQ(exitCode, kSetupExitCancelled);
    unsetenv(platform::kTestRootVariable);
}

TEST_F(InstallerFlow, NotRootIsRefused) {
    system.root = false;
    ::testing::internal::CaptureStderr();
    // The "silent" argument is given, yet the choices stay unset, because the refusal comes before
    // the command line is applied.
    Run({"silent", "--x"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Install: its worker runs only with administrator rights\n");
    // Even a run without root first tries to bring a running installer forward; with no real lock
    // that fails and the refusal follows.
    EXPECT_EQ(log, Events{"activate"});
    EXPECT_EQ(exitCode, kSetupExitFailed);
    EXPECT_FALSE(ctx.Choices.IsSilent);
    EXPECT_TRUE(system.uiLanguages.empty());
}

}  // namespace
