// The shared setup pages, the string tables and the input controls without a
// display: progress text, silent and laid-out message pages, the full-size
// page, the lookup fallback, the typing filter, frames and decoration strips.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SkinTestSupport.h"
#include "setup/skin/ArdEdit.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/StringTable.h"

namespace {

// Colour the page paints as its own background. A pixel equal to it shows that nothing else was
// drawn there, such as a hidden edit frame or a corner cut away by rounding.
constexpr COLORREF kPageBack = 0x1C1C1C;

// skin::Rect stores right and bottom edges, so the cases give an origin and a size. For example,
// rectOf(24, 86, 89, 32) is {24, 86, 113, 118}.
skin::Rect rectOf(int x, int y, int w, int h) { return skin::Rect{x, y, x + w, y + h}; }

::testing::AssertionResult sameRect(const skin::Rect& a, const skin::Rect& b) {
    // Compares all four edges. A failure prints both rectangles as origin and size, which is the
    // form the cases are written in with rectOf.
    if (a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.left << "," << a.top << " " << a.width() << "x" << a.height()
                                         << ") != (" << b.left << "," << b.top << " " << b.width() << "x"
                                         << b.height() << ")";
}

// What a worker publishes for a progress page; any thread may set it.
class Published {
public:
    // Both fields are written under one lock, so a reader never pairs the progress of one call
    // with the status of another.
    void Set(int progress, const std::string& status) {
        std::lock_guard lock(mutex_);
        progress_ = progress;
        status_ = status;
    }
    // The returned callable captures this, so the Published object must outlive every page that
    // holds the source. Each call copies the current pair under the same lock that Set uses.
    skin::ProgressSource Source() {
        return [this] {
            std::lock_guard lock(mutex_);
            return std::make_pair(progress_, status_);
        };
    }

private:
    // Guards both fields. The worker thread calls Set while the user-interface thread calls the
    // source on timer ticks.
    std::mutex mutex_;
    int progress_ = 0;
    std::string status_;
};

// A progress page as the derived pages make it: the statics attached by id.
class ProgressPage : public CProgressDlg {
public:
    // False is the second argument. SilentMessagePageAnswersOkWithoutAWindow shows that
    // CProgressDlg built that way reports ShowsOnCreate as true.
    explicit ProgressPage(bool statusPercent, skin::ProgressSource progress = {})
        : CProgressDlg(137, false, std::move(progress)), statusPercent(statusPercent) {}
    // The base runs first, then the controls are attached by id. CreateDetached therefore has to
    // run before UpdateProgress or a timer message, because both write into these statics.
    int OnInitDialog() override {
        CProgressDlg::OnInitDialog();
        ArdStaticStyle s;
        s.fontSize = 14;
        s.fontFace = kArdPageFace;
        // The bar is laid out at 40,200 and is 500 by 8 pixels, independent of the page's dpi.
        m_progressBar.AttachItem(kArdProgressBarId, this, 0x5A8600, 0x363636, 0xFFFFFF, 0xFFFFFF, 0);
        m_progressBar.MoveWindow(40, 200, 500, 8);
        m_statusStatic.AttachItem(kArdStatusId, this, s, m_pageDpi);
        m_percentStatic.AttachItem(kArdPercentId, this, s, m_pageDpi);
        // The status-percent static is attached only when statusPercent is set. In that case the
        // percent static reads as the status followed by the percent in brackets; otherwise it
        // reads "n%" alone.
        if (statusPercent) m_statusPercentStatic.AttachItem(kArdStatusPercentId, this, s, m_pageDpi);
        // The page answers timer messages with id 7 only. The next test sends id 8 and the
        // controls stay untouched.
        m_timerId = 7;
        return 1;
    }
    bool statusPercent;
};

}  // namespace

// The status passes through unchanged, including percent signs and sequences like %d, %s or %n.
// For example, status "50% done %d %s %n" at 100 gives "50% done %d %s %n(100%)", so the status is
// never treated as a format. An empty status without the status-percent static still gives "0%".
TEST(SetupPages, UpdateProgressShowsTheStatusAsItStands) {
    struct Case {
        bool statusPercent;
        int percent;
        const char* status;
        const char* percentText;
    };
    const Case cases[] = {
        {true, 42, "Copying files", "Copying files(42%)"},
        {true, 100, "50% done %d %s %n", "50% done %d %s %n(100%)"},
        {false, 42, "Copying files", "42%"},
        {false, 7, "%s%%", "7%"},
        {false, 0, "", "0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh page for each case, so no text from an earlier case can remain in the statics.
        ProgressPage page(c.statusPercent);
        page.CreateDetached();
        page.UpdateProgress(c.percent, c.status);
        EXPECT_EQ(page.m_progressBar.GetPos(), c.percent);
        EXPECT_EQ(page.m_statusStatic.GetWindowText(), c.status);
        EXPECT_EQ(page.m_percentStatic.GetWindowText(), c.percentText);
    }
}

TEST(SetupPages, ProgressTimerShowsItsSourceAndFinishEndsWithOk) {
    Published published;
    ProgressPage page(true, published.Source());
    page.CreateDetached();
    published.Set(35, "Extracting 35%");
    // The source already holds 35, but timer id 8 is not m_timerId. The bar therefore stays at 0
    // and the status stays empty.
    page.SendMessage(kWmTimer, 8);  // another page's timer
    EXPECT_EQ(page.m_progressBar.GetPos(), 0);
    EXPECT_EQ(page.m_statusStatic.GetWindowText(), "");
    // The matching id makes the page call the source and copy the pair into the bar and the
    // statics.
    page.SendMessage(kWmTimer, 7);
    EXPECT_EQ(page.m_progressBar.GetPos(), 35);
    EXPECT_EQ(page.m_statusStatic.GetWindowText(), "Extracting 35%");
    EXPECT_EQ(page.m_percentStatic.GetWindowText(), "Extracting 35%(35%)");

    // A source set later takes over.
    page.m_progressSource = [] { return std::make_pair(90, std::string("Removing")); };
    page.SendMessage(kWmTimer, 7);
    EXPECT_EQ(page.m_percentStatic.GetWindowText(), "Removing(90%)");

    EXPECT_FALSE(page.IsEnded());
    // The kArdFinishId command ends the page with IDOK as its result.
    page.SendCommand(kArdFinishId);
    EXPECT_TRUE(page.IsEnded());
    EXPECT_EQ(page.GetResult(), IDOK);
}

// A real 10 ms timer on the GLib main loop races a worker through 100 steps. Ticks see only
// whatever pair is current when they fire, so intermediate steps may never be shown. The test
// therefore waits only for the final one.
TEST(SetupPages, TenMillisecondTimerFollowsAWorkerOnTheMainLoop) {
    Published published;
    ProgressPage page(false, published.Source());
    page.CreateDetached();
    page.SetTimer(page.m_timerId, 10);
    std::thread worker([&published] {
        for (int p = 1; p <= 100; ++p) published.Set(p, "Step " + std::to_string(p) + " of 100");
    });
    // A ten-second cap, so a timer that never fires fails the test instead of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto done = [&] {
        return page.m_percentStatic.GetWindowText() == "100%" &&
               page.m_statusStatic.GetWindowText() == "Step 100 of 100";
    };
    while (!done() && std::chrono::steady_clock::now() < until)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
    EXPECT_EQ(page.m_percentStatic.GetWindowText(), "100%");
    EXPECT_EQ(page.m_statusStatic.GetWindowText(), "Step 100 of 100");
    EXPECT_EQ(page.m_progressBar.GetPos(), 100);
    // Destroying the window also removes its timer. HasTimer then reports false for m_timerId.
    page.DestroyWindow();
    EXPECT_FALSE(page.HasTimer(page.m_timerId));
}

// No display is available, so DoModal must answer IDOK for types 0 to 3 without ever creating a
// GTK window. The interactive page at the end returns -1 under the same conditions.
TEST(SetupPages, SilentMessagePageAnswersOkWithoutAWindow) {
    // No display: a page that needed a window would answer -1.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (int type = 0; type <= 3; ++type) {
        SCOPED_TRACE(type);
        CMsgDlg dlg(true);
        dlg.m_type = type;
        dlg.m_message = "Continue?";
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.GetGtkWindow(), nullptr);
    }
    // A silent main page, so ShowMessage does not block on any dialog.
    CMainDlg main(136, true);
    main.CreateDetached();
    main.ShowMessage(IDS_UPGRADE);  // returns at once
    // The second constructor argument decides ShowsOnCreate: true makes it false, and false makes
    // it true.
    EXPECT_FALSE(CProgressDlg(137, true, {}).ShowsOnCreate());
    EXPECT_TRUE(CProgressDlg(137, false, {}).ShowsOnCreate());

    CMsgDlg dlg(false);
    EXPECT_EQ(dlg.DoModal(), -1);
}

