// The install worker over a private test root, without a display: a fresh
// install step by step, failures undone by their kind, cancels undone by the
// progress reached (through the progress page's close handler), a cancel
// confirmed while the worker waits in an error message, the runtime, restore
// and service failures, the silent end, and the page's layout and words.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/ProductGroup.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/skin/StringTable.h"

#include "InstallWorkerFixture.h"
#include "../skin/SkinTestSupport.h"
#include "../InstallTestHost.h"

namespace install_worker_test {
namespace {

using platform::ServiceStatus;

// The key file holds the certificate's private key.
bool pairMatches(const fs::path& crt, const fs::path& key) {
    // Either file may be missing or unreadable; each then yields null, and the answer is false.
    FILE* c = std::fopen(crt.c_str(), "r");
    FILE* k = std::fopen(key.c_str(), "r");
    X509* cert = c ? PEM_read_X509(c, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* pkey = k ? PEM_read_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
    // X509_check_private_key returns 1 only when the key belongs to the certificate.
    const bool match = cert && pkey && X509_check_private_key(cert, pkey) == 1;
    // OpenSSL's free functions accept null, so the cleanup has no branches.
    X509_free(cert);
    EVP_PKEY_free(pkey);
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    return match;
}

// The tests find the rollback steps among the seen status texts by comparing against these.
const std::string kRollbackRegistry = "Failed to install. Rolling back: Deleting registry information\u2026";
const std::string kRollbackShortcut = "Failed to install. Rolling back: Deleting shortcut\u2026";
const std::string kRollbackFolder = "Failed to install. Rolling back: Deleting installation folder\u2026";

class InstallWorkerTest : public InstallRoot {
protected:
    void SetUp() override {
        InstallRoot::SetUp();
        // The tests compare against English words, and some tests switch the language, so each
        // test starts in English.
        skin::SetThreadUILanguage(kArdLangEnglish);
    }
    void TearDown() override {
        // A worker left running hands its messages to the main loop.
        letGo = true;
        pumpUntil([this] { return !run.Running(); });
        run.Wait();
        // A test that switched the language leaves English for the next one.
        skin::SetThreadUILanguage(kArdLangEnglish);
        InstallRoot::TearDown();
    }

    // Messages the worker sent, when it runs without a page.
    std::vector<std::pair<unsigned, std::uintptr_t>> messages;
    // Used with ThreadProc: the worker then runs on the test's thread and its page messages land
    // here. Each message is answered 0, and the last argument is ignored.
    PageMessageSender recorder() {
        return [this](unsigned m, std::uintptr_t w, std::intptr_t) {
            messages.emplace_back(m, w);
            return std::intptr_t{0};
        };
    }
    // A step stand-in that waits there until the page's cancel is confirmed.
    void holdUntilCancel() {
        // waitFor gives up after 30 seconds even without a stop request.
        reached = true;
        waitFor([this] { return run.StopRequested(); });
    }
    // The page over the worker, until the worker reports its end.
    void runToEnd(CInstallProgressDlg& page) {
        page.CreateDetached();
        // The worker's end comes first as m_finished on the page; the run may still be running
        // after it, hence the second wait.
        ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
        ASSERT_TRUE(pumpUntil([this] { return !run.Running(); }));
    }
    // The page's cancel, confirmed once the worker holds.
    void cancelWhenHeld(CInstallProgressDlg& page) {
        page.CreateDetached();
        ASSERT_TRUE(pumpUntil([&] { return reached.load(); }));
        // Counts the confirmations, so a cancel asked twice or not at all shows.
        int asked = 0;
        host.askCancel = [&asked] {
            ++asked;
            return IDOK;
        };
        // The handler is called directly. Its effects are checked as soon as it returns, so the
        // stop and the undo must be done within the call.
        page.OnBnClickedClose();
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(page.IsEnded());
        EXPECT_EQ(page.GetResult(), IDCANCEL);
        EXPECT_FALSE(run.Running());
        EXPECT_FALSE(page.m_finished) << "the worker must not go on to its end";
        EXPECT_EQ(run.LastOutcome(), InstallOutcome::Cancelled);
    }
    // old-only.txt is not in the new payload, so its presence shows that the old folder came back
    // rather than the two being merged.
    void expectOldInstallationBack() {
        EXPECT_EQ(readWholeFile(install / "old-only.txt"), "old");
        EXPECT_EQ(readWholeFile(install / "static" / "index.html"), "<html>old</html>");
        EXPECT_EQ(readWholeFile(install / "vpn_client.db"), "user data");
        EXPECT_FALSE(fs::exists(install / "backup")) << "only the new payload has it";
        // Waits, because the supervisor starts the service again only after the restore.
        EXPECT_TRUE(waitFor([&] { return serviceState() == ServiceStatus::Running; })) << "old service registered again";
        EXPECT_EQ(serviceProgram(), (install / "QuonService").string());
    }

    std::atomic<bool> reached{false};
    std::atomic<bool> letGo{false};
};

}  // namespace

TEST_F(InstallWorkerTest, FreshInstallPublishesEveryStepAndLeavesTheProductRunning) {
    // The language file is written first, as the install page leaves it.
    writeFile(install / "LanguageSetup.ini", "1033");
    // Without a page, ThreadProc returns 1 for a success.
    EXPECT_EQ(run.ThreadProc(recorder()), 1);

    // The rows at 11 are the per-file extraction reports, in the sorted order of the files'
    // relative paths (App/Quon before App/QuonService before App/backup). The 64 inside row 66
    // comes from WriteUninstallRegistry.
    const std::vector<Step> expected = {
        {0, "Start to install"}, {5, "Close related programs."}, {12, "Installing..."},
        {11, "Quon"}, {11, "QuonService"}, {11, "QuonService.crt"}, {11, "QuonService.key"},
        {11, "mainLog.properties"}, {11, "index.html"}, {11, "stub.mode"}, {11, "Uninst"},
        {17, "Installing..."}, {22, "Installing..."}, {23, "Install Quon"}, {23, "Installing..."},
        {25, "Installing..."}, {40, "Quon installed."}, {55, "Creating shortcut"},
        {56, "Desktop shortcut created."}, {60, "Create Start menu."}, {63, "Start menu created."},
        {65, "Shortcut created."}, {66, "Write registry information"},
        {64, "Create Installation Menu in Control Panel."}, {70, "Write registry information."},
        {80, "Installing VPN Service......"}, {95, "Delete temporary files"}, {98, "Delete temporary files."},
        {100, "Installation complete."}};
    EXPECT_EQ(seenSteps(), expected);
    // A success sends exactly one message, the end with 1, and no error kind.
    EXPECT_EQ(messages, (std::vector<std::pair<unsigned, std::uintptr_t>>{{WM_INSTALL_FINISHED, 1}}));
    EXPECT_EQ(run.LastOutcome(), InstallOutcome::Succeeded);
    EXPECT_EQ(run.LastFailure(), "");

    for (const char* f : {"Quon", "QuonService", "Uninst", "static/index.html", "LanguageSetup.ini"})
        EXPECT_TRUE(fs::is_regular_file(install / f)) << f;
    EXPECT_TRUE(fs::exists(desktopLink()));
    EXPECT_TRUE(fs::exists(menuFolder() / "Quon.desktop"));
    EXPECT_TRUE(fs::exists(platform::desktopEntryFile(menuFolder(), "Uninstall Quon")));
    EXPECT_TRUE(displayVersion().has_value());
    EXPECT_TRUE(urlProtocolPresent());
    EXPECT_TRUE(waitFor([&] { return serviceState() == ServiceStatus::Running; }));
    EXPECT_EQ(serviceProgram(), (install / "QuonService").string());
    EXPECT_FALSE(fs::exists(release)) << "temporary files deleted";
    // runtimePresent makes dpkg-query answer "installed", so apt-get is never run.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "apt-get"), 0) << "the runtime is there";

    // The backup pair was made here, not taken from the payload.
    const fs::path crt = install / "backup" / "QuonService.crt", key = install / "backup" / "QuonService.key";
    // The payload's key text is replaced by a pair from makeBackupCertificate.
    EXPECT_NE(readWholeFile(key), "PACKED KEY\n");
    EXPECT_TRUE(pairMatches(crt, key));
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // Only the owner may read or write the private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallWorkerTest, FreshRegistryFailureUndoesRegistryShortcutsAndFolder) {
    skin::SetThreadUILanguage(1036);  // end words and error text in French
    steps.writeRegistry = [this] {
        // The entry really is written before the failure is reported, so the undo has something to
        // delete.
        EXPECT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));  // written, then reported failed
        return false;
    };
    host.steps = steps;
    CInstallProgressDlg page(run);
    runToEnd(page);

