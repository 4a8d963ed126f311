// The skinned controls on a private X server: a gallery page with every control
// in every state and an HTML view showing a local file. xdotool moves and
// presses the pointer; colours are read back from the screen, and the gallery
// is saved to build/test-artefacts/skin_controls_gallery.png.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>
#include <vector>

#include "SkinGuiSupport.h"
#include "SkinTestSupport.h"
#include "setup/skin/ArdButton.h"
#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/ArdHtmlView.h"
#include "setup/skin/ArdProgress.h"
#include "setup/skin/ArdStatic.h"
#include "test_support/TempDir.h"

namespace {

using namespace skin_gui;

// The page's own colour, also given to the buttons as their canvas colour and to the progress bars
// as their backdrop, so the pixel just past a full bar reads it.
constexpr COLORREF kPageBack = 0x1C1C1C;
// One back colour per button state, all distinct, so a single screen pixel tells which state a
// button is drawn in; the icon buttons share these apart from their normal colour.
constexpr COLORREF kBackDisabled = 0x363636, kBackNormal = 0x5A8600, kBackPressed = 0x2D4300, kBackHover = 0x7CB800;
constexpr COLORREF kHtmlBack = 0x804020;  // #204080 in the page's file

// Buttons take kButton + i, so kCommandLive (3001 + 3 = 3004) is the id of buttons[3], the live
// button; icons run 3101 to 3105, statics 3201 to 3205 plus the picture at 3211, progress bars
// 3301 to 3303.
enum Ids { kButton = 3001, kIconButton = 3101, kStatic = 3201, kProgress = 3301, kCommandLive = 3004 };

// The outline is drawn only in the hover and pressed states, and the canvas colour matches the
// page, so the corners outside the round fill blend into it.
ArdButtonStyle buttonStyle() {
    ArdButtonStyle s;
    s.backDisabled = kBackDisabled;
    s.backNormal = kBackNormal;
    s.backPressed = kBackPressed;
    s.backHover = kBackHover;
    s.borderColour = 0xEBEBEA;
    s.canvasColour = kPageBack;
    s.fontSize = 18;
    s.fontFace = "Microsoft YaHei";
    s.radius = 4;
    s.borderStates = kArdBorderHover | kArdBorderPressed;
    return s;
}

// The normal back differs from kBackNormal, so an icon button is never mistaken for a plain button
// on screen; the text starts at x 40, past the 24 px icon placed at 8.
ArdIconButtonStyle iconStyle() {
    ArdIconButtonStyle s;
    s.backDisabled = kBackDisabled;
    s.backNormal = 0x4D4D4D;
    s.backPressed = kBackPressed;
    s.backHover = kBackHover;
    s.iconX = 8, s.iconY = 8, s.iconWidth = 24, s.iconHeight = 24;
    s.textX = 40, s.textY = 11;
    s.fontSize = 18;
    s.fontFace = "Microsoft YaHei";
    s.radius = 4;
    s.imageDisabled = s.imageNormal = s.imagePressed = s.imageHover = 149;
    s.iconDisabled = s.iconNormal = s.iconPressed = s.iconHover = 172;
    return s;
}

// Row of buttons: disabled, normal, pressed (selected look), live (hover and
// press come from the pointer), selected with its bar, pictures.
// Row of icon buttons: disabled, normal, live, hover (set on the field, as the
// one pointer is busy elsewhere), selected (second picture set).
class GalleryPage : public CArdFrameDialog {
public:
    explicit GalleryPage(std::string htmlUri) : CArdFrameDialog(3000), uri(std::move(htmlUri)) {}

