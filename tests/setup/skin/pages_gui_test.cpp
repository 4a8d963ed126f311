// The shared pages and the input controls on a private X server: the four
// message pages, a silent one that makes no window, and a page of edits and
// combo boxes typed into with xdotool. Screenshots go to build/test-artefacts/.
#include <gtest/gtest.h>

#include <string>

#include "SkinGuiSupport.h"
#include "SkinTestSupport.h"
#include "setup/skin/ArdEdit.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/StringTable.h"

namespace {

using namespace skin_gui;

// A background unlike the pages' 0x1C1C1C and 0x272727, so a hidden combo box shows up as this
// colour where its parts were.
constexpr COLORREF kPageBack = 0x303030;

// Pixels of the screen rectangle close to `colour`.
int countOnScreen(const skin::Rect& r, COLORREF colour, int tolerance = 12) {
    // Reads the rectangle from the root window, which shows every window's pixels as on screen. It
    // returns −1 when no pixbuf could be made.
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, r.width(), r.height());
    if (!p) return -1;
    // Rows are addressed by rowstride, which may be wider than width × channels. A fourth channel
    // (alpha), if present, is skipped by reading only the first three bytes.
    const int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
    const guchar* d = gdk_pixbuf_get_pixels(p);
    int n = 0;
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x) {
            const guchar* px = d + y * stride + x * channels;
            n += closeTo(skin::Rgb(px[0], px[1], px[2]), colour, tolerance) ? 1 : 0;
        }
    g_object_unref(p);
    return n;
}

int toplevelCount() {
    // Only the list is freed, not the windows it names.
    GList* windows = gtk_window_list_toplevels();
    int n = static_cast<int>(g_list_length(windows));
    g_list_free(windows);
    return n;
}

// Consecutive ids from 1201, used both for the placeholders and for the controls attached to them.
enum Ids { kFree = 1201, kPassword, kNumber, kDigits, kDisabledEdit, kCombo, kDisabledCombo, kDarkCombo, kHint };

class InputPage : public CMainDlg {
public:
    InputPage() : CMainDlg(3100, false) {}
    int OnInitDialog() override {
        CMainDlg::OnInitDialog();
        m_backgroundColour = kPageBack;
        struct Item {
            int id;
            skin::Rect rc;
        };
        // Edits on the left at x 30..230, combo boxes on the right at x 350..550. Number and
        // digits share one row at half width each.
        const Item items[] = {
            {kFree, {30, 70, 230, 106}},        {kPassword, {30, 116, 230, 152}},
            {kNumber, {30, 162, 120, 198}},     {kDigits, {130, 162, 230, 198}},
            {kDisabledEdit, {30, 208, 230, 244}}, {kCombo, {350, 70, 550, 106}},
            {kDisabledCombo, {350, 116, 550, 152}}, {kDarkCombo, {350, 162, 550, 198}},
            {kHint, {30, 254, 230, 290}},
        };
        // The placeholders are created first at each rectangle, and the edits and combo boxes are
        // then attached by the same ids.
        for (size_t i = 0; i < std::size(items); ++i) placeholders[i].Create(this, items[i].id, items[i].rc, true);
        free.AttachItem(kFree, this, ArdFontStyle(kArdPageFace, 1, 0, kArdInputFree), m_pageDpi);
        free.m_placeholder = "Choose a folder";
        password.AttachItem(kPassword, this, ArdFontStyle(kArdPageFace, 0, 1, kArdInputFree), m_pageDpi);
        number.AttachItem(kNumber, this, ArdFontStyle(kArdPageFace, 0, 0, kArdInputNumber), m_pageDpi);
        digits.AttachItem(kDigits, this, ArdFontStyle(kArdPageFace, 1, 0, kArdInputDigits), m_pageDpi);
        disabled.AttachItem(kDisabledEdit, this, ArdFontStyle(kArdPageFace, 1, 0, kArdInputFree), m_pageDpi);
        // Text is set before disabling, so the disabled colours are drawn behind real text.
        disabled.SetText("Disabled");
        disabled.EnableWindow(false);
        hint.AttachItem(kHint, this, ArdFontStyle(kArdPageFace, 1, 0, kArdInputFree), m_pageDpi);
        hint.m_placeholder = "Placeholder";
        ComboBox* combos[] = {&combo, &disabledCombo, &darkCombo};
        const int ids[] = {kCombo, kDisabledCombo, kDarkCombo};
        for (int i = 0; i < 3; ++i) {
            combos[i]->AttachItem(ids[i], this, ArdFontStyle(kArdPageFace, 1, 0, 0), m_pageDpi);
            // The literal is split after `\xA7` because a hex escape would otherwise also take the
            // following 'a' as a hex digit.
            for (const char* name : {"English", "Deutsch", "Fran\xC3\xA7" "ais"}) combos[i]->AddString(name);
            // The three combo boxes start on three different entries.
            combos[i]->SetCurSel(i);
        }
        disabledCombo.EnableWindow(false);
        darkCombo.SetDarkBackground();
        CreateBadge();
        m_badgeButton.SetText("New");
        return 1;
    }
    using ComboBox = CArdComboBox;
    CControl placeholders[9];
    CArdEdit free, password, number, digits, disabled, hint;
    CArdComboBox combo, disabledCombo, darkCombo;
};

