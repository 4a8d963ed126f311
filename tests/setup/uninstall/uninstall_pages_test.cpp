// The uninstaller's pages without a display: texts by the program's language
// id and the title by the user-interface language, the page set-up, the
// answers of the confirmation page and the progress page's two states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "setup/common/SetupContext.h"
#include "setup/skin/StringTable.h"
#include "setup/uninstall/UninstallPages.h"
#include "setup/uninstall/UninstallTexts.h"
#include "setup/uninstall/UninstallWorker.h"
#include "../skin/SkinTestSupport.h"
#include "../UninstallTestHost.h"

namespace {

// Reads one pixel as a 32-bit word at row y (found by the surface's stride) and column x. It keeps
// only the low 24 bits, the colour without the top byte. The flush makes pending drawing visible
// in the data first.
uint32_t pixel(const skin::Image& image, int x, int y) {
    cairo_surface_flush(image.get());
    const unsigned char* row = cairo_image_surface_get_data(image.get()) + y * cairo_image_surface_get_stride(image.get());
    return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
}

class UninstallPages : public ::testing::Test {
protected:
    void SetUp() override {
        UninstallSteps quiet;
        // As in the GUI test, this holds the worker in its first step while set; the other stubs
        // do nothing.
        quiet.killGui = [this] {
            while (holdWorker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        quiet.deleteShortcuts = [] {};
        quiet.removeRecorderFiles = [] { return 0; };
        quiet.deleteRegistry = [] {};
        quiet.deleteFolderTree = [](const std::string&, bool) {};
        quiet.removeUserData = [] { return true; };
        quiet.pause = [](std::chrono::milliseconds) {};
        host.steps = quiet;
    }
    void TearDown() override {
        // A worker still running hands its end to the main loop: keep it turning.
        holdWorker = false;
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            run.Wait();
            joined = true;
        });
        pumpUntil([&] { return joined.load(); });
        joiner.join();
        host.steps = {};
        // Tests change the language, so each one ends by restoring the default.
        skin::SetThreadUILanguage(kArdLangEnglish);
    }
    std::atomic<bool> holdWorker{false};
    TestUninstallHost host;
    SetupContext ctx{host};
    UninstallRun run{ctx, host};
};

}  // namespace

TEST_F(UninstallPages, TextsByLanguageIdAndTheTitleByResourceLanguage) {
    struct Case {
        LANGID lang;
        const char* question;
        const char* uninstall;
        const char* cancel;
        const char* title;
        const char* completion;
        const char* close;
    };
    // The case for 0x0407 takes its texts from the fallback but its title from the resource
    // language. In the case for 1048 the question and buttons are translated, while the title and
    // completion stay in the fallback. Id 0 falls back everywhere.
    const Case cases[] = {
        // Not in the pages' tables: English texts, while the title is German.
        {0x0407, "Are you sure you want to uninstall the Quon?", "Uninstall", "Cancel", "Quon deinstallieren",
         "Uninstallation complete. Click Close to exit.", "Close"},
        {1048, "Ești sigur că vrei să dezinstalezi Quon?", "Dezinstalare", "Anulare", "Uninstall Quon",
         "Uninstallation complete. Click Close to exit.", "Close"},
        {3079, "Sind Sie sicher, dass Sie den Quon deinstallieren möchten?", "Deinstallieren", "Abbrechen",
         "Quon deinstallieren", "Deinstallation abgeschlossen. Klicken Sie zum Beenden auf Schließen.", "Schließen"},
        {1036, "Etes-vous sûr de vouloir désinstaller Quon ?", "Désinstaller", "Annuler", "Désinstaller Quon",
         "Désinstallation terminée. Cliquez sur Fermer pour quitter.", "proche"},
        {1042, "Quon를 제거 하시겠습니까?", "제거", "취소", "Quon 제거", "제거가 완료되었습니다. 종료하려면 닫기를 클릭합니다.",
         "닫기"},
        {0, "Are you sure you want to uninstall the Quon?", "Uninstall", "Cancel", "Uninstall Quon",
         "Uninstallation complete. Click Close to exit.", "Close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        // Set before the pages are created, because they read their texts at creation.
        skin::SetThreadUILanguage(c.lang);

        CUninstallEnquireDlg ask(ctx);
        // Builds the page without a display, so its controls' texts and rectangles can be checked
        // directly.
        ask.CreateDetached();
        EXPECT_EQ(ask.m_questionStatic.m_text, c.question);
        EXPECT_EQ(ask.m_uninstallButton.GetWindowText(), c.uninstall);
        EXPECT_EQ(ask.m_cancelButton.GetWindowText(), c.cancel);

        CUninstallProgressDlg progress(run);
        progress.CreateDetached();
        EXPECT_EQ(progress.m_windowTitle, c.title);
        // Nothing holds the worker here, so it runs through the stubs. Pumping is needed because
        // its end arrives through the main loop.
        ASSERT_TRUE(pumpUntil([&] { return progress.m_finished; }));
        EXPECT_EQ(progress.m_statusStatic.m_text, c.completion);
        EXPECT_EQ(progress.m_finishButton.GetWindowText(), c.close);
        // The finish command ends the page with IDOK.
        progress.SendCommand(kArdFinishId);
        EXPECT_EQ(progress.GetResult(), IDOK);
        // Waits for this case's worker before the next case creates another page on the same run.
        run.Wait();
    }
}

TEST_F(UninstallPages, ConfirmationPageLayoutAndAnswers) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        // Layout values are given at 96 dpi and scaled to the page's dpi by skin::Scale.
        auto s = [dpi](int v) { return skin::Scale(v, dpi); };
        CUninstallEnquireDlg ask(ctx);
        ask.m_pageDpi = dpi;
        ask.CreateDetached();
        EXPECT_EQ(ask.GetClientRect().width(), s(820));
        EXPECT_EQ(ask.GetClientRect().height(), s(570));
        EXPECT_EQ(ask.m_cornerRadius, 0);
        EXPECT_TRUE(at(ask.m_closeButton.GetRect(), s(785), s(20), s(20), s(20)));
        EXPECT_TRUE(at(ask.m_uninstallButton.GetRect(), s(202), s(372), s(188), s(42)));
        EXPECT_TRUE(at(ask.m_cancelButton.GetRect(), s(430), s(372), s(188), s(42)));
        EXPECT_TRUE(at(ask.m_questionStatic.GetRect(), s(160), s(265), s(500), s(70)));
        EXPECT_TRUE(at(ask.m_productStatic.GetRect(), s(367), s(159), s(86), s(86)));
        EXPECT_TRUE(ask.m_productStatic.m_image) << "the product picture";
        EXPECT_FALSE(ask.m_titleStatic.IsWindowVisible());
        // The buttons draw their background from the page's snapshot rather than drawing it
        // themselves.
        EXPECT_EQ(ask.m_uninstallButton.m_parentBackground, &ask.m_backgroundSnapshot);
        // The background is rendered once, at the page's size, from its picture.
        ASSERT_TRUE(ask.m_backgroundSnapshot);
        EXPECT_EQ(cairo_image_surface_get_width(ask.m_backgroundSnapshot.get()), s(820));
        EXPECT_EQ(cairo_image_surface_get_height(ask.m_backgroundSnapshot.get()), s(570));
    }
    // The snapshot is the picture itself at 96 dpi.
    CUninstallEnquireDlg ask(ctx);
    ask.CreateDetached();
    skin::Image picture;
    ASSERT_EQ(LoadPngResource(picture, kUninstallBackgroundPng), 1);
    for (auto [x, y] : {std::pair{5, 5}, std::pair{410, 285}, std::pair{815, 565}})
        EXPECT_EQ(pixel(ask.m_backgroundSnapshot, x, y), pixel(picture, x, y)) << x << "," << y;

    struct Answer {
        int command;
        int result;
    };
    // The Uninstall button sends IDC_INSTALL, which ends with IDOK. Its cancel command and an
    // unknown command such as 100 both end with IDCANCEL.
    for (Answer a : {Answer{IDC_INSTALL, IDOK}, Answer{IDC_UNINSTALL_CANCEL, IDCANCEL}, Answer{100, IDCANCEL}}) {
        CUninstallEnquireDlg page(ctx);
        page.CreateDetached();
        page.SendCommand(a.command);
        EXPECT_TRUE(page.IsEnded()) << a.command;
        EXPECT_EQ(page.GetResult(), a.result) << a.command;
    }
}

