// The installer's agreement, upgrade and font wait pages on a private X
// server: the agreement page with a released privacy file and with a missing
// one, the upgrade page answered with a click, the wait page while the fonts
// are being installed. Screenshots go to build/test-artefacts/.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <string>

// Before the gui support, which brings Xlib's macros (Status).
#include "../payload/PayloadFixture.h"
#include "setup/common/SetupContext.h"
#include "setup/install/InstallPages.h"
#include "setup/install/SetupResources.h"

#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../InstallTestHost.h"

namespace {

using namespace skin_gui;

// Reads one string property of a web view through the given getter, such as
// webkit_web_view_get_title or webkit_web_view_get_uri. A null view or a null answer becomes an
// empty string, so comparisons and the messages streamed after a failed EXPECT never receive a
// null pointer.
std::string viewText(GtkWidget* view, const char* (*get)(WebKitWebView*)) {
    const char* t = view ? get(WEBKIT_WEB_VIEW(view)) : nullptr;
    return t ? t : "";
}

// Each test gets a temporary release folder, a test host, a setup context built on that host, and
// font steps whose release step blocks while holdFonts is set, so the wait page test can hold the
// font thread at its first step.
class SetupPagesInstallGui : public GuiFixture<> {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        // Leaves the rest unset when the base fixture skipped the test or already failed fatally.
        if (IsSkipped() || HasFatalFailure()) return;
        // Resolving links in the temporary path lets the file URI the web view reports be compared
        // as plain text with release joined to a file name.
        release = std::filesystem::canonical(dir.path());
        ctx.Folders.TempReleaseFolder = release.string();
        // Runs on the font thread and polls holdFonts every millisecond; the flag is atomic
        // because the test thread clears it.
        fontSteps.release = [this](FontInstaller&) {
            while (holdFonts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        };
        // Extract and install succeed at once, so after release is let go the thread reports
        // success and the wait page test can expect m_fontsResult to be 1.
        fontSteps.extract = [] { return true; };
        fontSteps.install = [](const FontInstaller&) { return true; };
    }
    void TearDown() override {
        // Clears the hold so a test that failed while holding does not leave the font thread
        // polling, and puts the language back because it outlives the test.
        holdFonts = false;
        skin::SetThreadUILanguage(kArdLangEnglish);
    }

    TempDir dir;
    std::filesystem::path release;
    std::atomic<bool> holdFonts{false};
    TestInstallHost host;
    // Declared after host because members are built in declaration order and ctx is constructed
    // from host.
    SetupContext ctx{host};
    FontInstallSteps fontSteps;
};

}  // namespace

TEST_F(SetupPagesInstallGui, AgreementPageShowsTheReleasedPrivacyFileAndOkCloses) {
    // The privacy page released as the run flow does, in French.
    auto module = std::make_shared<payload_test::MemoryResources>();
    // The document carries a title and a body background that the test checks later: the title
    // once loading ends, and the colour 0x20,0x40,0x80 near the bottom of the view.
    module->items["HTML/135/1036"] =
        "<html><head><title>Confidentialite</title></head>"
        "<body style=\"background:#204080;color:white\"><p>Politique de confidentialit&eacute;</p></body></html>";
    ReleaseResourceList list(module, 1036);
    // The release writes the resource to the file PrivacyFileName(1036) names under the release
    // folder; the URI check below expects that name to be FrenchPrivacy.html.
    ASSERT_TRUE(list.AddEntry(kPrivacyPageId, ResourceType::Html, (release / PrivacyFileName(1036)).string()));
    ASSERT_TRUE(list.ReleaseAll());
    // Set after the release and before Create, since the page picks its file by the language
    // current when it opens.
    skin::SetThreadUILanguage(1036);

    CInstallAgreementDlg page(ctx);
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
    GtkWidget* view = page.m_htmlView.GetWebView();
    ASSERT_NE(view, nullptr);
    // The web view answers the placeholder's control id, so code that looks the placeholder up
    // finds the view.
    EXPECT_EQ(page.GetDlgItem(kArdPlaceholderId), &page.m_htmlView);
    // Loading is asynchronous, so this waits up to 30 seconds for loading to end with the
    // document's title shown; on timeout the streamed title shows what arrived instead.
    EXPECT_TRUE(pumpUntil([&] {
        return !page.m_htmlView.IsLoading() && viewText(view, webkit_web_view_get_title) == "Confidentialite";
    }, std::chrono::seconds(30))) << viewText(view, webkit_web_view_get_title);
    EXPECT_EQ(viewText(view, webkit_web_view_get_uri), "file://" + (release / "FrenchPrivacy.html").string());
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(page.GetGtkWindow())), "Quon");

    const Origin o = origin(page);
    const skin::Rect ok = page.m_okButton.GetRect(), html = page.m_htmlView.GetRect();
    // The page's origin plus a control rectangle gives screen coordinates; this samples 4 px
    // inside the OK button's left edge at half its height.
    EXPECT_TRUE(shows(o.x + ok.left + 4, o.y + ok.top + ok.height() / 2, 0x5A8600));
    // Sampling 10 px above the view's bottom edge must find the document's own background, proving
    // the released page was drawn and not an empty view.
    EXPECT_TRUE(shows(o.x + html.left + html.width() / 2, o.y + html.bottom - 10, skin::Rgb(0x20, 0x40, 0x80)));
    EXPECT_FALSE(x->screenshot("install_agreement_page").empty()) << "no screenshot";

    // The click must report 0, and the page ends later on the main loop, hence the pump before
    // checking the result.
    EXPECT_EQ(click(page, page.m_okButton), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
}