class SetupPagesGui : public GuiFixture<> {
protected:
    // Screen rectangle of a control of a page at `o`.
    static skin::Rect onScreen(const Origin& o, const skin::Rect& r) {
        // Shifts a page-relative rectangle by the page's screen origin.
        return skin::Rect{o.x + r.left, o.y + r.top, o.x + r.right, o.y + r.bottom};
    }
    int clickAt(const Origin& o, const CControl& c) {
        const skin::Rect r = onScreen(o, c.GetRect());
        // Clicks 8 pixels in from the left edge, halfway down, inside the control's text area.
        return xdotool({"mousemove", "--sync", std::to_string(r.left + 8), std::to_string(r.top + r.height() / 2),
                        "click", "1"});
    }

};

}  // namespace

TEST_F(SetupPagesGui, FourMessagePagesAndASilentOne) {
    const char* messages[] = {"Quon is running. Close it and continue?", "The installation folder is not empty.",
                              "A newer version is ready. Upgrade now?", "Not enough disk space"};
    // Types 0 to 3 each get a fresh page. Type 1 is the one whose Cancel button is drawn in
    // 0x1C1C1C instead of 0x272727.
    for (int type = 0; type <= 3; ++type) {
        SCOPED_TRACE(type);
        CMsgDlg dlg(false);
        dlg.m_type = type;
        dlg.m_message = messages[type];
        dlg.m_detail = "The folder needs at least 100 MB (100%) of free space.";
        ASSERT_TRUE(dlg.Create());
        ASSERT_TRUE(pumpUntil([&] { return viewable(dlg); }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg.GetGtkWindow())), "Quon");
        Origin o = origin(dlg);
        // Centred on the screen.
        GdkRectangle screen;
        gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
        // A 600-wide page centred on the monitor. The tolerance of 1 allows for rounding when the
        // free width is odd.
        EXPECT_NEAR(o.x, (screen.width - 600) / 2, 1);
        const skin::Rect ok = onScreen(o, dlg.m_okButton.GetRect()), cancel = onScreen(o, dlg.m_cancelButton.GetRect());
        EXPECT_TRUE(shows(ok.left + 4, ok.top + ok.height() / 2, 0x5A8600));
        EXPECT_TRUE(shows(cancel.left + 4, cancel.top + cancel.height() / 2, type == 1 ? 0x1C1C1C : 0x272727));
        std::string shot = x->screenshot("setup_message_type" + std::to_string(type));
        EXPECT_FALSE(shot.empty()) << "no screenshot";
        dlg.DestroyWindow();
    }

    // Silent: IDOK and no window.
    const int before = toplevelCount();
    // A silent message page answers IDOK from DoModal without adding a top-level window.
    CMsgDlg silent(true);
    silent.m_type = 0;
    EXPECT_EQ(silent.DoModal(), IDOK);
    EXPECT_EQ(toplevelCount(), before);
}

// A message page over an owner at the screen's origin stays on the screen:
// its left edge is not cut, and its buttons are in the page's language.
TEST_F(SetupPagesGui, MessagePageOverAPageAtTheOriginStaysOnTheScreen) {
    CMainDlg owner(136, false);
    ASSERT_TRUE(owner.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(owner); }));
    // The owner sits at the screen's origin, which is where a message page centred over it could
    // be pushed off the left edge.
    EXPECT_EQ(origin(owner).x, 0);
    // The language is set before Create and restored right after it. The expected "Abbrechen"
    // therefore shows that button text is fixed at creation, and later tests run in English again.
    skin::SetThreadUILanguage(0x0407);
    CMsgDlg dlg(false, &owner);
    dlg.m_type = 3;
    dlg.m_message = "Installation abbrechen?";
    dlg.m_detail = "Die Installation ist noch nicht fertig.";
    ASSERT_TRUE(dlg.Create());
    skin::SetThreadUILanguage(kArdLangEnglish);
    ASSERT_TRUE(pumpUntil([&] { return viewable(dlg); }));
    const Origin o = origin(dlg);
    EXPECT_GE(o.x, 0);
    EXPECT_GE(o.y, 0);
    EXPECT_EQ(dlg.m_cancelButton.GetWindowText(), "Abbrechen");
    // Its left edge: the page's own background, not cut off.
    EXPECT_TRUE(shows(o.x + 2, o.y + 95, 0x1C1C1C));
    const skin::Rect ok = onScreen(o, dlg.m_okButton.GetRect());
    EXPECT_TRUE(shows(ok.left + 4, ok.top + ok.height() / 2, 0x5A8600));
    EXPECT_FALSE(x->screenshot("setup_message_at_origin").empty()) << "no screenshot";
    dlg.DestroyWindow();
    owner.DestroyWindow();
}

