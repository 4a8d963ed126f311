// The uninstaller's start-up and flow without a window: scripted pages and a
// scripted machine record what a run shows and does. The relocation runs
// real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/StringTable.h"
#include "setup/uninstall/UninstallApp.h"
#include "setup/uninstall/UninstallRelocation.h"
#include "setup/uninstall/UninstallTexts.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"
#include "../UninstallTestHost.h"

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

namespace {

// Stands in for the uninstaller's pages: each call appends an event to the shared log and records
// the DPI it was given. The answers come from public fields that a test sets before Run.
class ScriptedPages : public UninstallFlowPages {
public:
    ScriptedPages(Events& log, const SetupContext& ctx) : log_(log), ctx_(ctx) {}
    std::map<int, int> messageAnswers;  // string id -> answer (IDOK when missing)
    int enquireAnswer = IDOK;
    std::vector<int> dpis;
    bool removed = true;  // how the removal ends

    // Logged as "msg<type>:<id>", so a type 0 message with id 140 becomes "msg0:140".
    int Message(int type, int id, int dpi) override {
        log_.push_back("msg" + std::to_string(type) + ":" + std::to_string(id));
        dpis.push_back(dpi);
        auto it = messageAnswers.find(id);
        return it == messageAnswers.end() ? IDOK : it->second;
    }
    void MessageBox(const std::string& text) override { log_.push_back("box:" + text); }
    // Logs the install folder as the context holds it when the confirmation page opens, which
    // shows whether the folder was read before the page.
    int Enquire(int dpi) override {
        log_.push_back("enquire:" + ctx_.Folders.InstallFolder);
        dpis.push_back(dpi);
        return enquireAnswer;
    }
    // Both events are logged together, so "waitworker" always follows "progress". Returning
    // `removed` decides whether the removal counts as done.
    bool Progress(int dpi) override {
        log_.push_back("progress");
        dpis.push_back(dpi);
        log_.push_back("waitworker");
        return removed;
    }

private:
    Events& log_;
    // A reference: the context must outlive these pages, which the fixture ensures by declaring
    // program before pages.
    const SetupContext& ctx_;
};

// A machine whose answers are fields; the calls that change it are logged.
// OsVersionCode, the language file and the lock are the real ones unless
// the fields say otherwise.
class ScriptedHost : public TestUninstallHost {
public:
    explicit ScriptedHost(Events& log) : log_(log) {}
    bool root = true;
    std::optional<int> versionCode;
    // One entry is used per read of the install location. A removal run reads it twice: at the
    // start and again before the confirmation page. A nullopt entry, or a read past the end, means
    // no location.
    std::vector<std::optional<std::string>> locations{"/opt/Ardenta/Quon", "/opt/Ardenta/Quon"};
    // Two levels: an unset outer value reads the real file, and an inner nullopt means there is no
    // file.
    std::optional<std::optional<std::string>> languageIni;  // unset: the real file
    std::string locale = "en_US.UTF-8";
    std::vector<int> uiLanguages;
    bool installed = true;
    bool guiRunning = false;
    bool relocateOk = true;
    int copyExitCode = 0;
    bool display = true;