    // 0 is the end result of a failure.
    EXPECT_EQ(page.m_finishedResult, 0);
    EXPECT_TRUE(page.m_statusPercentStatic.IsWindowVisible());
    EXPECT_EQ(page.m_statusPercentStatic.m_text, "Une erreur s'est produite lors de l'écriture dans le registre.");
    EXPECT_EQ(page.m_finishButton.GetWindowText(), "proche");
    EXPECT_TRUE(page.m_finishButton.IsWindowVisible());
    EXPECT_FALSE(page.m_progressBar.IsWindowVisible());
    EXPECT_FALSE(page.m_percentStatic.IsWindowVisible());

    // Per-file deletion texts are dropped; each remaining row becomes "progress text", so both the
    // order and the progress values of the undo are checked.
    std::vector<std::string> rollback;
    for (const auto& s : stepsFrom(kRollbackRegistry))
        if (s.second.rfind(" Deleting file ", 0) != 0) rollback.push_back(std::to_string(s.first) + " " + s.second);
    EXPECT_EQ(rollback, (std::vector<std::string>{"66 " + kRollbackRegistry, "55 " + kRollbackShortcut,
                                                  "23 " + kRollbackFolder, "0 " + std::string(kRollbackCompleteText)}));
    // After the undo, progress is back at 0.
    EXPECT_EQ(ctx.Signals.Status.Progress(), 0);
    EXPECT_FALSE(displayVersion().has_value());
    EXPECT_FALSE(urlProtocolPresent());
    EXPECT_FALSE(fs::exists(desktopLink()));
    EXPECT_FALSE(fs::exists(menuFolder()));
    EXPECT_FALSE(fs::exists(install));

