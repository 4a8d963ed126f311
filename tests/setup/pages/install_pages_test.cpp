// The installer's agreement, upgrade and font wait pages without a display:
// the privacy document by language, fixed and scaled layouts, the badge, the
// caption table, the silent upgrade, and the wait page closing on the font
// thread's message whatever it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "setup/common/SetupContext.h"
#include "setup/install/InstallPages.h"
#include "setup/skin/StringTable.h"
#include "../skin/SkinTestSupport.h"
#include "../InstallTestHost.h"

namespace {

// The font steps as the tests want them: each records its name and answers
// what `outcome` says; `hold` keeps the first step waiting.
struct StepRecorder {
    // Guards calls and fontsSeen, which the font thread writes while the test thread reads them.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<size_t> fontsSeen;
    std::atomic<bool> hold{false};
    // What each step returns; a step answering false is expected to end the chain at that step.
    bool release = true, extract = true, install = true;

    void record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(name);
    }
    // Returns a copy taken under the lock, so the test compares a stable list even if the thread
    // still writes.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    FontInstallSteps steps() {
        FontInstallSteps s;
        // Waits while hold is set, records its call, notes how many fonts it received and empties
        // that table, so the test can show the page's own table keeps its entries.
        s.release = [this](FontInstaller& f) {
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            record("release");
            std::lock_guard<std::mutex> lock(mutex);
            fontsSeen.push_back(f.fonts.size());
            f.fonts.clear();  // the thread's own copy
            return release;
        };
        s.extract = [this] {
            record("extract");
            return extract;
        };
        s.install = [this](const FontInstaller&) {
            record("install");
            return install;
        };
        return s;
    }
};

class SetupPagesInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed folder string lets expected paths be compared literally; no file is created
        // there.
        ctx.Folders.TempReleaseFolder = "/tmp/Ardenta_Quon_Desktop_TEMPabc123";
        // Starts at 0 so tests can see the upgrade page switch automatic updates on.
        ctx.Choices.AutoUpgradeChoice = 0;
        // Installs the recorder's steps before any page exists, so every wait page's font thread
        // uses them.
        host.fontSteps = recorder.steps();
    }
    void TearDown() override {
        // Releases a font thread still held in its release step when a test fails early.
        recorder.hold = false;
        skin::SetThreadUILanguage(kArdLangEnglish);
    }
    TestInstallHost host;
    SetupContext ctx{host};
    // The steps of every wait page's font thread: never the real ones, a
    // release without resources ends the process.
    StepRecorder recorder;
};

}  // namespace