    bool CanShowPages() override { return display; }
    int OsVersionCode(SetupContext& ctx) override {
        return versionCode ? *versionCode : UninstallMachine::OsVersionCode(ctx);
    }
    bool IsRoot() override { return root; }
    bool ReadInstallLocation(std::string& folder) override {
        log_.push_back("location");
        // reads advances even when the entry is nullopt. With {nullopt}, the first read fails and
        // leaves reads at 1, so any second read fails on the size check.
        if (reads >= locations.size() || !locations[reads++]) return false;
        folder = *locations[reads - 1];
        return true;
    }
    std::optional<std::string> ReadLanguageIni() override {
        return languageIni ? *languageIni : UninstallMachine::ReadLanguageIni();
    }
    std::string UserLocale() override { return locale; }
    void SetUiLanguage(int langId) override { uiLanguages.push_back(langId); }
    bool Relocate() override {
        log_.push_back("relocate");
        return relocateOk;
    }
    int WaitForRelocatedCopy() override {
        log_.push_back("waitcopy");
        return copyExitCode;
    }
    void RemoveStateFolders() override { log_.push_back("workfolders"); }
    void InitSystemFolders(SetupContext&) override {}
    bool IsProductInstalled(SetupContext&) override { return installed; }
    // 144 differs from the 96 used before the host's DPI applies, so the tests can tell which
    // pages got the host's DPI.
    int DesktopDpi() override { return 144; }
    bool IsGuiNotRunning(const SetupContext&) override { return !guiRunning; }
    bool realStop = false;  // the real stop, over processes.serviceManager
    // Always logs. The real stop, through TestUninstallHost and processes.serviceManager, runs
    // only when realStop is set; otherwise it reports success without stopping anything.
    bool StopAllProcesses(SetupContext& ctx, std::string* why = nullptr) override {
        log_.push_back("stopall");
        return realStop ? TestUninstallHost::StopAllProcesses(ctx, why) : true;
    }
    void StopServerFromPidFile(const std::string& folder) override { log_.push_back("pidfile:" + folder); }
    void RestoreService(SetupContext&, const std::string& folder) override {
        log_.push_back("restoreservice:" + folder);
    }
    // Reset by Run, so each run starts from locations[0].
    size_t reads = 0;  // of the install location in this run

private:
    Events& log_;
};

// Every test below the same private test root: the lock's runtime folder,
// the temporary folder and the user's Language.ini live there.
class UninstallAppFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical path makes paths compared against the root match paths built under it, and
        // fixed 0755 permissions keep the root's mode independent of how TempDir made it.
        root = fs::canonical(dir.path());
        fs::permissions(root, fs::perms(0755));
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        fs::create_directories(root / "tmp");
    }
    // Unset so that nothing after this test resolves folders under the deleted root.
    void TearDown() override { ::unsetenv(platform::kTestRootVariable); }
    // One run with `args` after the program name.
    void Run(std::vector<std::string> args = {"/opt/Ardenta/Quon"}) {
        // argv[0] is a copy's path. A folder argument after it makes the run the removal phase; no
        // argument makes it the relocating first phase.
        args.insert(args.begin(), "/tmp/Ardenta_HELVO_TORVANE_Uninstall");
        system.reads = 0;
        CUninstallApp app(pages, program);
        // Every run is expected to get false from InitInstance; the outcome is read from
        // m_exitCode after ExitInstance.
        EXPECT_FALSE(app.InitInstance(args));
        app.ExitInstance();
        exitCode = app.m_exitCode;
        language = app.m_langId;
    }

    TempDir dir;
    fs::path root;
    Events log;
    // Declaration order matters: log must exist before the host and pages that hold references to
    // it, and program before ctx and pages.
    ScriptedHost system{log};
    UninstallProgram program{system};
    SetupContext& ctx = program.Context();
    ScriptedPages pages{log, ctx};
    int exitCode = -1;
    int language = -1;
};

}  // namespace

TEST_F(UninstallAppFlow, OsClassOfEachVersionCode) {
    // Codes 5, 7, 8 and 9 map to classes 2, 4, 6 and 8; every other code tried (0, 6, 10, 11)
    // gives 0.
    const std::map<int, int> classes = {{5, 2}, {7, 4}, {8, 6}, {9, 8}, {0, 0}, {6, 0}, {10, 0}, {11, 0}};
    for (auto [code, osClass] : classes) EXPECT_EQ(DetectOsClass(code), osClass) << code;
}

// Without root, an unset code (the program's own), 7 and 8 are refused before the location is
// read. Codes 5 and 0 go on into the relocating first phase.
TEST_F(UninstallAppFlow, NotRootIsRefusedOnlyFromVistaOn) {
    struct Case {
        std::optional<int> code;  // unset: the program's own (fixed) code
        bool refused;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{7, true}, Case{8, true}, Case{5, false}, Case{0, false}}) {
        SCOPED_TRACE(c.code.value_or(-1));
        log.clear();
        system.root = false;
        system.versionCode = c.code;
        ::testing::internal::CaptureStderr();
        Run({});
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The program kind is set even on a refused run; resetting it to Install at the end of
        // each case lets the next case see it set again.
        EXPECT_EQ(ctx.Choices.Program, SetupProgram::Uninstall);
        if (c.refused) {
            EXPECT_EQ(log, Events{});
            EXPECT_EQ(err, "Uninst: its worker runs only with administrator rights\n");
            EXPECT_EQ(exitCode, kSetupExitFailed);
        } else {
            EXPECT_EQ(log, (Events{"location", "relocate", "waitcopy"}));
        }
        ctx.Choices.Program = SetupProgram::Install;
    }
}