// A page wanted by another thread (a worker's message box) is built and run
// on the user-interface thread, which serves it from its main loop while the
// asking thread waits for the answer.
TEST(SetupPages, WorkAndPagesOfOtherThreadsRunOnTheUiThread) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(skin::IsUiThread());

    // Counts only the OnInitDialog calls made on the user-interface thread. initOnUi must be set
    // before DoModal, because the pointer is otherwise uninitialised.
    struct Recorder : CMsgDlg {
        explicit Recorder(bool silent) : CMsgDlg(silent) {}
        std::atomic<int>* initOnUi;
        int OnInitDialog() override {
            if (skin::IsUiThread()) ++*initOnUi;
            return CMsgDlg::OnInitDialog();
        }
    };
    std::atomic<int> ranOnUi{0}, initOnUi{0};
    std::atomic<bool> done{false};
    std::vector<int> answers;
    std::thread worker([&] {
        EXPECT_FALSE(skin::IsUiThread());
        // Called from a worker, RunOnUiThread waits until the main thread has run the work inside
        // pumpUntil below. ranOnUi is therefore already 1 when the call returns.
        skin::RunOnUiThread([&] { ranOnUi += skin::IsUiThread() ? 1 : 0; });
        // The thread waited: the work has run when the call returns.
        EXPECT_EQ(ranOnUi.load(), 1);
        // The silent page comes first and answers IDOK. The interactive one answers -1 because no
        // display exists. The final count of 1 comes from the silent page.
        for (bool silent : {true, false}) {
            Recorder page(silent);
            page.initOnUi = &initOnUi;
            page.m_message = "Load library error,Setup is not complete!";
            // answers is touched only by the worker until join, so reading it afterwards needs no
            // lock.
            answers.push_back(page.DoModal());  // no display: the interactive page cannot open
        }
        done = true;
    });
    // The main thread must keep running its loop here. Otherwise the worker's RunOnUiThread and
    // DoModal calls, which wait for this thread, could not finish. The 20-second limit turns a
    // hang into a failure.
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    worker.join();
    EXPECT_EQ(answers, (std::vector<int>{IDOK, -1}));
    EXPECT_EQ(initOnUi.load(), 1);  // the silent page opened, on this thread

    // On the user-interface thread the work runs at once; posted work waits for the loop.
    int order = 0, posted = 0;
    // Posted work only runs when the loop next iterates. RunOnUiThread called on the
    // user-interface thread runs at once, so order becomes 1 first and the posted work later sets
    // posted to 2.
    skin::PostToUiThread([&] { posted = ++order; });
    skin::RunOnUiThread([&] { ++order; });
    EXPECT_EQ(order, 1);
    EXPECT_TRUE(pumpUntil([&] { return posted == 2; }, std::chrono::seconds(5)));
}