    // Closing afterwards asks, and a confirmed close undoes by progress 0 again.
    host.askCancel = [] { return IDOK; };
    // With progress at 0, the confirmed close undoes nothing more and gives IDCANCEL.
    page.OnBnClickedClose();
    EXPECT_EQ(page.GetResult(), IDCANCEL);
}

// In an upgrade, only the folder is rolled back; the old shortcuts and uninstall entry were never
// replaced, so they are kept.
TEST_F(InstallWorkerTest, UpgradeCopyFailureRestoresTheOldFolderAndLeavesShortcutsAndEntry) {
    makeOldInstallation();
    // The link's text is read before the run, so it can be compared with the text after it.
    const std::string link = readWholeFile(desktopLink());
    steps.copyPayload = [this] {
        EXPECT_TRUE(run.CopyPayload());  // the new files are in, then it fails
        return false;
    };
    host.steps = steps;
    CInstallProgressDlg page(run);
    runToEnd(page);

    EXPECT_EQ(page.m_statusPercentStatic.m_text, "An error occurred while copying the program.");
    EXPECT_FALSE(sawText(kRollbackRegistry));
    EXPECT_FALSE(sawText(kRollbackShortcut));
    EXPECT_TRUE(sawText(kRollbackFolder));
    EXPECT_EQ(seenSteps().back(), Step(0, kRollbackCompleteText));
    expectOldInstallationBack();
    EXPECT_FALSE(run.RestoreFailed());
    EXPECT_EQ(readWholeFile(desktopLink()), link);
    EXPECT_EQ(displayVersion(), "0.9.0.0");
}