TEST_F(SetupPagesInstallGui, AgreementPageWithoutTheWebViewLibraryShowsTheDocumentsText) {
    // A machine where WebKitGTK is not installed yet.
    const std::string missing = "libquon-no-such-webkit.so.0";
    // Confirms the fallback condition holds for this name before the page is given it.
    EXPECT_FALSE(skin::HtmlViewAvailable(missing));
    auto module = std::make_shared<payload_test::MemoryResources>();
    module->items["HTML/135"] =
        "<html><head><title>Privacy policy</title><style>p{}</style></head>"
        "<body><h1>Privacy policy</h1><p>We keep nothing &amp; share nothing.</p></body></html>";
    ReleaseResourceList list(module, 1033);
    ASSERT_TRUE(list.AddEntry(kPrivacyPageId, ResourceType::Html, (release / PrivacyFileName(1033)).string()));
    ASSERT_TRUE(list.ReleaseAll());
    skin::SetThreadUILanguage(1033);

    CInstallAgreementDlg page(ctx);
    // Set before Create so the view decides on the text-only form when it is made.
    page.m_htmlView.SetWebKitLibrary(missing);
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
    EXPECT_TRUE(page.m_htmlView.IsTextOnly());
    EXPECT_EQ(page.m_htmlView.GetWebView(), nullptr);
    EXPECT_FALSE(page.m_htmlView.IsLoading());
    GtkWidget* text = page.m_htmlView.GetTextView();
    ASSERT_NE(text, nullptr);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(buffer, &from, &to);
    // Passing FALSE leaves hidden characters out; the returned string is newly allocated and is
    // freed with g_free after the comparison.
    gchar* shown = gtk_text_buffer_get_text(buffer, &from, &to, FALSE);
    // The title once: the body's heading, not the window's title again.
    EXPECT_STREQ(shown, "Privacy policy\n\nWe keep nothing & share nothing.");
    g_free(shown);
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(text)));
    // The page as drawn, its text box filling the view's place above the button.
    const Origin o = origin(page);
    const skin::Rect ok = page.m_okButton.GetRect(), html = page.m_htmlView.GetRect();
    EXPECT_TRUE(shows(o.x + ok.left + 4, o.y + ok.top + ok.height() / 2, 0x5A8600));
    // Outside the view, 10 px to its left, the page colour must show; inside near its bottom the
    // text box's colour, showing the text box covers the view's whole rectangle.
    EXPECT_TRUE(shows(o.x + html.left - 10, o.y + html.top + html.height() / 2, 0x1C1C1C));
    EXPECT_TRUE(shows(o.x + html.left + html.width() / 2, o.y + html.bottom - 10, 0xFFFFFF));
    EXPECT_FALSE(x->screenshot("install_agreement_text_only").empty()) << "no screenshot";

    EXPECT_EQ(click(page, page.m_okButton), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
}