// Types 0 to 2 share a 140-pixel page. Type 1 hides Cancel and type 2 labels OK with the upgrade
// text. Type 3 adds the detail line, which makes the page 190 pixels high, moves the buttons from
// y 86 to 136, shrinks the message to 50 pixels high and raises its font from 20 to 24.
TEST(SetupPages, MessagePageLayoutByType) {
    struct Case {
        int type;
        int dpi;
        int pageHeight;
        skin::Rect ok, cancel;
        bool cancelShown;
        const char* okText;
        skin::Rect message;
        int messageFont;
        bool detailShown;
        skin::Rect detail;
    };
    const Case cases[] = {
        {0, 96, 140, rectOf(24, 86, 89, 32), rectOf(123, 86, 89, 32), true, "OK", rectOf(24, 20, 552, 54), 20, false, {}},
        {1, 96, 140, rectOf(24, 86, 89, 32), rectOf(123, 86, 89, 32), false, "OK", rectOf(24, 20, 552, 54), 20, false, {}},
        {2, 96, 140, rectOf(24, 86, 89, 32), rectOf(123, 86, 89, 32), true, "Upgrade", rectOf(24, 20, 552, 54), 20,
         false, {}},
        {3, 96, 190, rectOf(24, 136, 89, 32), rectOf(123, 136, 89, 32), true, "OK", rectOf(24, 20, 552, 50), 24, true,
         rectOf(24, 86, 552, 40)},
        // 150 %: every place and font scaled, multiplication first.
        {3, 144, 285, rectOf(36, 204, 133, 48), rectOf(184, 204, 133, 48), true, "OK", rectOf(36, 30, 828, 75), 36,
         true, rectOf(36, 129, 828, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " dpi " << c.dpi);
        CMsgDlg dlg(false);
        dlg.m_dpi = c.dpi;
        dlg.m_type = c.type;
        dlg.m_message = "Title text";
        dlg.m_detail = "Detail 100% %s";
        dlg.CreateDetached();
        EXPECT_FALSE(dlg.IsEnded());
        // The width is 600 scaled by the page dpi, which gives 900 at 144.
        EXPECT_EQ(dlg.GetClientRect().width(), skin::Scale(600, c.dpi));
        EXPECT_EQ(dlg.GetClientRect().height(), c.pageHeight);
        // m_designHeight holds the already-scaled height, equal to the client height at both dpis.
        EXPECT_EQ(dlg.m_designHeight, c.pageHeight);
        EXPECT_TRUE(sameRect(dlg.m_okButton.GetRect(), c.ok));
        EXPECT_TRUE(sameRect(dlg.m_cancelButton.GetRect(), c.cancel));
        EXPECT_TRUE(dlg.m_okButton.IsWindowVisible());
        EXPECT_EQ(dlg.m_cancelButton.IsWindowVisible(), c.cancelShown);
        EXPECT_EQ(dlg.m_okButton.GetWindowText(), c.okText);
        // The radius and button colours are the same in every case; only geometry and fonts scale.
        EXPECT_EQ(dlg.m_okButton.m_radius, 3);
        EXPECT_EQ(dlg.m_okButton.m_backColour[kArdStateNormal], 0x5A8600u);
        EXPECT_EQ(dlg.m_cancelButton.m_backColour[kArdStateHover], 0x363636u);
        EXPECT_TRUE(sameRect(dlg.m_messageStatic.GetRect(), c.message));
        EXPECT_EQ(dlg.m_messageStatic.m_fontHeight, c.messageFont);
        EXPECT_EQ(dlg.m_messageStatic.GetWindowText(), "Title text");
        EXPECT_EQ(dlg.m_detailStatic.IsWindowVisible(), c.detailShown);
        if (c.detailShown) {
            EXPECT_TRUE(sameRect(dlg.m_detailStatic.GetRect(), c.detail));
            // The detail text, percent signs and %s included, is shown verbatim, just like the
            // message.
            EXPECT_EQ(dlg.m_detailStatic.GetWindowText(), "Detail 100% %s");
            EXPECT_EQ(dlg.m_detailStatic.m_textColour, 0xD2D2D2u);
        }
    }
}

// Return and Escape are consumed (PreTranslateKeyDown returns true) and OnClose is called, yet
// none of them ends the page. Only a button ends it: a press and release of mouse button 1 five
// pixels inside its rectangle, or the kArdMsgOkCommand command, which ends with IDOK as the OK
// button does.
TEST(SetupPages, MessagePageClosesOnlyThroughItsButtons) {
    struct Case {
        int command;
        int result;
    };
    for (Case c : {Case{IDOK, IDOK}, Case{kArdMsgOkCommand, IDOK}, Case{IDCANCEL, IDCANCEL}}) {
        CMsgDlg dlg(false);
        dlg.CreateDetached();
        EXPECT_TRUE(dlg.PreTranslateKeyDown(GDK_KEY_Return));
        EXPECT_TRUE(dlg.PreTranslateKeyDown(GDK_KEY_Escape));
        dlg.OnClose();
        EXPECT_FALSE(dlg.IsEnded());
        // A click on the button.
        CControl* button = dlg.GetDlgItem(c.command == IDCANCEL ? IDCANCEL : IDOK);
        ASSERT_NE(button, nullptr);
        if (c.command == kArdMsgOkCommand) {
            dlg.SendCommand(c.command);
        } else {
            const skin::Rect& r = button->GetRect();
            dlg.HandlePress(1, r.left + 5, r.top + 5, 0, 0, 0);
            dlg.HandleRelease(1, r.left + 5, r.top + 5);
        }
        EXPECT_TRUE(dlg.IsEnded());
        EXPECT_EQ(dlg.GetResult(), c.result);
    }
}

TEST(SetupPages, UpgradeOfferShowsTheThreadLanguagesText) {
    // Adds a French text for IDS_UPGRADE on top of the shared table. Type 2 labels its OK button
    // with that id, looked up in the thread's language.
    StringTable texts = SkinStrings();
    texts.Add({IDS_UPGRADE, 0x040C, "Mettre \xC3\xA0 niveau"});
    skin::SetThreadUILanguage(0x040C);
    CMsgDlg dlg(false);
    dlg.SetStrings(texts);
    dlg.m_type = 2;
    dlg.CreateDetached();
    EXPECT_EQ(dlg.m_okButton.GetWindowText(), "Mettre \xC3\xA0 niveau");
    // The language is a per-thread setting and the tests run on the same thread, so it is reset to
    // English for the tests that follow.
    skin::SetThreadUILanguage(kArdLangEnglish);
}

// The buttons speak the page's language; a language without words of its
// own gets the English ones.
TEST(SetupPages, MessagePageButtonsInThePagesLanguage) {
    struct Case {
        unsigned lang;
        const char* ok;
        const char* cancel;
    };
    const Case cases[] = {
        {0x0409, "OK", "Cancel"},          {0x0407, "OK", "Abbrechen"},     {0x0C07, "OK", "Abbrechen"},
        {0x040C, "OK", "Annuler"},         {0x0C0A, "Aceptar", "Cancelar"}, {0x0411, "OK", "キャンセル"},
        {1042, "확인", "취소"},             {3076, "確定", "取消"},          {2074, "U redu", "Otkaži"},
        {0x0419, "ОК", "Отмена"},          {0x041E, "ตกลง", "ยกเลิก"},      {0x0436, "OK", "Cancel"},
    };
    // Each case sets the thread language before the page is built, because the button labels are
    // loaded when it is created. The last case has no words of its own and gets the English ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        skin::SetThreadUILanguage(c.lang);
        CMsgDlg dlg(false);
        dlg.m_type = 0;
        dlg.CreateDetached();
        EXPECT_EQ(dlg.m_okButton.GetWindowText(), c.ok);
        EXPECT_EQ(dlg.m_cancelButton.GetWindowText(), c.cancel);
    }
    skin::SetThreadUILanguage(kArdLangEnglish);
}