// Between "Installing..." and the end there is no rollback step: the failure comes before anything
// was replaced.
TEST_F(InstallWorkerTest, UpgradeUnpackFailureOnlyReportsTheRollbackComplete) {
    makeOldInstallation();
    steps.extractPayload = [] { return false; };
    host.steps = steps;
    CInstallProgressDlg page(run);
    runToEnd(page);

    EXPECT_EQ(page.m_statusPercentStatic.m_text, "An error occurred while decompressing.");
    EXPECT_EQ(stepsFrom("Installing..."), (std::vector<Step>{{12, "Installing..."}, {0, kRollbackCompleteText}}));
    expectOldInstallationBack();
    EXPECT_EQ(displayVersion(), "0.9.0.0");
}

struct CancelCase {
    const char* name;
    bool upgrade;
    // The progress at which the cancel is confirmed; it picks the step that is held in the switch
    // below.
    int progress;
};

class InstallWorkerCancel : public InstallWorkerTest, public ::testing::WithParamInterface<CancelCase> {};

// Cancels confirmed at a progress; the undo follows the thresholds 66, 55, 23.
TEST_P(InstallWorkerCancel, UndoesByTheProgressReached) {
    const CancelCase c = GetParam();
    if (c.upgrade) makeOldInstallation();
    const std::string link = c.upgrade ? readWholeFile(desktopLink()) : "";
    switch (c.progress) {
        // Held inside the extraction, before any file is copied.
        case 12: steps.extractPayload = [this] { holdUntilCancel(); return true; }; break;
        case 40:
            // The files copied, the page at the next row's value.
            steps.copyPayload = [this] {
                const bool copied = run.CopyPayload();
                ctx.Signals.Status.Set(40, "Quon installed.");
                holdUntilCancel();
                return copied;
            };
            break;
        case 60:
            steps.createShortcuts = [this] {
                ctx.Signals.Status.Set(60, "Create Start menu.");
                holdUntilCancel();
                return true;
            };
            break;
        case 66:
            steps.writeRegistry = [this] {
                holdUntilCancel();
                return WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status);  // shows 64 while in row 66
            };
            break;
    }
    host.steps = steps;
    CInstallProgressDlg page(run);
    cancelWhenHeld(page);

    // A cancel resets the progress and the status text instead of ending on a rollback text.
    EXPECT_EQ(ctx.Signals.Status.Progress(), 0);
    EXPECT_EQ(ctx.Signals.Status.Status(), "");
    if (!c.upgrade) {
        EXPECT_FALSE(fs::exists(install));
        EXPECT_FALSE(displayVersion().has_value());
        EXPECT_FALSE(fs::exists(desktopLink()));
        return;
    }
    expectOldInstallationBack();
    EXPECT_EQ(readWholeFile(desktopLink()), link) << "an upgrade keeps its shortcuts";
    // From 66 the entry is written again with this installer's version.
    EXPECT_EQ(displayVersion(), c.progress >= 66 ? "1.0.23.0" : "0.9.0.0");
    const auto texts = seenSteps();
    const bool deleted = std::any_of(texts.begin(), texts.end(),
                                     [](const Step& s) { return s.second.rfind(" Deleting file ", 0) == 0; });
    // Per-file deletion texts appear only once the copy has begun, at 23 or more; Upgrade12 is
    // held before it.
    EXPECT_EQ(deleted, c.progress >= 23);
}