    // The base initialisation runs first; each control then attaches by id to this page at the
    // page's dpi.
    int OnInitDialog() override {
        CArdFrameDialog::OnInitDialog();
        SetPageSize(760, 580);
        SetCornerRadius(10);
        CreateCaptionButtons(0, 0, skin::ImageSet{100, 100, 100, 100});

        const char* names[] = {"Disabled", "Normal", "Pressed", "Live", "Selected", "Picture"};
        // Buttons sit every 120 px, at x 20, 140, …, 620, each 110 wide, so the last ends at 730
        // inside the 760 px page.
        for (int i = 0; i < 6; ++i) {
            ArdButtonStyle s = buttonStyle();
            if (i == 5) s.imageDisabled = s.imageNormal = s.imagePressed = s.imageHover = 149;
            buttons[i].AttachItem(kButton + i, this, s, m_dpi);
            buttons[i].SetText(names[i]);
            // A button draws nothing until it is given bounds (see
            // ButtonDrawsOnlyOnceGivenBoundsAndIsCutRound), so every button needs this call.
            buttons[i].SetBounds(20 + i * 120, 60, 110, 36);
        }
        buttons[0].EnableWindow(false);
        // A selected button is drawn in its pressed look, which the test reads back as
        // kBackPressed.
        buttons[2].m_selected = 1;
        buttons[4].m_selected = 1;
        buttons[4].m_showSelectionBar = 1;
        buttons[3].SetToolTip("Goes on");
        // Counts clicks on the live button; the test checks that it stays 0 after a release
        // outside and reaches 1 after a real click.
        OnCommandId(kCommandLive, [this] { ++liveCommands; });

        const char* iconNames[] = {"Disabled", "Normal", "Live", "Hover", "Selected"};
        // Icon buttons sit every 145 px, at x 20, 165, 310, 455 and 600, each 135 wide, so the
        // last ends at 735.
        for (int i = 0; i < 5; ++i) {
            icons[i].AttachItem(kIconButton + i, this, iconStyle(), m_dpi);
            icons[i].SetText(iconNames[i]);
            icons[i].SetBounds(20 + i * 145, 120, 135, 40);
        }
        icons[0].EnableWindow(false);
        icons[3].m_hover = 1;
        icons[4].m_selected = 1;
        icons[4].m_iconNaturalSize = 1;
        icons[4].m_iconWidth = icons[4].m_iconHeight = 24;

        struct StaticCase {
            int flags;
            const char* text;
            skin::Rect rc;
        };
        // Each rectangle is left, top, right, bottom, so {20, 180, 250, 204} is 230 × 24; the
        // flags go to the static unchanged.
        const StaticCase statics[] = {
            {0x100, "Plain static on one line", {20, 180, 250, 204}},
            {0x121, "Bold, centred", {260, 180, 490, 204}},
            {0x186, "Italic, underlined, right", {500, 180, 740, 204}},
            {0x20C, "Word wrap: this text is long enough to go onto a second line, struck out", {20, 210, 350, 260}},
            {0x100, "An ellipsis ends a line that is far too long for its place", {360, 210, 600, 234}},
        };
        // The placeholder must exist before AttachItem, because the static takes its place and
        // text from the item of the same id.
        for (size_t i = 0; i < std::size(statics); ++i) {
            placeholders[i].Create(this, kStatic + static_cast<int>(i), statics[i].rc, true);
            placeholders[i].SetWindowText(statics[i].text);
            ArdStaticStyle s;
            s.textColour = 0xFFFFFF;
            s.backColour = 0x262626;
            s.fontSize = 18;
            s.fontFace = "Microsoft YaHei";
            s.flags = statics[i].flags;
            texts[i].AttachItem(kStatic + static_cast<int>(i), this, s, m_dpi);
        }
        ArdStaticStyle ps;
        ps.backColour = kPageBack;
        // Only the second id is set, which StaticShowsTheSecondPictureOrElseText shows is the one
        // that selects picture mode.
        ps.imageIds = {0, 11104, 0, 0};
        picture.AttachItem(kStatic + 10, this, ps, m_dpi);
        // The picture has no placeholder, so it gets its place here.
        picture.MoveWindow(640, 200, 60, 60);

        // With the default range these give an empty bar, a part-filled bar and a full bar; the
        // test reads the first and the last.
        const int positions[] = {0, 40, 100};
        for (int i = 0; i < 3; ++i) {
            progress[i].AttachItem(kProgress + i, this, kBackNormal, 0x363636, kPageBack, 0xEBEBEA, i == 1);
            // The bars sit at x 20, 260 and 500, each 220 × 8, so the full bar ends at 720.
            progress[i].MoveWindow(20 + i * 240, 280, 220, 8);
            progress[i].SetPos(positions[i]);
        }

        // CreateFromPlaceholder finds its place through this id and fails without it; from then on
        // GetDlgItem for the id answers the view.
        htmlPlaceholder.Create(this, kArdPlaceholderId, skin::Rect{20, 310, 740, 560}, true);
        htmlCreated = html.CreateFromPlaceholder(this);
        if (htmlCreated) html.Navigate(uri);
        return 1;
    }