// Centred on its owner, but never out of the work area: an owner at the
// screen's corner keeps the message page's left and top edges on the screen.
// Never wider than its owner page (600 x 140 at most, as wide as a narrower
// owner), centred on it, kept inside the work area; without an owner
// centred on the work area.
TEST(SetupPages, MessagePageStaysInsideItsOwnerAndTheWorkArea) {
    struct Case {
        const char* name;
        skin::Rect owner;
        skin::Rect expected;
    };
    const Case cases[] = {
        {"owner in the middle", rectOf(500, 300, 579, 350), rectOf(500, 300 + 105, 579, 140)},
        {"owner at the origin", rectOf(0, 0, 579, 350), rectOf(0, 105, 579, 140)},
        {"owner at the bottom right", rectOf(1500, 950, 579, 350), rectOf(1920 - 579, 1040 - 140, 579, 140)},
        {"owner off the left edge", rectOf(-300, 10, 579, 350), rectOf(0, 115, 579, 140)},
        {"an owner wider than the box", rectOf(100, 100, 820, 570), rectOf(100 + 110, 100 + 215, 600, 140)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMainDlg owner(136, false);
        owner.CreateDetached();
        owner.Window().setRect(c.owner);
        CMsgDlg dlg(false, &owner);
        dlg.CreateDetached();
        EXPECT_TRUE(sameRect(dlg.GetWindowRect(), c.expected));
        // The message static ends 24 pixels before the box's right edge, so it follows a narrower
        // box. For example, a 579-wide box puts the right edge at 555.
        EXPECT_EQ(dlg.m_messageStatic.GetRect().right, c.expected.width() - 24) << "text beyond the box";
    }
    CMsgDlg alone(false);
    alone.CreateDetached();
    // With no owner the box is centred on the work area, at 660,450.
    EXPECT_TRUE(sameRect(alone.GetWindowRect(), rectOf((1920 - 600) / 2, (1040 - 140) / 2, 600, 140)));
}

// Lookup tries the exact language, then the entry with only its primary language (0x0407 finds the
// 0x07 entry), then English. The English fallback also reaches a primary-only English entry, as
// with 9002 under 0x0411. With nothing found the result is an empty string.
TEST(SetupPages, StringLookupFallsBackToPrimaryLanguageThenEnglish) {
    StringTable texts = SkinStrings();
    texts.Add({{9001, 0x0C07, "exact"}, {9001, 0x07, "neutral"}, {9001, 0x0409, "english"},
               {9002, 0x09, "neutral english"}});
    struct Case {
        int id;
        unsigned lang;
        const char* text;
    };
    const Case cases[] = {
        {9001, 0x0C07, "exact"},           // German of Austria
        {9001, 0x0407, "neutral"},         // German of Germany: the German table
        {9001, 0x040C, "english"},         // French: none
        {9001, 0x0, "english"},            // no language
        {9002, 0x0809, "neutral english"}, // English of Britain: the English table
        {9002, 0x0411, "neutral english"},
        {9003, 0x0409, ""},                // missing everywhere
        {IDS_UPGRADE, 0x0409, "Upgrade"},
        {IDS_UPGRADE, 0x0411, "Upgrade"},  // Japanese: not given, English
        {IDS_UPGRADE, 0x1401, "Upgrade"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << std::hex << c.lang);
        EXPECT_EQ(texts.Load(c.id, static_cast<LANGID>(c.lang)), c.text);
    }
    // HasOwn counts exact and primary-language matches, but not the English fallback.
    EXPECT_TRUE(texts.HasOwn(9001, 0x0407));
    EXPECT_FALSE(texts.HasOwn(9001, 0x040C)) << "the English fallback is no text of its own";
    // The thread's language; only its low 16 bits count.
    skin::SetThreadUILanguage(0x10C07);
    EXPECT_EQ(skin::GetThreadUILanguage(), 0x0C07);
    EXPECT_EQ(texts.Load(9001), "exact");
    skin::SetThreadUILanguage(kArdLangEnglish);
    EXPECT_EQ(texts.Load(9001), "english");
    // A later text of the same id and language replaces the earlier one.
    texts.Add({9001, 0x0409, "english again"});
    EXPECT_EQ(texts.Load(9001), "english again");
}

// A page shows the texts of the table it was given, else its parent page's,
// else the shared pages' own.
TEST(SetupPages, PageTextsComeFromItsTableThenItsParentsThenTheSharedOnes) {
    StringTable program = SkinStrings();
    program.Add({{9001, 0x0409, "program"}, {IDS_MSG_OK, 0x0409, "Fine"}});
    StringTable other;
    other.Add({9001, 0x0409, "other"});

    CMainDlg owner(136, false);
    owner.SetStrings(program);
    CMsgDlg child(false, &owner);
    CMsgDlg own(false, &owner);
    own.SetStrings(other);
    CMsgDlg alone(false);
    EXPECT_EQ(owner.LoadString(9001), "program");
    EXPECT_EQ(child.LoadString(9001), "program");
    EXPECT_EQ(own.LoadString(9001), "other");
    EXPECT_EQ(alone.LoadString(9001), "");
    EXPECT_EQ(alone.LoadString(IDS_MSG_OK), "OK");
    // The message page's buttons come from them.
    child.CreateDetached();
    EXPECT_EQ(child.m_okButton.GetWindowText(), "Fine");
    alone.CreateDetached();
    EXPECT_EQ(alone.m_okButton.GetWindowText(), "OK");
}

// The page is 579 by 350 scaled by m_pageDpi (868 by 525 at 144). The close button is a 20-pixel
// square at 544,20, also scaled. The badge keeps its unscaled 250,166 78 by 25 rectangle while its
// font scales.
TEST(SetupPages, MainPageSizeCloseButtonAndBadge) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        CMainDlg page(136, false);
        page.m_pageDpi = dpi;
        page.CreateDetached();
        EXPECT_TRUE(page.m_icon);
        EXPECT_EQ(page.GetClientRect().width(), skin::Scale(579, dpi));
        EXPECT_EQ(page.GetClientRect().height(), skin::Scale(350, dpi));
        EXPECT_EQ(page.m_designWidth, skin::Scale(579, dpi));
        EXPECT_EQ(page.m_cornerRadius, 10);
        EXPECT_TRUE(page.Window().style() & kWsMinimizeBox);
        EXPECT_TRUE(sameRect(page.m_closeButton.GetRect(), rectOf(skin::Scale(544, dpi), skin::Scale(20, dpi),
                                                                  skin::Scale(20, dpi), skin::Scale(20, dpi))));
        page.CreateBadge();
        EXPECT_EQ(page.m_badgeButton.GetDlgCtrlID(), kArdBadgeId);
        EXPECT_TRUE(sameRect(page.m_badgeButton.GetRect(), rectOf(250, 166, 78, 25)));  // not scaled
        EXPECT_EQ(page.m_badgeButton.m_fontHeight, skin::Scale(20, dpi));
        EXPECT_EQ(page.m_badgeButton.m_textColour[kArdStateHover], 0x5A8600u);
        EXPECT_EQ(page.m_badgeButton.m_backColour[kArdStateNormal], 0x303E15u);
        EXPECT_EQ(page.m_badgeButton.GetWindowText(), "");
        // The close button ends the page.
        page.SendCommand(100);
        EXPECT_TRUE(page.IsEnded());
    }
}