namespace {

// Whether the window of `upper` is above that of `lower` on the screen.
bool above(const CArdDialogBase& upper, const CArdDialogBase& lower) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const ::Window u = gdk_x11_window_get_xid(gtk_widget_get_window(upper.GetGtkWindow()));
    const ::Window l = gdk_x11_window_get_xid(gtk_widget_get_window(lower.GetGtkWindow()));
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    int upperAt = -1, lowerAt = -1;  // children come bottom first
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == u) upperAt = static_cast<int>(i);
        if (children[i] == l) lowerAt = static_cast<int>(i);
    }
    if (children) XFree(children);
    return lowerAt >= 0 && upperAt > lowerAt;
}

}  // namespace

// A later start of the installer brings the open pages to the front, the page
// opened last on top; a page that has ended stays hidden.
TEST_F(SetupPagesGui, OpenPagesComeToTheFrontInTheOrderTheyOpened) {
    // Three pages are opened in order. `ended` is ended so that it can show it is not raised
    // again.
    CMainDlg first(136, false), second(136, false), ended(136, false);
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(second.Create());
    ASSERT_TRUE(ended.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(first) && viewable(second) && viewable(ended); }));
    ended.EndDialog(IDCANCEL);
    // `first` is raised by hand so that it starts above `second`, the reverse of the order they
    // were opened in.
    gdk_window_raise(gtk_widget_get_window(first.GetGtkWindow()));
    ASSERT_TRUE(pumpUntil([&] { return above(first, second); }));

    skin::BringPagesToFront();
    // The pages come back in the order they were opened, so `second`, opened later, ends up above
    // `first`.
    EXPECT_TRUE(pumpUntil([&] { return above(second, first); }));
    EXPECT_FALSE(gtk_widget_get_visible(ended.GetGtkWindow()));
    first.DestroyWindow();
    second.DestroyWindow();
    ended.DestroyWindow();
}