    std::string uri;
    CArdButton buttons[6];
    CArdIconButton icons[5];
    CControl placeholders[5];
    CArdStatic texts[5];
    CArdStatic picture;
    CArdProgressCtrl progress[3];
    CControl htmlPlaceholder;
    CArdHtmlView html;
    // Read by the test; it fails at once if no web view could be made.
    bool htmlCreated = false;
    int liveCommands = 0;
};

// The screen's pixel at (x, y).
// A spot of control `c` away from its text (its page is at the screen's origin).
struct Spot {
    int x, y;
};
// Four pixels in from the left edge at mid height, clear of the centred text; for example
// buttons[0] at (20, 60, 110 × 36) gives (24, 78).
Spot fillSpot(const CControl& c) { return {c.GetRect().left + 4, c.GetRect().top + c.GetRect().height() / 2}; }
// For example the live button at (380, 60, 110 × 36) gives (435, 78).
Spot centre(const CControl& c) {
    return {c.GetRect().left + c.GetRect().width() / 2, c.GetRect().top + c.GetRect().height() / 2};
}

// A depth-first search for a label with exactly this text; it stops at the first match and frees
// only the list of children, not the widgets.
bool holdsLabel(GtkWidget* w, const std::string& text) {
    if (GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w))) return true;
    bool found = false;
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c && !found; c = c->next) found = holdsLabel(GTK_WIDGET(c->data), text);
        g_list_free(children);
    }
    return found;
}

// Whether a tooltip window showing `text` is on screen.
bool tooltipShown(const std::string& text) {
    // The toplevel list is searched for a mapped popup window that holds a label with the text.
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* w = windows; w && !shown; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        shown = gtk_widget_get_mapped(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_POPUP &&
                holdsLabel(widget, text);
    }
    g_list_free(windows);
    return shown;
}

class SkinControlsGui : public GuiFixture<> {
protected:
    // Screen coordinates are used as page coordinates, which holds because the test waits until
    // the page sits at x 0.
    bool showsColour(Spot s, COLORREF colour) {
        return pumpUntil([&] { return closeTo(screenAt(s.x, s.y), colour, 6); }, std::chrono::seconds(5));
    }
    // --sync makes xdotool wait until the pointer has arrived, so the check that follows sees the
    // new position.
    int move(Spot s) { return xdotool({"mousemove", "--sync", std::to_string(s.x), std::to_string(s.y)}); }

    // Holds the HTML file for the length of the test.
    TempDir dir;
};

}  // namespace