// Each typed character is filtered at the caret, which starts at the end and is moved by each
// result. In number mode a result above 255 is refused, so "256" stays "25" and "99" plus "9"
// stays "99". Letters and signs are dropped in number and digits mode, while leading zeros are
// kept. Free mode, and any unknown mode such as 5, keeps everything. '\b' removes the character
// before the caret.
TEST(SetupPages, InputFilterTable) {
    struct Case {
        int mode;
        const char* text;  // caret at the end
        const char* typed;  // '\b' is backspace
        const char* result;
    };
    const Case cases[] = {
        {kArdInputNumber, "", "256", "25"},
        {kArdInputNumber, "", "255", "255"},
        {kArdInputNumber, "007", ".", "7"},
        {kArdInputNumber, "0", ".", ""},
        {kArdInputNumber, "", ".", ""},
        {kArdInputNumber, "12", ".", "12"},
        {kArdInputNumber, "00", ".", "0"},  // two bytes before: the number stays
        {kArdInputNumber, "25", "\b", "2"},
        {kArdInputNumber, "", "1a-x2", "12"},
        {kArdInputNumber, "", "007", "007"},
        {kArdInputNumber, "99", "9", "99"},
        {kArdInputDigits, "12", "a.3", "123"},
        {kArdInputDigits, "123", "\b\b", "1"},
        {kArdInputDigits, "", "x-9", "9"},
        {kArdInputFree, "ab", ".Z\b", "ab."},
        {5, "ab", "c", "abc"},  // any other mode is free text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " '" << c.text << "' + '" << c.typed << "'");
        std::string text = c.text;
        // Every key is typed with an empty selection, with start and end both at the caret.
        int caret = static_cast<int>(text.size());
        for (const char* p = c.typed; *p; ++p) {
            skin::InputResult r = skin::InputFilter::Type(c.mode, text, caret, caret, static_cast<char32_t>(*p));
            text = r.text;
            caret = r.caret;
        }
        EXPECT_EQ(text, c.result);
    }
}