// A missing location ends both phases right after the single read with a nonzero code, before any
// UI language is chosen.
TEST_F(UninstallAppFlow, MissingInstallLocationEndsWithoutAnyWindowInBothPhases) {
    system.locations = {std::nullopt};
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"/opt/Ardenta/Quon"}}) {
        log.clear();
        Run(args);
        EXPECT_EQ(log, Events{"location"});
        EXPECT_NE(exitCode, 0);
    }
    EXPECT_TRUE(system.uiLanguages.empty());
}

// The first run only relocates and waits for its copy, whose outcome (the
// removal's) becomes its own exit code.
TEST_F(UninstallAppFlow, WithoutArgumentOnlyRelocatesAndEndsWithTheCopysCode) {
    // Each of the three codes from the copy is passed on unchanged. A failed relocation ends with
    // kSetupExitFailed and never waits for a copy.
    for (int code : {kSetupExitSuccess, kSetupExitFailed, kSetupExitCancelled}) {
        log.clear();
        system.copyExitCode = code;
        Run({});
        EXPECT_EQ(log, (Events{"location", "relocate", "waitcopy"}));
        EXPECT_EQ(exitCode, code);
    }
    log.clear();
    system.relocateOk = false;
    Run({});
    EXPECT_EQ(log, (Events{"location", "relocate"}));
    EXPECT_EQ(exitCode, kSetupExitFailed);
}

// When the product is not installed, the only page is the type 1 message, given DPI 96 rather than
// the host's 144.
TEST_F(UninstallAppFlow, NotInstalledShowsTheDamagedMessageOnly) {
    system.installed = false;
    Run();
    EXPECT_EQ(log, (Events{"location", "msg1:136"}));
    EXPECT_EQ(pages.dpis, std::vector<int>{96});
}