TEST_F(SetupPagesInstallGui, AgreementPageWithAMissingPrivacyFileShowsTheViewsErrorAndCloses) {
    // Japanese was chosen after the release: its file was never written.
    skin::SetThreadUILanguage(1041);
    CInstallAgreementDlg page(ctx);
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
    GtkWidget* view = page.m_htmlView.GetWebView();
    ASSERT_NE(view, nullptr);
    // Atomic because the handler sets it from a main loop callback while the predicate reads it.
    std::atomic<bool> failed{false};
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK;
    // returning FALSE lets WebKit's default handler run and show its error page.
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer flag) -> gboolean {
                         *static_cast<std::atomic<bool>*>(flag) = true;
                         return FALSE;
                     }),
                     &failed);
    EXPECT_TRUE(pumpUntil([&] { return failed.load() && !page.m_htmlView.IsLoading(); }, std::chrono::seconds(30)));
    // The failed URI still names JapanPrivacy.html, so the page chose its file by language 1041
    // even though that file is missing.
    EXPECT_NE(viewText(view, webkit_web_view_get_uri).find("JapanPrivacy.html"), std::string::npos);
    // The view's own error page replaces the dark page colour under it.
    const Origin o = origin(page);
    const skin::Rect html = page.m_htmlView.GetRect();
    const int cx = o.x + html.left + html.width() / 2, cy = o.y + html.top + html.height() / 2;
    // The error page may be drawn after load-failed fires, so this waits up to 10 seconds for the
    // centre pixel to leave the page colour by more than the tolerance of 24; the value found is
    // streamed in hex.
    EXPECT_TRUE(pumpUntil([&] { return !closeTo(screenAt(cx, cy), 0x1C1C1C, 24); }, std::chrono::seconds(10)))
        << std::hex << screenAt(cx, cy);
    EXPECT_FALSE(x->screenshot("install_agreement_missing_file").empty()) << "no screenshot";

    // The close icon ends the page with IDOK as the OK button does; the agreement page gives no
    // other answer.
    EXPECT_EQ(click(page, page.m_closeIcon), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
}

TEST_F(SetupPagesInstallGui, UpgradePageShowsTheBadgeAndUpdateNowAnswersOk) {
    skin::SetThreadUILanguage(3079);
    // Starting at 0 lets the later check show that Create itself switches automatic updates on.
    ctx.Choices.AutoUpgradeChoice = 0;
    CUpgradeDlg page(ctx);
    // Set before Create because the badge text is built from the version.
    page.m_version = "1.0.23";
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
    const Origin o = origin(page);
    const skin::Rect button = page.m_upgradeButton.GetRect(), badge = page.m_badgeButton.GetRect();
    EXPECT_TRUE(shows(o.x + button.left + 4, o.y + button.top + button.height() / 2, 0x5A8600));
    EXPECT_TRUE(shows(o.x + badge.left + 4, o.y + badge.top + badge.height() / 2, 0x303E15));
    // Language 3079 selects this caption in the caption table.
    EXPECT_EQ(page.m_upgradeButton.GetWindowText(), "Jetzt aktualisieren");
    EXPECT_EQ(ctx.Choices.AutoUpgradeChoice, 1);
    EXPECT_FALSE(x->screenshot("install_upgrade_page").empty()) << "no screenshot";

    EXPECT_EQ(click(page, page.m_upgradeButton), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
}

TEST_F(SetupPagesInstallGui, WaitPageSpinsUntilTheFontsAreInstalledThenCloses) {
    // Set, together with host.fontSteps, before Create so the font thread stays in its release
    // step while the page is checked.
    holdFonts = true;
    CWaitDlg page(host, ctx);
    host.fontSteps = fontSteps;
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
    EXPECT_EQ(page.GetWindowRect().width(), 297);
    EXPECT_EQ(page.GetWindowRect().height(), 116);
    const Origin o = origin(page);
    const skin::Rect text = page.m_textStatic.GetRect();
    EXPECT_TRUE(shows(o.x + 4, o.y + text.top + 2, 0xFFFFFF));  // the text line's white back
    EXPECT_TRUE(shows(o.x + 20, o.y + 10, 0x1C1C1C));             // the page above it
    // The text line's bottom equals the 116 px client height, so it sits along the page's lower
    // edge.
    EXPECT_EQ(text.bottom, 116);
    EXPECT_TRUE(page.m_waitSpinner.IsAnimating());
    EXPECT_FALSE(x->screenshot("install_wait_page").empty()) << "no screenshot";

    // The user cannot close it: Escape and the window's close request do nothing.
    ASSERT_EQ(xdotool({"windowfocus", "--sync", xid(page), "key", "Escape"}), 0);
    page.OnClose();
    // The predicate never holds, so this only pumps events for 200 ms to give Escape and OnClose
    // time to act; the returned false is ignored.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));  // proving nothing happens
    EXPECT_FALSE(page.IsEnded());

    // Releasing the font thread lets extract and install succeed, so the page ends with IDOK and a
    // font result of 1.
    holdFonts = false;
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    EXPECT_EQ(page.m_fontsResult, 1);
    page.DestroyWindow();
}