TEST(SetupPages, InputFilterCaretSelectionAndLimit) {
    // Typing in front of the number: 325 is over 255, the number before stays.
    EXPECT_EQ(skin::InputFilter::Type(kArdInputNumber, "25", 0, 0, U'3').text, "25");
    EXPECT_EQ(skin::InputFilter::Type(kArdInputNumber, "25", 0, 0, U'1').text, "125");
    // A selection is replaced.
    EXPECT_EQ(skin::InputFilter::Type(kArdInputNumber, "200", 0, 3, U'9').text, "9");
    EXPECT_EQ(skin::InputFilter::Type(kArdInputDigits, "1234", 1, 3, U'\b').text, "14");
    // Multi-byte text keeps whole characters.
    skin::InputResult r = skin::InputFilter::Type(kArdInputFree, "\xC3\xA9t\xC3\xA9", 1, 1, U'\b');
    EXPECT_EQ(r.text, "t\xC3\xA9");
    EXPECT_EQ(r.caret, 0);
    // 512 characters at most.
    std::string full(kArdEditLimit, 'x');
    // A typed character that would push the text past kArdEditLimit is refused. Replacing a
    // one-character selection keeps the length at the limit and is accepted.
    EXPECT_EQ(skin::InputFilter::Type(kArdInputFree, full, kArdEditLimit, kArdEditLimit, U'y').text, full);
    EXPECT_EQ(skin::InputFilter::Type(kArdInputFree, full, 0, 1, U'y').text, "y" + full.substr(1));

    struct Number {
        const char* text;
        int value;
    };
    // LeadingNumber skips leading spaces, takes an optional sign and reads digits up to the first
    // non-digit. It gives 0 when no digits lead, and clamps overlong values to the int range.
    for (Number n : {Number{"", 0}, Number{"  42abc", 42}, Number{"-7", -7}, Number{"x1", 0}, Number{"+3", 3},
                     Number{"99999999999", 2147483647}, Number{"-99999999999", -2147483647 - 1}}) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(skin::InputFilter::LeadingNumber(n.text), n.value);
    }
}

namespace {

// A bare page of 400 by 200, the same size as the canvas that at() paints into.
class InputPage : public CArdDialogBase {
public:
    InputPage() : CArdDialogBase(3000) {}
    int OnInitDialog() override {
        CArdDialogBase::OnInitDialog();
        SetPageSize(400, 200);
        return 1;
    }
};

class SetupPagesInput : public ::testing::Test {
protected:
    void SetUp() override {
        page.CreateDetached();
        // Id 1201 is the placeholder the tests attach edits and combos to. Attaching takes its
        // rectangle as the frame and removes the placeholder.
        placeholder.Create(&page, 1201, rectOf(40, 40, 300, 40), true);
    }
    // Each call paints the whole page onto a fresh canvas and reads one pixel. The painting also
    // re-lays controls whose frames moved, so at(0, 0) is used just to trigger that.
    COLORREF at(int x, int y) {
        Canvas c(400, 200, 0);
        page.PaintCanvas(c.cr());
        return c.at(x, y);
    }
    InputPage page;
    CControl placeholder;
};

}  // namespace