// Traced cases: Cancel on 140 ends before anything is stopped. Any other answer (-1) skips
// stopping but still reaches the confirmation page, and a cancel there restores no service because
// none was stopped. A missing second location fails right after the second read, before the pid
// file.
TEST_F(UninstallAppFlow, DecisionsOfTheRemovalPhase) {
    struct Case {
        const char* name;
        bool guiRunning;
        int answer140;
        bool secondLocation;
        int enquire;
        Events expected;
        int exitCode;
    };
    const std::string folder = "/opt/Ardenta/Quon";
    const std::vector<Case> cases = {
        {"gui not running, confirmed", false, IDOK, true, IDOK,
         {"location", "stopall", "location", "pidfile:" + folder, "enquire:" + folder, "progress", "waitworker",
          "workfolders"},
         kSetupExitSuccess},
        {"gui not running, cancelled: the service comes back", false, IDOK, true, IDCANCEL,
         {"location", "stopall", "location", "pidfile:" + folder, "enquire:" + folder, "restoreservice:" + folder},
         kSetupExitCancelled},
        {"gui running, OK on 140", true, IDOK, true, IDOK,
         {"location", "msg0:140", "stopall", "location", "pidfile:" + folder, "enquire:" + folder, "progress",
          "waitworker", "workfolders"},
         kSetupExitSuccess},
        {"gui running, Cancel on 140: nothing stopped", true, IDCANCEL, true, IDOK, {"location", "msg0:140"},
         kSetupExitCancelled},
        {"gui running, 140 closed otherwise: nothing stopped, nothing to restore", true, -1, true, IDCANCEL,
         {"location", "msg0:140", "location", "pidfile:" + folder, "enquire:" + folder}, kSetupExitCancelled},
        {"install location gone before the confirmation page", false, IDOK, false, IDOK,
         {"location", "stopall", "location"}, kSetupExitFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        pages.dpis.clear();
        system.guiRunning = c.guiRunning;
        pages.messageAnswers[IDS_APP_RUNNING] = c.answer140;
        // The second entry serves the re-read before the confirmation page.
        system.locations = {folder, c.secondLocation ? std::optional<std::string>(folder) : std::nullopt};
        pages.enquireAnswer = c.enquire;
        Run();
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(exitCode, c.exitCode);
        // Every page in the removal phase gets the host's DPI.
        for (int dpi : pages.dpis) EXPECT_EQ(dpi, 144);
        // The context lives across all runs of the fixture, so the previous case's folder is
        // cleared before the next case.
        ctx.Folders.InstallFolder.clear();
    }
    // A removal that left the product behind is a failure.
    log.clear();
    system.guiRunning = false;
    system.locations = {folder, folder};
    pages.enquireAnswer = IDOK;
    // Progress then returns false, which the run must treat as failure even though the
    // confirmation was given.
    pages.removed = false;
    Run();
    EXPECT_EQ(exitCode, kSetupExitFailed);
}

namespace {
// A registered service whose manager stops it or not and refuses or takes
// its deletion as the fields say.
class StubbornServices : public platform::ServiceManager {
public:
    // query reports Stopped only when stops is set. remove unregisters only when removes is set.
    // create and start always fail.
    bool stops = true, removes = true;
    std::string kind() const override { return "local"; }
    bool exists(const std::string&) override { return registered; }
    platform::CreateResult create(const platform::ServiceConfig&) override { return platform::CreateResult::Failed; }
    bool reconfigure(const platform::ServiceConfig&) override { return false; }
    platform::StartResult start(const std::string&, const platform::StartCheck&) override {
        return platform::StartResult::Failed;
    }
    bool stop(const std::string&) override { return stops; }
    std::optional<platform::ServiceStatus> query(const std::string&) override {
        return stops ? platform::ServiceStatus::Stopped : platform::ServiceStatus::Running;
    }
    bool remove(const std::string&) override {
        if (removes) registered = false;
        return removes;
    }
    bool registered = true;
};
}  // namespace

// A service that stays registered or running ends the run with its reason
// before the confirmation page: the program files it names are kept.
TEST_F(UninstallAppFlow, ServiceThatCannotBeStoppedOrUnregisteredEndsTheRunKeepingTheFiles) {
    struct Case {
        const char* name;
        bool stops, removes;
        const char* reason;
    };
    const std::string folder = "/opt/Ardenta/Quon";
    for (const Case& c : {Case{"unregistration refused", true, false, "\"QuonVPNService\" cannot be unregistered"},
                          Case{"neither stopped nor unregistered", false, false,
                               "cannot be unregistered (it could not be asked to stop)"}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        int pauses = 0;
        system.realStop = true;
        // Replaces the real wait with a counter, so a service that will not stop costs no time;
        // the test expects 30 pauses then and none when it stops.
        system.processes.serviceWait = [&](std::chrono::milliseconds) { ++pauses; };
        // Called by the real stop. Each call builds a fresh manager whose service starts out
        // registered.
        system.processes.serviceManager = [&]() -> std::unique_ptr<platform::ServiceManager> {
            auto services = std::make_unique<StubbornServices>();
            services->stops = c.stops;
            services->removes = c.removes;
            return services;
        };
        system.locations = {folder, folder};
        ::testing::internal::CaptureStderr();
        Run();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, kSetupExitFailed);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], "location");
        EXPECT_EQ(log[1], "stopall");
        // rfind with position 0 is a prefix test: the message box text must start with this
        // sentence.
        EXPECT_EQ(log[2].rfind("box:The Quon service cannot be stopped or removed", 0), 0u) << log[2];
        EXPECT_NE(log[2].find(c.reason), std::string::npos) << log[2];
        // substr(4) drops the "box:" prefix, so the same text must also appear on standard error
        // after "Uninst: ".
        EXPECT_NE(err.find(std::string("Uninst: ") + log[2].substr(4)), std::string::npos) << err;
        EXPECT_EQ(pauses, c.stops ? 0 : 30);
        ctx.Folders.InstallFolder.clear();
    }
    // A service that goes, even one deleted without having stopped (its
    // program is ended), lets the removal go on.
    for (bool stops : {true, false}) {
        log.clear();
        system.processes.serviceManager = [stops] {
            auto services = std::make_unique<StubbornServices>();
            services->stops = stops;
            return services;
        };
        Run();
        EXPECT_EQ(exitCode, kSetupExitSuccess) << stops;
        EXPECT_NE(std::find(log.begin(), log.end(), "progress"), log.end());
    }
}