// Only Fresh40 is a fresh install. The name lambda puts each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Thresholds, InstallWorkerCancel,
                         ::testing::Values(CancelCase{"Fresh40", false, 40}, CancelCase{"Upgrade60", true, 60},
                                           CancelCase{"Upgrade12", true, 12}, CancelCase{"Upgrade66", true, 66}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker sends its error kind and waits for the page; the user confirms
// the cancel meanwhile. The page serves the message while it waits, and the
// worker stops instead of undoing by kind and reporting its end.
TEST_F(InstallWorkerTest, ACancelConfirmedWhileTheWorkerWaitsInAnErrorMessageStopsIt) {
    std::atomic<bool> failing{false};
    steps.writeRegistry = [this, &failing] {
        EXPECT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
        // Set after the entry is written, so the test knows that the error message is about to be
        // sent.
        failing = true;
        return false;
    };
    host.steps = steps;
    CInstallProgressDlg page(run);
    page.CreateDetached();
    // Not pumping: the error message stays unserved.
    ASSERT_TRUE(waitFor([&] { return failing.load(); }));
    host.askCancel = [] { return IDOK; };
    page.OnBnClickedClose();

    EXPECT_EQ(page.GetResult(), IDCANCEL);
    EXPECT_FALSE(run.Running());
    // The page served the error message while confirming the cancel, so its text shows.
    EXPECT_EQ(page.m_statusPercentStatic.m_text, "An error occurred while writing to registry.");
    EXPECT_FALSE(page.m_finished);
    EXPECT_FALSE(sawText(kRollbackRegistry)) << "undone by progress, not by kind";
    EXPECT_EQ(run.LastOutcome(), InstallOutcome::Cancelled) << "a cancel, not the failure it interrupted";
    // The last step is (0, "") from the cancel, not the rollback's completion text.
    EXPECT_EQ(seenSteps().back(), Step(0, ""));
    EXPECT_FALSE(displayVersion().has_value());
    EXPECT_FALSE(fs::exists(desktopLink()));
    EXPECT_FALSE(fs::exists(install));
}

TEST_F(InstallWorkerTest, ACancelNotConfirmedLeavesTheWorkerRunning) {
    std::atomic<bool> failing{false};
    steps.writeRegistry = [&failing] {
        failing = true;
        return false;
    };
    host.steps = steps;
    CInstallProgressDlg page(run);
    page.CreateDetached();
    ASSERT_TRUE(waitFor([&] { return failing.load(); }));
    // Refusing the confirmation leaves the page open and requests no stop.
    host.askCancel = [] { return IDCANCEL; };
    page.OnBnClickedClose();
    EXPECT_FALSE(page.IsEnded());
    EXPECT_FALSE(run.StopRequested());

    // Pumping now lets the worker undo by its error kind and report a failed end.
    ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
    EXPECT_EQ(page.m_finishedResult, 0);
    EXPECT_TRUE(sawText(kRollbackRegistry));
    EXPECT_EQ(seenSteps().back(), Step(0, kRollbackCompleteText));
}

TEST_F(InstallWorkerTest, RuntimeFailureEndsAsFailedWithoutRollbackTexts) {
    for (bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "fresh");
        if (upgrade) makeOldInstallation();
        else writeFile(install / "LanguageSetup.ini", "1033");
        clearSeen();
        // With runtimePresent false, dpkg-query reports the runtime missing and apt-get exits with
        // 100.
        runtimePresent = false;  // and its download fails
        skin::SetThreadUILanguage(3079);
        CInstallProgressDlg page(run);
        runToEnd(page);

        EXPECT_EQ(page.m_statusPercentStatic.m_text,
                  "Download fehlgeschlagen. Bitte überprüfen Sie Ihre Netzwerkverbindung.");
        EXPECT_EQ(page.m_finishButton.GetWindowText(), "Schließen");
        // The run ends on progress 100 with the failure text, and no rollback text appears even
        // though the undo happens.
        EXPECT_EQ(seenSteps().back(), Step(100, kInstallFailedText));
        // LastFailure gives the error kind and the status text shown when it failed.
        EXPECT_EQ(run.LastFailure(),
                  "error kind 6 at \"Failed to download WebView2 installer. Please check your network connection.\"");
        const auto texts = seenSteps();
        EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const Step& s) {
            return s.second.rfind("Failed to install.", 0) == 0;
        }));
        if (upgrade) {
            expectOldInstallationBack();
        } else {
            EXPECT_FALSE(fs::exists(install)) << "with the language file";
        }
        // Closing at 100 asks nothing and undoes nothing.
        host.askCancel = [] {
            ADD_FAILURE() << "asked";
            return IDOK;
        };
        page.OnBnClickedClose();
        EXPECT_EQ(page.GetResult(), IDCANCEL);
    }
}