TEST_F(SetupPagesInput, EditSitsInItsFrameAndPassesStateOn) {
    CArdEdit edit;
    // AttachItem returns 1 on success. At 120 dpi the font is 25 pixels high.
    ASSERT_EQ(edit.AttachItem(1201, &page, ArdFontStyle(kArdPageFace, 0, 1, kArdInputNumber), 120), 1);
    EXPECT_FALSE(placeholder.IsCreated());
    EXPECT_EQ(edit.m_font.height, 25);
    EXPECT_EQ(edit.m_font.weight, FW_THIN);
    EXPECT_EQ(edit.m_password, 1);
    EXPECT_TRUE(sameRect(edit.m_frame.GetRect(), rectOf(40, 40, 300, 40)));
    EXPECT_EQ(edit.m_frame.GetDlgCtrlID(), kArdFrameId);
    // The edit is inset 10 pixels on each side of the frame (50 to 330) and centred vertically by
    // its font height: 40 + (40 - 25)/2 = 47.
    EXPECT_TRUE(sameRect(edit.GetRect(), rectOf(50, 40 + (40 - 25) / 2, 280, 25)));

    // Typing goes through the filter at the caret.
    for (char32_t ch : {U'2', U'5', U'6'}) edit.OnChar(ch);
    // Number mode refuses the 6, because 256 is over 255.
    EXPECT_EQ(edit.GetText(), "25");
    EXPECT_FALSE(edit.OnChar(kArdBackspace));  // the control's own handling

    // Pixel 45,60 lies inside the frame but left of the edit, so it shows the frame's fill. That
    // fill follows the enabled state.
    EXPECT_EQ(at(45, 60), 0xFFFFFFu);
    edit.EnableWindow(false);
    EXPECT_EQ(edit.m_backCurrent, 0xFAFAF7u);
    EXPECT_EQ(edit.m_textCurrent, 0xA09E9Cu);
    EXPECT_EQ(at(45, 60), 0xFAFAF7u);
    edit.EnableWindow(true);
    EXPECT_EQ(at(45, 60), 0xFFFFFFu);

    edit.ShowWindow(false);
    EXPECT_FALSE(edit.m_frame.IsWindowVisible());
    // Hiding the edit hides its frame too, so the pixel shows the page background.
    EXPECT_EQ(at(45, 60), kPageBack);
    edit.ShowWindow(true);
    EXPECT_TRUE(edit.m_frame.IsWindowVisible());

    // A frame moved by the page takes the edit along at the next paint.
    edit.m_frame.MoveWindow(20, 100, 200, 50);
    at(0, 0);
    // After the paint the edit follows the moved frame: x 20 + 10, width 200 - 20, y 100 + (50 -
    // 25)/2 = 112.
    EXPECT_TRUE(sameRect(edit.GetRect(), rectOf(30, 100 + (50 - 25) / 2, 180, 25)));

    // Placeholder: only while empty.
    edit.m_placeholder = "Folder";
    edit.SetText("");
    EXPECT_TRUE(edit.ShowsPlaceholder());
    edit.SetText("1");
    EXPECT_FALSE(edit.ShowsPlaceholder());
}

TEST_F(SetupPagesInput, ComboStripsFollowTheFrameStateAndVisibility) {
    CArdComboBox combo;
    ASSERT_EQ(combo.AttachItem(1201, &page, ArdFontStyle(kArdPageFace, 1, 0, 0), 96), 1);
    const skin::Rect frame = rectOf(40, 40, 300, 40);
    EXPECT_TRUE(sameRect(combo.m_frame.GetRect(), frame));
    // At 96 dpi the strips sit 10 in from the frame's sides and 3 below its top. The top strip is
    // 280 by 5, the left strip 5 by 34 (frame height minus 6), and the arrow strip 24 wide ending
    // 10 before the frame's right edge: 340 - 24 - 10 = 306.
    EXPECT_TRUE(sameRect(combo.m_strips[0].GetRect(), rectOf(50, 43, 280, 5)));
    EXPECT_TRUE(sameRect(combo.m_strips[1].GetRect(), rectOf(50, 43, 5, 34)));
    EXPECT_TRUE(sameRect(combo.m_strips[2].GetRect(), rectOf(340 - 24 - 10, 43, 24, 34)));
    // The field leaves the arrow column (the third strip) to the page.
    EXPECT_TRUE(sameRect(combo.GetRect(), rectOf(50, 40 + (40 - 20 + 4) / 2 - 5, 280 - 24, 26)));
    // A set item height is the field's too, centred in the frame.
    combo.SetItemHeight(24);
    // With item height 24 the field is 24 high at 40 + (40 - 24)/2 = 48. Setting 0 afterwards
    // restores the default layout.
    EXPECT_TRUE(sameRect(combo.GetRect(), rectOf(50, 40 + (40 - 24) / 2, 280 - 24, 24)));
    combo.SetItemHeight(0);

    combo.m_dpi = 192;
    // At 192 dpi the 10 and 3 insets stay while the strip thickness doubles to 10 and the arrow
    // column to 48. The height is 60 - 6 = 54. The dpi and frame are restored so the later checks
    // use 96-dpi geometry.
    combo.SetFrameRect(rectOf(10, 100, 200, 60));
    EXPECT_TRUE(sameRect(combo.m_strips[0].GetRect(), rectOf(20, 103, 180, 10)));
    EXPECT_TRUE(sameRect(combo.m_strips[2].GetRect(), rectOf(210 - 48 - 10, 103, 48, 54)));
    combo.m_dpi = 96;
    combo.SetFrameRect(frame);

    // Disabled: frame and all three strips take the disabled background.
    combo.EnableWindow(false);
    // The points hit the frame, the top strip, the left strip and the arrow strip, in that order.
    for (auto [x, y] : {std::pair{45, 60}, std::pair{100, 45}, std::pair{52, 70}, std::pair{320, 70}})
        EXPECT_EQ(at(x, y), 0x1C1C1Cu) << x << "," << y;
    EXPECT_EQ(combo.m_textCurrent, 0xA09E9Cu);
    combo.EnableWindow(true);
    EXPECT_EQ(at(320, 70), 0xFFFFFFu);
    // The dark background applies to the frame and the arrow strip alike.
    combo.SetDarkBackground();
    EXPECT_EQ(at(45, 60), 0x272727u);
    EXPECT_EQ(at(320, 70), 0x272727u);

    combo.ShowWindow(false);
    EXPECT_FALSE(combo.m_frame.IsWindowVisible());
    for (const CArdStatic& s : combo.m_strips) EXPECT_FALSE(s.IsWindowVisible());
    combo.ShowWindow(true);
    for (const CArdStatic& s : combo.m_strips) EXPECT_TRUE(s.IsWindowVisible());

    combo.m_frame.MoveWindow(40, 120, 300, 60);
    at(0, 0);
    // With a 60-pixel frame the field moves to 120 + (60 - 20 + 4)/2 - 5 = 137 after the paint.
    EXPECT_TRUE(sameRect(combo.GetRect(), rectOf(50, 120 + (60 - 20 + 4) / 2 - 5, 280 - 24, 26)));
    combo.SetFrameRect(frame);

    // A plain combo box has no strips.
    CArdComboBox plain;
    // m_hasDecorations has to be cleared before AttachItem. The combo then creates no strips and
    // the field spans 300 - 20 with no arrow column.
    plain.m_hasDecorations = 0;
    CControl other;
    other.Create(&page, 1202, rectOf(40, 120, 300, 40), true);
    plain.AttachItem(1202, &page, ArdFontStyle(kArdPageFace, 1, 0, 0), 96);
    EXPECT_FALSE(plain.m_strips[0].IsCreated());
    EXPECT_EQ(plain.GetRect().width(), 300 - 20) << "no arrow column without the strips";
}