// Every end that removes nothing says why on standard error: a cancel names
// its page, a page that cannot be shown is a failure.
TEST_F(UninstallAppFlow, EveryEndWithoutARemovalSaysWhy) {
    struct Case {
        const char* name;
        bool display, guiRunning;
        int answer140, enquire;
        int exitCode;
        const char* stderrLine;
    };
    const Case cases[] = {
        {"Cancel on the confirmation page", true, false, IDOK, IDCANCEL, kSetupExitCancelled,
         "Uninst: cancelled on the confirmation page, nothing was removed\n"},
        {"Cancel on the running program's question", true, true, IDCANCEL, IDOK, kSetupExitCancelled,
         "Uninst: cancelled on the question to close the running Quon, nothing was removed\n"},
        {"confirmation page not shown", true, false, IDOK, kArdPageNotShown, kSetupExitFailed,
         "Uninst: the confirmation page could not be shown (no display), nothing was removed\n"},
        {"no display at all", false, false, IDOK, IDOK, kSetupExitFailed,
         "Uninst: no display to show the removal pages on\n"},
    };
    // A cancel is kSetupExitCancelled. A confirmation page answered with kArdPageNotShown, or a
    // host with no display, is kSetupExitFailed. Each ends with exactly one standard-error line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.display = c.display;
        system.guiRunning = c.guiRunning;
        pages.messageAnswers[IDS_APP_RUNNING] = c.answer140;
        pages.enquireAnswer = c.enquire;
        ::testing::internal::CaptureStderr();
        Run();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrLine);
        EXPECT_EQ(exitCode, c.exitCode);
    }
}

// The working folders a run made go at its end when they hold nothing (the
// relocated copy's end makes its folder's path again), also when nothing was
// installed; those that were there before stay.
TEST_F(UninstallAppFlow, WorkFoldersARunMadeGoAtItsEnd) {
    // The state folder is root's, so the test runs only as root.
    if (geteuid() != 0) GTEST_SKIP() << "root's state folder";
    const fs::path state = root / "var" / "lib" / "quon";
    system.locations = {std::nullopt};
    // A run that finds nothing installed must still remove the folders it made, up to and
    // including var under the root.
    Run();
    EXPECT_NE(exitCode, 0);
    EXPECT_FALSE(fs::exists(state)) << "left by a run that found nothing installed";
    EXPECT_FALSE(fs::exists(root / "var"));
    // Made by someone else before the run: kept.
    fs::create_directories(state / "services");
    system.locations = {std::nullopt};
    Run();
    EXPECT_TRUE(fs::exists(state / "services"));
    EXPECT_FALSE(fs::exists(state / "setup"));
}

TEST_F(UninstallAppFlow, LanguageOfTheRun) {
    struct Case {
        std::optional<std::string> ini;  // nullopt: no Language.ini
        std::string locale;
        int language;
    };
    const std::vector<Case> cases = {
        {"0x0409", "de_DE.UTF-8", 1033}, {"409", "de_DE.UTF-8", 1033}, {"  0x0C0A\n", "", 3082},
        {"junk", "de_DE.UTF-8", 0},      {"", "fr_FR.UTF-8", 0},       {std::nullopt, "de_DE.UTF-8", 3079},
        {std::nullopt, "", 1033},
    };
    const fs::path ini = platform::productFolder(platform::KnownFolder::RoamingAppData) / "Language.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini.value_or("<none>") + " / " + c.locale);
        // Removed first so the previous case's file cannot decide this case.
        fs::remove(ini);
        if (c.ini) {
            fs::create_directories(ini.parent_path());
            std::ofstream(ini) << *c.ini;
        }
        system.locale = c.locale;
        system.uiLanguages.clear();
        log.clear();
        Run();
        EXPECT_EQ(language, c.language);
        // The UI language must be set exactly once per run, to the run's language.
        EXPECT_EQ(system.uiLanguages, std::vector<int>{c.language});
    }
}