TEST_F(InstallWorkerTest, AFailedRestoreKeepsTheSnapshot) {
    makeOldInstallation();
    // The folder turns into a link while the copy runs: neither the delete
    // nor the restore may go through it.
    steps.copyPayload = [this] {
        // The old folder is moved away and a link to an empty folder takes its place, so anything
        // written through the link would show in "elsewhere".
        fs::rename(install, root / "moved");
        fs::create_directories(root / "elsewhere");
        fs::create_directory_symlink(root / "elsewhere", install);
        return false;
    };
    host.steps = steps;
    run.ThreadProc(recorder());

    // Without a page, the error kind is sent before the failed end.
    EXPECT_EQ(messages, (std::vector<std::pair<unsigned, std::uintptr_t>>{{WM_INSTALL_ERROR, kErrorCopy},
                                                                          {WM_INSTALL_FINISHED, 0}}));
    EXPECT_TRUE(run.RestoreFailed());
    // The snapshot keeps the old files, including the user data.
    EXPECT_EQ(readWholeFile(snapshot / "old-only.txt"), "old");
    EXPECT_EQ(readWholeFile(snapshot / "vpn_client.db"), "user data");
    // Nothing was deleted or restored through the link.
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_FALSE(serviceState().has_value()) << "an incomplete folder gets no service";
}

TEST_F(InstallWorkerTest, AServiceThatDoesNotStartAndAnswerIsAFailureThatIsUndone) {
    // No service program in the payload; one that runs but never answers.
    for (const char* mode : {"", "mute"}) {
        SCOPED_TRACE(mode);
        messages.clear();
        clearSeen();
        // "" stages no service program; "mute" stages it and then makes the stub silent.
        stagePayload(*mode != '\0');
        if (*mode) writeFile(root / "payload" / "SetupFiles" / "App" / "stub.mode", std::string(mode) + "\n");
        TestInstallHost::ProcessHooks hooks = serviceHooks();
        // Bounds how long the worker waits for the service to answer, so each case ends in about
        // 1.5 s.
        hooks.serviceStartWait = std::chrono::milliseconds(1500);
        host.processes = hooks;
        run.ThreadProc(recorder());

        EXPECT_EQ(messages, (std::vector<std::pair<unsigned, std::uintptr_t>>{{WM_INSTALL_ERROR, kErrorService},
                                                                              {WM_INSTALL_FINISHED, 0}}));
        EXPECT_EQ(run.LastOutcome(), InstallOutcome::Failed);
        EXPECT_EQ(run.LastFailure(), "error kind 3 at \"Installing VPN Service......\"");
        std::vector<Step> steps = stepsFrom("Installing VPN Service......");
        // Per-file deletion texts are dropped, so only the rows and their progress values are
        // compared.
        std::erase_if(steps, [](const Step& s) { return s.second.rfind(" Deleting file ", 0) == 0; });
        EXPECT_EQ(steps,
                  (std::vector<Step>{{80, "Installing VPN Service......"},
                                     {66, "Failed to install. Rolling back: Deleting registry information\u2026"},
                                     {55, "Failed to install. Rolling back: Deleting shortcut\u2026"},
                                     {23, "Failed to install. Rolling back: Deleting installation folder\u2026"},
                                     {0, kRollbackCompleteText}}));
        EXPECT_FALSE(fs::exists(install));
        EXPECT_FALSE(displayVersion().has_value());
        EXPECT_FALSE(fs::exists(desktopLink()));
        EXPECT_FALSE(serviceState().has_value()) << "the service of the removed folder is deleted";
    }
    // kErrorService is shown to the user with the text from the progress page's string table.
    EXPECT_EQ(InstallProgressStrings().Load(InstallErrorStringId(kErrorService)), "An error occurred while installing the driver.");
}