TEST_F(SetupPagesGui, EditsAndComboBoxesTakeTypingAsTheirModesSay) {
    InputPage page;
    ASSERT_TRUE(page.Create());
    // The edit's own widget must be mapped too before it can be clicked and typed into.
    ASSERT_TRUE(pumpUntil([&] { return viewable(page) && gtk_widget_get_mapped(page.free.GetEntry()); }));
    const Origin o = origin(page);
    ASSERT_EQ(xdotool({"windowfocus", "--sync", xid(page)}), 0);

    // Empty and unfocused: the placeholder shows; focused: it goes.
    const skin::Rect freeArea = onScreen(o, page.free.GetRect());
    // More than 10 pixels in the placeholder's colour show the placeholder text is drawn. Once
    // focused, none may remain.
    EXPECT_TRUE(pumpUntil([&] { return countOnScreen(freeArea, 0xA09E9C) > 10; }));
    ASSERT_EQ(clickAt(o, page.free), 0);
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(page.free.GetEntry()); }));
    EXPECT_TRUE(pumpUntil([&] { return countOnScreen(freeArea, 0xA09E9C) == 0; }));
    ASSERT_EQ(xdotool({"type", "--delay", "30", "C:/Quon"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.free.GetText() == "C:/Quon"; })) << page.free.GetText();

    // Paste works in a plain edit and is refused in a password edit.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "PASTED", -1);
    // The clipboard text is appended at the cursor, after the typed folder.
    ASSERT_EQ(xdotool({"key", "ctrl+v"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.free.GetText() == "C:/QuonPASTED"; })) << page.free.GetText();

    ASSERT_EQ(clickAt(o, page.password), 0);
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(page.password.GetEntry()); }));
    ASSERT_EQ(xdotool({"type", "--delay", "30", "secret"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.password.GetText() == "secret"; })) << page.password.GetText();
    std::string masked;
    for (int i = 0; i < 6; ++i) masked += "\xE2\x97\x8F";  // U+25CF
    // The entry's layout shows one U+25CF per typed character, while GetText still returns the
    // real text.
    EXPECT_EQ(pango_layout_get_text(gtk_entry_get_layout(GTK_ENTRY(page.password.GetEntry()))), masked);
    ASSERT_EQ(xdotool({"key", "ctrl+v", "shift+Insert"}), 0);
    const skin::Rect pw = onScreen(o, page.password.GetRect());
    // A middle click near the right end of the password edit would paste the primary selection.
    // Together with ctrl+v and shift+Insert, this covers three paste routes that must all leave
    // the text unchanged.
    ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(pw.right - 10), std::to_string(pw.top + 5), "click", "2"}),
              0);
    // The condition is never true, so this only waits 400 ms to give any paste time to arrive.
    pumpUntil([] { return false; }, std::chrono::milliseconds(400));  // proving nothing arrives
    EXPECT_EQ(page.password.GetText(), "secret");

    // Number mode: 2, 5, 6 leaves 25; backspace passes; a point keeps the number.
    ASSERT_EQ(clickAt(o, page.number), 0);
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(page.number.GetEntry()); }));
    ASSERT_EQ(xdotool({"type", "--delay", "30", "256"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return page.number.GetText() == "25"; })) << page.number.GetText();
    ASSERT_EQ(xdotool({"key", "BackSpace", "period"}), 0);
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    // BackSpace removed the 5, and the point did not change the text.
    EXPECT_EQ(page.number.GetText(), "2");
    // Digits mode drops letters and points.
    ASSERT_EQ(clickAt(o, page.digits), 0);
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_has_focus(page.digits.GetEntry()); }));
    ASSERT_EQ(xdotool({"type", "--delay", "30", "a1.2b3"}), 0);
    // Only 1, 2 and 3 survive "a1.2b3".
    EXPECT_TRUE(pumpUntil([&] { return page.digits.GetText() == "123"; })) << page.digits.GetText();

    // Disabled colours on the edit, its frame, and a combo box's frame and strips.
    const skin::Rect de = onScreen(o, page.disabled.m_frame.GetRect());
    // The disabled edit's fill shows near both ends of its frame.
    EXPECT_TRUE(shows(de.left + 3, de.top + de.height() / 2, 0xFAFAF7));
    EXPECT_TRUE(shows(de.right - 14, de.top + de.height() / 2, 0xFAFAF7));
    const skin::Rect dc = onScreen(o, page.disabledCombo.m_frame.GetRect());
    const skin::Rect strip = onScreen(o, page.disabledCombo.m_strips[0].GetRect());
    EXPECT_TRUE(shows(dc.left + 3, dc.top + dc.height() / 2, 0x1C1C1C));
    EXPECT_TRUE(shows(strip.left + strip.width() / 2, strip.top + 1, 0x1C1C1C));
    EXPECT_TRUE(shows(dc.right - 15, dc.top + dc.height() / 2, 0x1C1C1C));
    const skin::Rect ec = onScreen(o, page.combo.m_frame.GetRect());
    // The enabled combo box is drawn white at both ends, unlike the disabled one above.
    EXPECT_TRUE(shows(ec.left + 3, ec.top + ec.height() / 2, 0xFFFFFF));
    EXPECT_TRUE(shows(ec.right - 15, ec.top + ec.height() / 2, 0xFFFFFF));
    const skin::Rect dark = onScreen(o, page.darkCombo.m_frame.GetRect());
    EXPECT_TRUE(shows(dark.right - 15, dark.top + dark.height() / 2, 0x272727));

    // Hiding a combo box hides its frame and strips too.
    page.darkCombo.ShowWindow(false);
    // With the combo box hidden, both ends show the page's own background, so the frame and strips
    // went too.
    EXPECT_TRUE(shows(dark.left + 3, dark.top + dark.height() / 2, kPageBack));
    EXPECT_TRUE(shows(dark.right - 15, dark.top + dark.height() / 2, kPageBack));
    page.darkCombo.ShowWindow(true);
    EXPECT_TRUE(shows(dark.left + 3, dark.top + dark.height() / 2, 0x272727));

    // Focus back to the canvas: the screenshot shows the typed edits and, in
    // the last one, the placeholder.
    gtk_widget_grab_focus(page.GetCanvas());
    EXPECT_TRUE(pumpUntil([&] { return countOnScreen(onScreen(o, page.hint.GetRect()), 0xA09E9C) > 10; }));
    std::string shot = x->screenshot("setup_edit_combo_page");
    EXPECT_FALSE(shot.empty()) << "no screenshot";

    // The list of a combo box.
    ASSERT_EQ(clickAt(o, page.combo), 0);
    // The condition is never true, so this waits 500 ms for the list to open before the
    // screenshot.
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));  // the list opens
    x->screenshot("setup_combo_list");
    // Escape closes the list before the page is destroyed.
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    page.DestroyWindow();
}