TEST_F(SetupPagesInput, ComboItemsDrawAndCompare) {
    CArdComboBox combo;
    combo.AttachItem(1201, &page, ArdFontStyle(kArdPageFace, 1, 0, 0), 96);
    // AddString returns the new item's index. Selecting a missing index, 5, leaves no selection
    // (-1).
    EXPECT_EQ(combo.AddString("English"), 0);
    EXPECT_EQ(combo.AddString("Deutsch"), 1);
    combo.SetCurSel(1);
    EXPECT_EQ(combo.GetCurSel(), 1);
    EXPECT_EQ(combo.GetLBText(1), "Deutsch");
    combo.SetCurSel(5);
    EXPECT_EQ(combo.GetCurSel(), -1);

    Canvas c(200, 60, 0);
    // The first row is drawn selected and the second unselected. Their right-hand pixels show the
    // two different backgrounds.
    combo.DrawItem(c.cr(), rectOf(0, 0, 200, 30), "Deutsch", true);
    combo.DrawItem(c.cr(), rectOf(0, 30, 200, 30), "English", false);
    EXPECT_EQ(c.at(195, 15), 0x1C1C1Cu);
    EXPECT_EQ(c.at(195, 45), 0xFFFFFFu);
    // The selected row must contain more than 10 pixels within 30 of 0x5A8600. The unselected row
    // must have none near 0x4D4D4D in its first 10 columns.
    int green = 0, grey = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 200; ++x) green += closeTo(c.at(x, y), 0x5A8600, 30) ? 1 : 0;
    for (int y = 30; y < 60; ++y)
        for (int x = 0; x < 10; ++x) grey += closeTo(c.at(x, y), 0x4D4D4D, 30) ? 1 : 0;
    EXPECT_GT(green, 10);
    EXPECT_EQ(grey, 0);  // text starts 10 pixels in

    struct Pair {
        const char* a;
        const char* b;
        int order;
    };
    // CompareItem gives -1, 0 or 1 by string order, and an empty string sorts first.
    for (Pair p : {Pair{"a", "b", -1}, Pair{"b", "a", 1}, Pair{"same", "same", 0}, Pair{"", "x", -1}})
        EXPECT_EQ(CArdComboBox::CompareItem(p.a, p.b), p.order) << p.a << " " << p.b;
}

TEST_F(SetupPagesInput, FrameRoundOrPerCorner) {
    struct Case {
        int cornerMode, bits;
        bool topLeftRound, bottomRightRound;
    };
    // Corner mode 0 rounds all four corners. Mode 1 rounds only the corners named in m_cornerBits,
    // so the corner pixels at 100,100 and 199,139 show the page background only when their corner
    // is rounded with radius 8.
    for (Case c : {Case{0, 0, true, true}, Case{1, kArdCornerTopLeft, true, false},
                   Case{1, kArdCornerBottomRight, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.cornerMode << " " << c.bits);
        CRoundRectStatic frame;
        frame.m_radius = 8;
        frame.m_cornerMode = c.cornerMode;
        frame.m_cornerBits = c.bits;
        frame.m_fillColour = 0x00FF00;
        frame.m_borderColour = 0x0000FF;
        frame.Create(&page, kArdFrameId, rectOf(100, 100, 100, 40), true);
        Canvas canvas(400, 200, kPageBack);
        page.PaintCanvas(canvas.cr());
        EXPECT_EQ(canvas.at(150, 120), 0x00FF00u);
        // The top edge's midpoint is the border colour, allowing for antialiasing.
        EXPECT_TRUE(closeTo(canvas.at(150, 100), 0x0000FF, 60));
        EXPECT_EQ(canvas.at(100, 100) == kPageBack, c.topLeftRound);
        EXPECT_EQ(canvas.at(199, 139) == kPageBack, c.bottomRightRound);
        // The frame is destroyed so that the next case paints only its own frame under the same
        // id.
        frame.DestroyWindow();
    }
}