TEST_F(UninstallAppFlow, TextsOfTheMessagesAndPagesByLanguage) {
    const StringTable& texts = UninstallAppStrings();
    struct Case {
        LANGID language;
        int id;
        const char* text;
    };
    // 0x0407 and 0x0C07 share their low ten bits (primary language 0x07) and must give the same
    // text, as 1033 and 0 both give English.
    const std::vector<Case> cases = {
        {1033, IDS_DAMAGED, "Quon is damaged. Please reinstall."},
        {0, IDS_DAMAGED, "Quon is damaged. Please reinstall."},
        {0x0407, IDS_DAMAGED, "Quon ist beschädigt. Bitte erneut installieren."},
        {0x0C07, IDS_DAMAGED, "Quon ist beschädigt. Bitte erneut installieren."},
        {1042, IDS_APP_RUNNING, "Quon가 실행 중입니다. 프로그램을 닫고 설치를 계속 하시겠습니까?"},
        {1033, IDS_APP_RUNNING,
         "Quon is running. Are you sure you want to close the program and continue the uninstallation?"},
        {0x0416, IDS_DAMAGED, "O Quon está danificado. Por favor reinstale."},
        {0x0C04, IDS_DAMAGED, "Quon已損毀，請重新安裝。"},
    };
    for (const Case& c : cases) EXPECT_EQ(texts.Load(c.id, c.language), c.text) << c.language << "/" << c.id;
    // Every resource language has both texts of its own, not English.
    for (LANGID language : {7, 10, 12, 16, 17, 22, 25, 30, 31, 42, 1, 1042, 1046, 2058, 3076})
        for (int id : {IDS_DAMAGED, IDS_APP_RUNNING})
            EXPECT_NE(texts.Load(id, language), texts.Load(id, kArdLangEnglish)) << language << "/" << id;
    // A junk Language.ini gives 0: the pages' English texts.
    EXPECT_EQ(EnquireTextsFor(0).uninstall, "Uninstall");
}

TEST_F(UninstallAppFlow, SecondInstanceIsToldAndTheFirstGoesOn) {
    // A separate host takes the real lock first, so each run below finds another instance holding
    // it.
    ScriptedHost first(log);
    ASSERT_TRUE(first.CheckSingleInstance());
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"/opt/Ardenta/Quon"}}) {
        log.clear();
        Run(args);
        // Both phases read the location, show the running-instance box and end with a nonzero
        // code, without taking the lock.
        EXPECT_EQ(log, (Events{"location", std::string("box:") + kUninstallRunningMessage}));
        EXPECT_NE(exitCode, 0);
    }
    // The first still holds the lock; once it lets go a new run can take it.
    ScriptedHost third(log);
    // A failed run leaves the first holder's lock in place; only its release frees it.
    EXPECT_FALSE(third.CheckSingleInstance());
    first.ReleaseSingleInstance();
    EXPECT_TRUE(third.CheckSingleInstance());
}

// ---- relocation with real processes ----

namespace {

// One probe log line: kind, process id, then the remaining tab-separated fields.
struct ProbeEvent {
    std::string kind;
    pid_t pid = 0;
    std::vector<std::string> fields;
};

std::vector<ProbeEvent> probeEvents(const fs::path& log) {
    std::vector<ProbeEvent> events;
    std::istringstream in(readWholeFile(log));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        std::istringstream fields(line);
        std::string part;
        while (std::getline(fields, part, '\t')) parts.push_back(part);
        // Lines with fewer than two fields are skipped; std::stol throws if the pid field is not a
        // number.
        if (parts.size() < 2) continue;
        events.push_back({parts[0], static_cast<pid_t>(std::stol(parts[1])), {parts.begin() + 2, parts.end()}});
    }
    return events;
}

// The processes whose parent is this one, zombies included.
std::set<pid_t> ownChildren() {
    std::set<pid_t> out;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readWholeFile(entry.path() / "stat");
        // The command name in stat is in parentheses and may itself contain ")" or spaces, so
        // parsing starts after the last ")", where the state and then the parent pid follow.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state, parent;
        fields >> state >> parent;
        if (parent == self) out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

constexpr auto kProbeLimit = std::chrono::seconds(30);

}  // namespace