TEST_F(SetupPagesInstall, AgreementOpensThePrivacyFileOfTheInstallersLanguage) {
    struct Case {
        unsigned lang;
        const char* file;
    };
    // Ids without a file of their own, such as 2074, 0x0407 and 0, fall back to
    // EnglishPrivacy.html under the release folder.
    const Case cases[] = {
        {1036, "FrenchPrivacy.html"},  {3079, "GermanPrivacy.html"},  {5121, "ArabPrivacy.html"},
        {1033, "EnglishPrivacy.html"}, {2074, "EnglishPrivacy.html"},  // offered by the install page, no file of its own
        {0x0407, "EnglishPrivacy.html"}, {0, "EnglishPrivacy.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        skin::SetThreadUILanguage(c.lang);
        CInstallAgreementDlg page(ctx);
        EXPECT_EQ(page.GetPrivacyPagePath(), std::string("/tmp/Ardenta_Quon_Desktop_TEMPabc123/") + c.file);
    }
    // The language as the page finds it when it opens, not when it was made.
    skin::SetThreadUILanguage(1033);
    CInstallAgreementDlg page(ctx);
    skin::SetThreadUILanguage(1036);
    EXPECT_EQ(page.GetPrivacyPagePath(), "/tmp/Ardenta_Quon_Desktop_TEMPabc123/FrenchPrivacy.html");
}

TEST_F(SetupPagesInstall, AgreementPageKeepsItsPixelLayoutOnAHighDpiScreenAndClosesWithOk) {
    // Both DPI values must give the same pixel rectangles, so the page does not scale its layout.
    for (int pageDpi : {96, 144}) {
        SCOPED_TRACE(pageDpi);
        CInstallAgreementDlg page(ctx);
        page.m_dpi = pageDpi;
        // Set before creation so the hidden check box starts selected, as checked below.
        page.m_bAgree = 1;
        page.CreateDetached();
        EXPECT_EQ(page.GetClientRect().width(), 690);
        EXPECT_EQ(page.GetClientRect().height(), 590);
        EXPECT_EQ(page.m_cornerRadius, 10);
        EXPECT_TRUE(at(page.m_closeIcon.GetRect(), 646, 16, 20, 20));
        EXPECT_TRUE(at(page.m_okButton.GetRect(), 577, 534, 89, 32));
        EXPECT_TRUE(at(page.m_agreeCheck.GetRect(), 24, 541, 500, 30));
        EXPECT_EQ(page.m_okButton.m_fontHeight, 20);
        EXPECT_EQ(page.m_okButton.GetWindowText(), "OK");
        EXPECT_EQ(page.m_okButton.m_radius, 3);
        // No display, so no view: the placeholder holds the view's place.
        ASSERT_NE(page.GetDlgItem(kArdPlaceholderId), nullptr);
        EXPECT_TRUE(at(page.GetDlgItem(kArdPlaceholderId)->GetRect(), 24, 46, 642, 478));
        EXPECT_TRUE(page.m_closeIcon.IsWindowVisible());
        EXPECT_FALSE(page.m_agreeCheck.IsWindowVisible());
        EXPECT_EQ(page.m_agreeCheck.m_selected, 1);
        EXPECT_EQ(page.Window().style() & kWsCaption, 0u);
        // Centred on the (in-memory) 1920 x 1080 screen.
        EXPECT_TRUE(at(page.GetWindowRect(), (1920 - 690) / 2, (1080 - 590) / 2, 690, 590));
    }

    struct Answer {
        int command;
        bool ends;
    };
    // OK and the close command end the page with IDOK; the check box command toggles the agreement
    // without ending it.
    for (Answer a : {Answer{IDC_AGREEMENT_OK, true}, Answer{IDC_AGREEMENT_CLOSE, true}, Answer{IDC_AGREEMENT_CHECK, false}}) {
        SCOPED_TRACE(a.command);
        CInstallAgreementDlg page(ctx);
        page.CreateDetached();
        page.SendCommand(a.command);
        EXPECT_EQ(page.IsEnded(), a.ends);
        if (a.ends) {
            EXPECT_EQ(page.GetResult(), IDOK);
        } else {
            // The hidden box toggles the agreement, as a click would.
            EXPECT_EQ(page.m_bAgree, 1);
            EXPECT_EQ(page.m_agreeCheck.m_selected, 1);
            page.SendCommand(a.command);
            EXPECT_EQ(page.m_bAgree, 0);
            EXPECT_EQ(page.m_agreeCheck.m_selected, 0);
        }
    }
}

TEST_F(SetupPagesInstall, UpgradePageBadgeWidthFollowsTheVersionText) {
    struct Case {
        const char* version;
        const char* text;
        int x, width;
    };
    // The badge is centred in the 579 px page with the left edge rounded down: (579 − 126) / 2 =
    // 226.5 gives 226, and (579 − 144) / 2 = 217.5 gives 217.
    const Case cases[] = {
        {"1.0.23", "Quon 1.0.23", 226, 126},        // 11 characters
        {"10.20.300", "Quon 10.20.300", 217, 144},  // 14 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        CUpgradeDlg page(ctx);
        page.m_version = c.version;
        page.CreateDetached();
        EXPECT_EQ(page.m_badgeButton.GetWindowText(), c.text);
        EXPECT_TRUE(at(page.m_badgeButton.GetRect(), c.x, 166, c.width, 25));
    }

    CUpgradeDlg page(ctx);
    page.m_version = "1.0.23";
    page.CreateDetached();
    EXPECT_EQ(page.GetClientRect().width(), 579);
    EXPECT_EQ(page.GetClientRect().height(), 350);
    EXPECT_TRUE(at(page.m_logoStatic.GetRect(), 260, 60, 60, 60));
    EXPECT_TRUE(page.m_logoStatic.m_image) << "the logo picture";
    EXPECT_TRUE(at(page.m_upgradeButton.GetRect(), 200, 274, 178, 32));
    EXPECT_EQ(page.m_upgradeButton.m_radius, 3);
    // The button's canvas colour matches the page colour the pixel tests sample as 0x1C1C1C.
    EXPECT_EQ(page.m_upgradeButton.m_canvasColour, 0x1C1C1Cu);
    // The automatic-update box: hidden, checked, centred under the button.
    const skin::Rect box = page.m_autoUpdateBox.GetRect();
    EXPECT_FALSE(page.m_autoUpdateBox.IsWindowVisible());
    EXPECT_EQ(page.m_autoUpdateBox.m_selected, 1);
    // Box width is its text width plus 20, and its left edge is (579 − width) / 2, centring it
    // under the button.
    EXPECT_EQ(box.width(), page.m_autoUpdateBox.GetTextWidth() + 20);
    EXPECT_EQ(box.left, (579 - box.width()) / 2);
    EXPECT_EQ(box.top, 314);
    // Creation switched automatic updates on even though SetUp set the choice to 0.
    EXPECT_EQ(ctx.Choices.AutoUpgradeChoice, 1);
    EXPECT_FALSE(page.IsEnded());

    // Update Now answers IDOK, the caption close button IDCANCEL.
    page.SendCommand(IDC_UPGRADE_NOW);
    EXPECT_EQ(page.GetResult(), IDOK);
    CUpgradeDlg closed(ctx);
    closed.CreateDetached();
    // Uses the close button's own control id rather than a fixed command.
    closed.SendCommand(closed.m_closeButton.GetDlgCtrlID());
    EXPECT_TRUE(closed.IsEnded());
    EXPECT_EQ(closed.GetResult(), IDCANCEL);
}

TEST_F(SetupPagesInstall, UpgradeButtonCaptionByTheInstallersLanguage) {
    struct Case {
        unsigned lang;
        const char* caption;
    };
    // Ids without a row fall back to the English caption, as 0x0407 and 0 do; 1046 and 2070 share
    // one caption.
    const Case cases[] = {
        {0x0407, "Update Now"},  // German by this id has no row
        {1033, "Update Now"},
        {0, "Update Now"},
        {1036, "Mettre à jour maintenant"},
        {1046, "Atualizar agora"},
        {2070, "Atualizar agora"},
        {3082, "Actualizar ahora"},
        {3079, "Jetzt aktualisieren"},
        {5121, "تحديث الآن"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        skin::SetThreadUILanguage(c.lang);
        CUpgradeDlg page(ctx);
        page.m_version = "1.0.23";
        page.CreateDetached();
        EXPECT_EQ(page.m_upgradeButton.GetWindowText(), c.caption);
    }
}

TEST_F(SetupPagesInstall, SilentUpgradeAnswersOkAtOnceWithAutomaticUpdatesOn) {
    ctx.Choices.IsSilent = true;
    CUpgradeDlg page(ctx);
    page.m_version = "1.0.23";
    // With IsSilent set, DoModal returns IDOK without waiting for the user and leaves automatic
    // updates on.
    EXPECT_EQ(page.DoModal(), IDOK);
    EXPECT_EQ(ctx.Choices.AutoUpgradeChoice, 1);

    // The box's handler: switching off asks first (a silent run answers OK);
    // switching on asks nothing.
    CUpgradeDlg box(ctx);
    box.m_version = "1.0.23";
    box.CreateDetached();
    // IsSilent is still true, so the question asked on switching off answers OK and the choice
    // drops to 0; clearing IsSilent afterwards is harmless because switching on asks nothing.
    box.SendCommand(IDC_AUTO_UPDATE);
    EXPECT_EQ(box.m_autoUpdateBox.m_selected, 0);
    EXPECT_EQ(ctx.Choices.AutoUpgradeChoice, 0);
    ctx.Choices.IsSilent = false;
    box.SendCommand(IDC_AUTO_UPDATE);
    EXPECT_EQ(box.m_autoUpdateBox.m_selected, 1);
    EXPECT_EQ(ctx.Choices.AutoUpgradeChoice, 1);
}

TEST_F(SetupPagesInstall, WaitPageStaysUnscaledWhileItsContentScales) {
    struct Case {
        int dpi;
        int textY, textW, textH;
        int spinX, spinY, spinSize;
    };
    // The page stays 297 x 116 while its content scales by 144 / 96 = 1.5, truncated: 78 → 117,
    // 297 → 445, 38 → 57, 133 → 199, 24 → 36, 30 → 45.
    for (Case c : {Case{96, 78, 297, 38, 133, 24, 30}, Case{144, 117, 445, 57, 199, 36, 45}}) {
        SCOPED_TRACE(c.dpi);
        CWaitDlg page(host, ctx);
        page.m_dpi = c.dpi;
        page.CreateDetached();
        EXPECT_EQ(page.GetClientRect().width(), 297);
        EXPECT_EQ(page.GetClientRect().height(), 116);
        EXPECT_EQ(page.m_cornerRadius, 16);
        EXPECT_TRUE(at(page.m_textStatic.GetRect(), 0, c.textY, c.textW, c.textH));
        EXPECT_TRUE(at(page.m_waitSpinner.GetRect(), c.spinX, c.spinY, c.spinSize, c.spinSize));
        EXPECT_TRUE(page.m_waitSpinner.HasPicture());
        EXPECT_TRUE(page.m_waitSpinner.IsAnimating());
        // The recorder's steps let the font thread finish, so the page ends; waiting here keeps
        // each page alive until its thread has reported.
        ASSERT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    }
}

TEST_F(SetupPagesInstall, WaitPageTextByResourceLanguage) {
    struct Case {
        unsigned lang;
        const char* text;
    };
    // The lookup tries the full id before its primary language: 0x0416 and 0x0816 get different
    // texts, 0x0407 is found by its primary language, and 0x041D falls back to English.
    const Case cases[] = {
        {0x0409, "Preparing for installation... Please wait."},
        {0x0407, "Vorbereiten zur Installation ... Bitte warten."},  // by its primary language
        {0x0C07, "Vorbereiten zur Installation ... Bitte warten."},
        {0x0416, "Preparando para instalação ... Por favor, aguarde."},  // a full id before its primary
        {0x0816, "Preparando-se para a instalação... Aguarde."},
        {0x0412, "설치 준비 중 ... 잠시만 기다려주십시오."},
        {0x0C04, "準備安裝...請稍候。"},
        {0x041D, "Preparing for installation... Please wait."},  // no text of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        skin::SetThreadUILanguage(c.lang);
        CWaitDlg page(host, ctx);
        page.CreateDetached();
        EXPECT_EQ(page.m_textStatic.m_text, c.text);
        ASSERT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    }
}

TEST_F(SetupPagesInstall, WaitPageClosesOnTheFontThreadsMessageWhateverItSays) {
    struct Case {
        bool release, extract, install;
        int result;
        std::vector<std::string> calls;
    };
    // The first step that answers false stops the chain; the result is 1 only when all three
    // succeed, yet the page ends with IDOK in every case.
    const Case cases[] = {
        {true, true, true, 1, {"release", "extract", "install"}},
        {true, true, false, 0, {"release", "extract", "install"}},
        {true, false, true, 0, {"release", "extract"}},
        {false, true, true, 0, {"release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.release << c.extract << c.install);
        recorder.calls.clear();
        recorder.fontsSeen.clear();
        recorder.release = c.release;
        recorder.extract = c.extract;
        recorder.install = c.install;
        // Held before creation so the font thread is still in its release step when OnClose is
        // tried.
        recorder.hold = true;
        CWaitDlg page(host, ctx);
        // A table of 7 fonts, copied by the font thread before its release step sees it.
        page.m_fontInstaller.fonts = ManropeFontTable();
        page.CreateDetached();
        // Waiting: nothing the user does closes the page.
        page.OnClose();
        EXPECT_FALSE(page.IsEnded());
        recorder.hold = false;
        ASSERT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
        EXPECT_EQ(page.GetResult(), IDOK);
        EXPECT_EQ(page.m_fontsResult, c.result);
        EXPECT_EQ(recorder.taken(), c.calls);
        // The thread worked on its own copy of the font table.
        EXPECT_EQ(recorder.fontsSeen, std::vector<size_t>{7});
        EXPECT_EQ(page.m_fontInstaller.fonts.size(), 7u);
    }
}
