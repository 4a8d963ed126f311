// The uninstaller's pages on a private X server: the confirmation page
// answered with a click, the progress page while the worker runs and when it
// has finished, closed with its Close button. Screenshots of the three go to
// build/test-artefacts/.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

// Before the gui support, which brings Xlib's macros (Status).
#include "setup/common/SetupContext.h"
#include "setup/uninstall/UninstallPages.h"
#include "setup/uninstall/UninstallTexts.h"
#include "setup/uninstall/UninstallWorker.h"

#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../UninstallTestHost.h"

namespace {

using namespace skin_gui;

class UninstallPagesGui : public GuiFixture<> {
protected:
    // Every removal step is stubbed, so the worker started by a progress page touches nothing on
    // the machine.
    void SetUp() override {
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        UninstallSteps steps;
        // While holdWorker is set, the worker blocks in its first step. This lets a test see the
        // progress page still removing, then release it.
        steps.killGui = [this] {
            while (holdWorker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        steps.deleteShortcuts = [] {};
        steps.removeRecorderFiles = [] { return 0; };
        steps.deleteRegistry = [] {};
        steps.deleteFolderTree = [](const std::string&, bool) {};
        steps.removeUserData = [] { return true; };
        // The worker's pauses return at once, so a finished run costs no waiting.
        steps.pause = [](std::chrono::milliseconds) {};
        host.steps = steps;
        // Each test starts from the same user-interface language, because the pages pick their
        // texts by it when they are created.
        skin::SetThreadUILanguage(1033);
    }
    void TearDown() override {
        // The worker is released first; otherwise run.Wait would block for good inside killGui.
        holdWorker = false;
        std::atomic<bool> joined{false};
        // Wait runs on its own thread while this thread keeps pumping, because the worker hands
        // its end to the main loop.
        std::thread joiner([&] {
            run.Wait();
            joined = true;
        });
        pumpUntil([&] { return joined.load(); });
        joiner.join();
        // The steps are dropped so no stub that captures this fixture outlives it.
        host.steps = {};
    }


    // Atomic because the worker thread reads it while the test thread writes it.
    std::atomic<bool> holdWorker{false};
    TestUninstallHost host;
    SetupContext ctx{host};
    // Declared after ctx and host, so both are already built when run is constructed.
    UninstallRun run{ctx, host};
};

}  // namespace

TEST_F(UninstallPagesGui, ConfirmationPageShowsTheQuestionAndUninstallAnswersOk) {
    CUninstallEnquireDlg ask(ctx);
    ASSERT_TRUE(ask.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(ask); }));
    const Origin o = origin(ask);
    const skin::Rect button = ask.m_uninstallButton.GetRect(), cancel = ask.m_cancelButton.GetRect();
    // Four pixels in from each button's left edge at half height: the Uninstall button is green,
    // Cancel is white.
    EXPECT_TRUE(shows(o.x + button.left + 4, o.y + button.top + button.height() / 2, 0x5A8600));
    EXPECT_TRUE(shows(o.x + cancel.left + 4, o.y + cancel.top + cancel.height() / 2, 0xFFFFFF));
    EXPECT_FALSE(x->screenshot("uninstall_confirmation_page").empty()) << "no screenshot";

    EXPECT_EQ(click(ask, ask.m_uninstallButton), 0);
    EXPECT_TRUE(pumpUntil([&] { return ask.IsEnded(); }));
    // The Uninstall button ends the page with IDOK.
    EXPECT_EQ(ask.GetResult(), IDOK);
    ask.DestroyWindow();
}

TEST_F(UninstallPagesGui, ProgressPageWhileRemovingAndFinishedThenClose) {
    // Under this language the window title is German, while the status text below stays English.
    skin::SetThreadUILanguage(0x0407);
    // Set before Create, so the worker started with the page stops in its first step.
    holdWorker = true;
    CUninstallProgressDlg page(run);
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(page.GetGtkWindow())), "Quon deinstallieren");
    ASSERT_TRUE(pumpUntil([&] { return page.m_statusStatic.m_text == "Uninstallng"; }));
    const Origin o = origin(page);
    const skin::Rect bar = page.m_progressBar.GetRect();
    // 1 % of the bar is green, the rest is the track.
    EXPECT_TRUE(shows(o.x + bar.left + bar.width() / 2, o.y + bar.top + bar.height() / 2, 0x333333));
    EXPECT_FALSE(x->screenshot("uninstall_progress_page").empty()) << "no screenshot";

    // The close button does nothing while the worker runs.
    EXPECT_EQ(click(page, page.m_closeButton), 0);
    EXPECT_FALSE(page.IsEnded());

    holdWorker = false;
    // Once released, the worker runs its stubs to the end and the page turns to its finished
    // state.
    ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
    const skin::Rect close = page.m_finishButton.GetRect();
    EXPECT_TRUE(shows(o.x + close.left + 4, o.y + close.top + close.height() / 2, 0x5A8600));
    // The same midpoint of the bar that showed the track is now green, so the bar is full.
    EXPECT_TRUE(shows(o.x + bar.left + bar.width() / 2, o.y + bar.top + bar.height() / 2, 0x5A8600));
    EXPECT_FALSE(x->screenshot("uninstall_progress_finished").empty()) << "no screenshot";

    EXPECT_EQ(click(page, page.m_finishButton), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
    // Restores the language so later tests do not inherit the German title.
    skin::SetThreadUILanguage(kArdLangEnglish);
}