TEST_F(UninstallAppFlow, RelocationCopiesStartsWithOneArgumentAndShowsNothing) {
    const fs::path probe = UNINST_PROBE;
    // Root's own state folder (the temporary folder when not root).
    const fs::path folder = fs::path(SetupWorkFolder()) / ("quon-uninstall-" + std::to_string(geteuid()));
    const fs::path copy = folder / kUninstallCopyName;
    const fs::path victim = root / "victim";

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool relocates;
    };
    // Traced cases: an old file or link at the copy's path is replaced (the link's target must
    // still read "keep"), and an open folder of ours is made private; both relocate. A folder that
    // is a link never relocates. A folder chowned to another uid blocks relocation only for root,
    // since only root can chown, so a non-root run keeps a folder of its own.
    const std::vector<Case> cases = {
        {"no folder yet", [] {}, true},
        {"an older copy", [&] {
             fs::create_directories(folder);
             std::ofstream(copy) << "older copy";
         }, true},
        {"the old copy is a link: replaced, its target untouched", [&] {
             fs::create_directories(folder);
             fs::create_symlink(victim, copy);
         }, true},
        {"an open folder of ours is made private", [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0777));
         }, true},
        {"the folder is a link", [&] {
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", folder);
         }, false},
        {"the folder belongs to someone else", [&] {
             fs::create_directories(folder);
             if (geteuid() == 0) {
                 ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
             }
         }, geteuid() != 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder and no link target from the previous case.
        fs::remove_all(folder);
        fs::remove_all(root / "elsewhere");
        std::ofstream(victim) << "keep";
        c.plant();
        const fs::path log = root / "probe.log";
        fs::remove(log);

        platform::SpawnOptions env;
        env.extraEnv = {"UNINST_PROBE_LOG=" + log.string(),
                        std::string(platform::kTestRootVariable) + "=" + root.string()};
        // Where no copy may start, whatever the first process starts becomes
        // a child of this one when the first ends, running or not.
        const std::set<pid_t> childrenBefore = ownChildren();
        if (!c.relocates) {
            // As a subreaper, this process inherits anything the first probe started once the
            // probe ends, so a copy started against the rules shows up in ownChildren.
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        }
        auto first = platform::spawnChild(probe.string(), {}, env);
        ASSERT_TRUE(first);
        int status = 0;
        ASSERT_EQ(waitpid(*first, &status, 0), *first);
        ASSERT_TRUE(WIFEXITED(status));
        if (!c.relocates) {
            EXPECT_NE(WEXITSTATUS(status), 0) << readWholeFile(log);
        }

        if (!c.relocates) {
            const std::set<pid_t> started = ownChildren();
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
            // Turned off before the next case. Any new child is reaped so no zombie stays behind.
            EXPECT_EQ(started, childrenBefore) << "no copy was started";
            for (pid_t pid : started)
                if (!childrenBefore.count(pid)) waitpid(pid, nullptr, 0);
            // Every logged event must come from the first process: no copy ever ran.
            for (const ProbeEvent& e : probeEvents(log)) EXPECT_EQ(e.pid, *first) << e.kind;
            // Nothing may be written through the linked folder into its target.
            EXPECT_TRUE(!fs::exists(root / "elsewhere") || fs::is_empty(root / "elsewhere"));
            continue;
        }
        // The first process waited for its copy and ends with the copy's
        // code (the product is never installed here: the damaged message, 1).
        std::optional<std::string> copyEnd;
        for (const ProbeEvent& e : probeEvents(log))
            if (e.kind == "end" && e.pid != *first && !e.fields.empty()) copyEnd = e.fields[0];
        ASSERT_TRUE(copyEnd) << "the first ended before its copy: " << readWholeFile(log);
        EXPECT_EQ(*copyEnd, "1");
        // The first process ends with its copy's code, 1 on both sides.
        EXPECT_EQ(WEXITSTATUS(status), 1);

        Events firstPages, copyPages;
        std::vector<std::string> copyStart;
        for (const ProbeEvent& e : probeEvents(log)) {
            if (e.kind == "page") (e.pid == *first ? firstPages : copyPages).push_back(e.fields.at(0));
            if (e.kind == "start" && e.pid != *first) copyStart = e.fields;
        }
        EXPECT_TRUE(firstPages.empty()) << "the first process shows nothing";
        // Exactly one argument: the probe's folder without a trailing "/".
        EXPECT_EQ(copyStart, (std::vector<std::string>{"1", copy.string(), probe.parent_path().string()}));
        EXPECT_EQ(copyPages, Events{"message 1 136"});

        // The copy took its folder with it when it ended.
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(folder); }, kProbeLimit));
        EXPECT_EQ(readWholeFile(victim), "keep");
    }
}