TEST_F(SkinControlsGui, GalleryShowsEveryStateFromThePointerAndALocalHtmlFile) {
    // The document tries script dialogs; none may show or hold the script up.
    const auto file = dir.path() / "agreement.html";
    // The title becomes "after" only once the script runs past alert and confirm, so waiting for
    // that title shows that neither dialog held it up.
    std::ofstream(file) << "<html><head><title>before</title></head>"
                           "<body style=\"background:#204080;color:white;font-size:20px\">"
                           "<p>Local agreement text shown by the HTML view.</p>"
                           "<script>alert('no'); confirm('no?'); document.title = 'after';</script>"
                           "</body></html>";
    GalleryPage page("file://" + file.string());
    ASSERT_TRUE(page.Create());
    // The pixel spots below assume the page at the screen's left edge, so the checks wait until
    // the window is viewable and its origin x is 0.
    ASSERT_TRUE(pumpUntil([&] {
        GdkWindow* w = gtk_widget_get_window(page.GetGtkWindow());
        return w && gdk_window_is_viewable(w) && origin(page).x == 0;
    }));
    ASSERT_TRUE(page.htmlCreated);
    ASSERT_NE(page.html.GetWebView(), nullptr);
    EXPECT_EQ(page.GetDlgItem(kArdPlaceholderId), &page.html);
    auto title = [&] {
        const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(page.html.GetWebView()));
        return std::string(t ? t : "");
    };
    // Waits for the page to finish loading and for the script to set its title.
    EXPECT_TRUE(pumpUntil([&] { return !page.html.IsLoading() && title() == "after"; }, std::chrono::seconds(30)))
        << "title \"" << title() << "\"";
    // The view's rectangle is (20, 310) to (740, 560), so its centre (380, 435) should show the
    // page's background colour.
    EXPECT_TRUE(showsColour(centre(page.html), kHtmlBack)) << std::hex << screenAt(centre(page.html).x, 500);

    CArdButton& live = page.buttons[3];
    // Drawn states that need no pointer.
    EXPECT_TRUE(showsColour(fillSpot(page.buttons[0]), kBackDisabled));
    EXPECT_TRUE(showsColour(fillSpot(page.buttons[1]), kBackNormal));
    EXPECT_TRUE(showsColour(fillSpot(page.buttons[2]), kBackPressed));
    EXPECT_TRUE(showsColour(fillSpot(live), kBackNormal));
    const skin::Rect& sel = page.buttons[4].GetRect();
    // The bar rows run from bottom − 6 to bottom − 3, so bottom − 4 (row 92 here) falls inside
    // them.
    EXPECT_TRUE(showsColour({sel.left + sel.width() / 2, sel.bottom - 4}, kArdSelectionBarColour));

    // Hover, press, a held press that left (normal), release outside: no command.
    // Straight from the HTML view (where the pointer starts) onto the button.
    ASSERT_EQ(move(centre(live)), 0);
    EXPECT_TRUE(showsColour(fillSpot(live), kBackHover)) << std::hex << screenAt(fillSpot(live).x, fillSpot(live).y);
    EXPECT_TRUE(pumpUntil([] { return tooltipShown("Goes on"); })) << "no tooltip over the button";
    GdkWindow* canvas = gtk_widget_get_window(page.GetCanvas());
    // The cursor is read from the page's canvas window, where the hand is set while the pointer is
    // over the button.
    EXPECT_NE(gdk_window_get_cursor(canvas), nullptr) << "no hand cursor over the button";

    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    EXPECT_TRUE(showsColour(fillSpot(live), kBackPressed));
    EXPECT_EQ(live.CurrentState(), kArdStatePressed);
    // (700, 40) lies above the button row, which spans y 60 to 96, so the held press leaves every
    // control.
    ASSERT_EQ(move({700, 40}), 0);
    EXPECT_TRUE(showsColour(fillSpot(live), kBackNormal));
    EXPECT_EQ(live.CurrentState(), kArdStateNormal);
    // Leaving the button removes the hand cursor even while the press is held.
    EXPECT_EQ(gdk_window_get_cursor(canvas), nullptr);
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    // Releasing outside the button ends the press without sending a command.
    EXPECT_TRUE(pumpUntil([&] { return !live.IsBeingPressed(); }));
    EXPECT_EQ(page.liveCommands, 0);
    // A click sends the button's id.
    ASSERT_EQ(move(centre(live)), 0);
    ASSERT_EQ(xdotool({"click", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.liveCommands == 1; }));
    // Enter and Space do not operate it.
    ASSERT_EQ(xdotool({"windowfocus", "--sync", xid(page)}), 0);
    ASSERT_EQ(xdotool({"key", "Return", "space", "KP_Enter"}), 0);
    // The predicate never holds, so this only runs the main loop for 300 ms to give any key
    // handling time to act.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));  // proving nothing happens
    EXPECT_EQ(page.liveCommands, 1);

    // The icon button stays pressed when the held pointer leaves it; the pointer
    // then hovers the live button.
    CArdIconButton& icon = page.icons[2];
    // The icon button is at (310, 120, 135 × 40), so its corner spot is (441, 124), away from both
    // the icon and the text.
    ASSERT_EQ(move(centre(icon)), 0);
    EXPECT_TRUE(showsColour({icon.GetRect().right - 4, icon.GetRect().top + 4}, kBackHover));
    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return icon.CurrentState() == kArdStatePressed; }));
    // The press on the icon button is still held; this checks that another control can show hover
    // meanwhile.
    ASSERT_EQ(move(centre(live)), 0);
    EXPECT_TRUE(pumpUntil([&] { return live.m_hover == 1; }));
    EXPECT_EQ(icon.CurrentState(), kArdStatePressed);
    EXPECT_TRUE(showsColour({icon.GetRect().right - 4, icon.GetRect().top + 4}, kBackPressed));
    EXPECT_TRUE(showsColour(fillSpot(live), kBackHover));
    EXPECT_TRUE(showsColour({page.icons[3].GetRect().right - 4, page.icons[3].GetRect().top + 4}, kBackHover));
    EXPECT_TRUE(showsColour({page.icons[0].GetRect().right - 4, page.icons[0].GetRect().top + 4}, kBackDisabled));

    // Progress: an empty bar shows only the track, a full one its colour to W - 2.
    const skin::Rect& empty = page.progress[0].GetRect();
    const skin::Rect& full = page.progress[2].GetRect();
    EXPECT_TRUE(showsColour({empty.left + 4, empty.top + 3}, 0x363636));
    EXPECT_TRUE(showsColour({full.right - 2, full.top + 3}, kBackNormal));
    EXPECT_TRUE(showsColour({full.right - 1, full.top + 3}, kPageBack));

    std::string shot = x->screenshot("skin_controls_gallery");
    EXPECT_FALSE(shot.empty()) << "no screenshot";
    // Releases the press still held from the icon button before the page is destroyed.
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    page.DestroyWindow();
}