// What a fresh install makes besides its files is recorded for the
// uninstaller: the group it made and the folders it made for the install
// folder. Undone, the install leaves none of them.
TEST_F(InstallWorkerTest, AFreshInstallRecordsWhatItMadeAndItsUndoRemovesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes groups";
    // The name is unique to this process, and a group of that name left over is deleted first.
    const std::string group = "quonmade" + std::to_string(getpid());
    platform::deleteGroup(group);
    ::setenv(kTestProductGroupVariable, group.c_str(), 1);
    // The destructor restores the variable and deletes the group on every way out, including a
    // failed ASSERT.
    struct Cleanup {
        std::string group;
        ~Cleanup() {
            ::unsetenv(kTestProductGroupVariable);
            platform::deleteGroup(group);
        }
    } cleanup{group};
    // opt must not exist yet, so the worker has to create it and record it as the top folder it
    // made.
    ASSERT_FALSE(fs::exists(root / "opt"));

    // Installed: the records are there, the group too.
    run.ThreadProc(recorder());
    ASSERT_EQ(messages.back(), (std::pair<unsigned, std::uintptr_t>{WM_INSTALL_FINISHED, 1}));
    // The recorded folder is the highest one the install made, not the install folder itself.
    EXPECT_EQ(ReadProductState(host.Registry(), kCreatedFolderValue).value_or(""), (root / "opt").string());
    EXPECT_EQ(ReadProductState(host.Registry(), kCreatedGroupValue).value_or(""), group);
    EXPECT_NE(platform::groupId(group), std::nullopt);

    // Again from nothing, with a service that does not answer: undone.
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    DeleteFolderTree(ctx.Signals.Status, install.string(), true);
    fs::remove_all(root / "opt");
    DeleteProductRegistry(host.Registry());
    DeleteProductStateKey(host.Registry());
    platform::deleteGroup(group);
    ctx.Made.FolderTop.clear();
    ctx.Made.Group.clear();
    messages.clear();
    stagePayload(true);
    // A silent service makes the second run fail at its service step, so its undo runs.
    writeFile(root / "payload" / "SetupFiles" / "App" / "stub.mode", "mute\n");
    TestInstallHost::ProcessHooks hooks = serviceHooks();
    hooks.serviceStartWait = std::chrono::milliseconds(1500);
    host.processes = hooks;
    run.ThreadProc(recorder());
    ASSERT_EQ(messages.back(), (std::pair<unsigned, std::uintptr_t>{WM_INSTALL_FINISHED, 0}));
    EXPECT_FALSE(fs::exists(root / "opt")) << "the folders it made";
    EXPECT_EQ(platform::groupId(group), std::nullopt) << "the group it made";
    // Undone, the run leaves no product key either.
    EXPECT_FALSE(host.Registry().open(platform::Hive::LocalMachine, kProductKey, platform::RegistryKey::Access::Read));
}

TEST_F(InstallWorkerTest, ASilentRunEndsThePageWithOk) {
    // A silent run ends the page by itself with IDOK and never asks.
    ctx.Choices.IsSilent = true;
    CInstallProgressDlg page(run);
    host.askCancel = [] {
        ADD_FAILURE() << "asked";
        return IDOK;
    };
    page.CreateDetached();
    ASSERT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    EXPECT_EQ(page.m_finishedResult, 1);
}