TEST_F(UninstallPages, ProgressPageCanOnlyCloseOnceTheWorkerIsDone) {
    holdWorker = true;
    CUninstallProgressDlg page(run);
    page.CreateDetached();
    // Without a dpi set, the page keeps its unscaled width.
    EXPECT_EQ(page.GetClientRect().width(), 820);
    EXPECT_EQ(page.m_cornerRadius, 0);
    EXPECT_TRUE(at(page.m_progressBar.GetRect(), 82, 332, 656, 6));
    EXPECT_TRUE(at(page.m_statusStatic.GetRect(), 160, 272, 500, 20));
    EXPECT_TRUE(at(page.m_percentStatic.GetRect(), 360, 192, 110, 80));
    EXPECT_TRUE(at(page.m_finishButton.GetRect(), 316, 372, 188, 42));
    // Timer 1 runs while removing and is expected to stop once the worker has finished.
    EXPECT_TRUE(page.HasTimer(1));

    // Removing: the worker has shown its first text, nothing closes the page.
    ASSERT_TRUE(pumpUntil([&] { return page.m_statusStatic.m_text == "Uninstallng"; }));
    // The bar starts at 1% while the worker is held.
    EXPECT_EQ(page.m_percentStatic.m_text, "1%");
    // Creating the progress page records in the shared context that the uninstaller is the program
    // running.
    EXPECT_EQ(ctx.Choices.Program, SetupProgram::Uninstall);
    // Both the window's close and an unknown command are ignored while the worker runs.
    page.OnClose();
    page.SendCommand(100);
    EXPECT_FALSE(page.IsEnded());
    EXPECT_FALSE(page.m_closeButton.IsWindowEnabled());
    EXPECT_FALSE(page.m_finishButton.IsWindowVisible());

    // Finished: timer stopped, completion shown, both ways out open.
    holdWorker = false;
    ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
    // The finished state has stopped the timer, and the bar and percentage reach 100.
    EXPECT_FALSE(page.HasTimer(1));
    EXPECT_EQ(page.m_percentStatic.m_text, "100%");
    EXPECT_EQ(page.m_progressBar.GetPos(), 100);
    EXPECT_TRUE(page.m_finishButton.IsWindowVisible());
    EXPECT_TRUE(page.m_closeButton.IsWindowEnabled());
    // Closing the window after the end gives IDCANCEL, whereas the Close button gives IDOK.
    page.OnClose();
    EXPECT_EQ(page.GetResult(), IDCANCEL);
}