TEST_F(InstallWorkerTest, PageLayoutAtTwoDpisAndItsWords) {
    // Holds the worker at its first step until letGo, so the layout can be checked while progress
    // is 5.
    steps.stopAllProcesses = [this] {
        waitFor([this] { return letGo.load(); });
        return host.InstallMachine::StopAllProcesses(ctx);
    };
    host.steps = steps;
    const std::string badge = std::string("Quon ") + QUON_VERSION;
    // The width is six units per character plus ten; a 13-character badge gives (13+10)*6 = 138,
    // centred at (579-138)/2 = 220.
    const int badgeWidth = (static_cast<int>(badge.size()) + 10) * 6;
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        letGo = false;
        auto s = [dpi](int v) { return skin::Scale(v, dpi); };
        CInstallProgressDlg page(run);
        // Set before the page is created, so every rectangle below is laid out at that dpi.
        page.m_pageDpi = dpi;
        page.CreateDetached();
        EXPECT_EQ(page.GetClientRect().width(), s(579));
        EXPECT_EQ(page.GetClientRect().height(), s(350));
        EXPECT_TRUE(at(page.m_logoStatic.GetRect(), s(260), s(60), s(60), s(60)));
        EXPECT_TRUE(page.m_logoStatic.m_image);
        EXPECT_EQ(page.m_badgeButton.GetWindowText(), badge);
        EXPECT_TRUE(at(page.m_badgeButton.GetRect(), s((579 - badgeWidth) / 2), s(166), s(badgeWidth), s(25)));
        EXPECT_TRUE(at(page.m_progressBar.GetRect(), s(32), s(274), s(517), s(8)));
        EXPECT_TRUE(at(page.m_statusStatic.GetRect(), s(160), s(272), s(500), s(20)));
        EXPECT_TRUE(at(page.m_percentStatic.GetRect(), s(32), s(294), s(517), s(25)));
        EXPECT_TRUE(at(page.m_finishButton.GetRect(), s(241), s(274), s(96), s(32)));
        EXPECT_TRUE(at(page.m_extraStatic1.GetRect(), s(188), s(216), s(24), s(24)));
        EXPECT_TRUE(at(page.m_extraStatic2.GetRect(), s(220), s(218), s(65), s(20)));
        EXPECT_TRUE(at(page.m_statusPercentStatic.GetRect(), s(32), s(220), s(517), s(20)));
        // All of these are hidden while the copy runs; only the percent line is shown.
        for (const CControl* hidden : std::initializer_list<const CControl*>{
                 &page.m_statusStatic, &page.m_finishButton, &page.m_extraStatic1, &page.m_extraStatic2,
                 &page.m_statusPercentStatic})
            EXPECT_FALSE(hidden->IsWindowVisible()) << hidden->GetDlgCtrlID();
        EXPECT_TRUE(page.m_percentStatic.IsWindowVisible());
        // Timer 1 runs while the worker works and is gone once the page shows its end.
        EXPECT_TRUE(page.HasTimer(1));
        // The percent line: text and progress in parentheses.
        ASSERT_TRUE(pumpUntil([&] { return page.m_percentStatic.m_text == "Close related programs.(5%)"; }));
        letGo = true;
        ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
        EXPECT_FALSE(page.HasTimer(1));
        EXPECT_FALSE(page.m_statusPercentStatic.IsWindowVisible());
        EXPECT_EQ(page.m_finishButton.GetWindowText(), "Done");
        // The finish command ends the page with IDOK.
        page.SendCommand(kArdFinishId);
        EXPECT_EQ(page.GetResult(), IDOK);
        ASSERT_TRUE(pumpUntil([this] { return !run.Running(); }));
        // The finished run registered its service and deleted the release folder, so both are
        // reset for the next dpi's run.
        EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
        fs::create_directories(release);
        unpackStagedPayload();  // the next page installs again
    }
    struct Words {
        LANGID lang;
        const char* close;
        const char* finish;
    };
    // The last entry expects the same words as the first.
    for (Words w : {Words{1033, "Done", "Done"}, Words{1042, "폐쇄하다. ", "끝"}, Words{3079, "Schließen", "Fertigstellen"},
                    Words{1049, "Закрыть", "Закрыть"}, Words{0x0407, "Done", "Done"}}) {
        EXPECT_STREQ(EndWordsFor(w.lang).close, w.close) << w.lang;
        EXPECT_STREQ(EndWordsFor(w.lang).finish, w.finish) << w.lang;
    }
}

}  // namespace install_worker_test
