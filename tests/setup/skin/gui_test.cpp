// Pages on a private X server: keys, presses and the gallery's round corners.
// Input comes from xdotool through the server, as a user's would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SkinGuiSupport.h"
#include "SkinTestSupport.h"
#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/Skin.h"
#include "test_support/TempDir.h"
#include "test_support/Xvfb.h"

// Last: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace skin_gui;

// Counts presses, and on a release sends its own id to its page as a command, but only when the
// release falls inside the control. The coordinates are taken as local to the control, so a
// release that was dragged off it sends nothing.
class Probe : public CControl {
public:
    void OnLButtonDown(int, int) override { ++presses; }
    void OnLButtonUp(int x, int y) override {
        // The check uses local coordinates. For the probe's 80 × 40 rectangle, x must be 0..79 and
        // y must be 0..39. A release exactly at width or height is already outside.
        if (x >= 0 && y >= 0 && x < m_rect.width() && y < m_rect.height()) m_page->SendCommand(m_id);
    }
    void OnPaint(cairo_t* cr) override {
        skin::SetSourceColour(cr, 0x5A8600);
        cairo_paint(cr);
    }
    int presses = 0;
};

// A 300 × 200 page with corners of radius 10, the caption buttons, and the probe at (100,
// 60)–(180, 100). The probe's command 4242 bumps `commands`. Every pre-translated key is recorded
// with the base's verdict, and background presses are counted before the base handles them.
class TestPage : public CArdFrameDialog {
public:
    TestPage() : CArdFrameDialog(2000) {}
    int OnInitDialog() override {
        CArdFrameDialog::OnInitDialog();
        SetPageSize(300, 200);
        SetCornerRadius(10);
        CreateCaptionButtons(0, 0, skin::ImageSet{100, 100, 100, 100});
        // With the page at the screen's origin, the screen point (120, 80) used by the press test
        // lands 20, 20 inside this rectangle.
        probe.Create(this, 4242, skin::Rect{100, 60, 180, 100}, true);
        OnCommandId(4242, [this] { ++commands; });
        return 1;
    }
    bool PreTranslateKeyDown(unsigned keyval) override {
        // The base decides first and its answer is returned unchanged, so recording does not alter
        // which keys are swallowed.
        bool swallowed = CArdFrameDialog::PreTranslateKeyDown(keyval);
        keys.push_back({keyval, swallowed});
        return swallowed;
    }
    void OnBackgroundPress(int button, int rootX, int rootY, std::uint32_t time) override {
        // Counted before forwarding, so the base still starts the page move for the same press.
        ++backgroundPresses;
        CArdFrameDialog::OnBackgroundPress(button, rootX, rootY, time);
    }
    Probe probe;
    std::vector<std::pair<unsigned, bool>> keys;
    int commands = 0, backgroundPresses = 0;
};

class SkinGui : public GuiFixture<> {
protected:
    // Opens the page and waits until the server shows it.
    void open(TestPage& page) {
        // The window must exist before its GdkWindow can be polled for viewability.
        ASSERT_TRUE(page.Create());
        ASSERT_TRUE(pumpUntil([&] {
            GdkWindow* w = gtk_widget_get_window(page.GetGtkWindow());
            // The tests click at screen coordinates that match page coordinates only once the page
            // sits at x 0, so that is waited for as well as viewability.
            return w && gdk_window_is_viewable(w) && origin(page).x == 0;
        }));
    }

};

}  // namespace

TEST_F(SkinGui, EnterAndEscDoNothing) {
    TestPage page;
    open(page);
    // `--sync` makes xdotool wait until focus has moved, so the keys below reach this page and not
    // whatever held focus before.
    ASSERT_EQ(xdotool({"windowfocus", "--sync", xid(page)}), 0);
    ASSERT_EQ(xdotool({"key", "Return", "Escape", "KP_Enter"}), 0);
    // xdotool returns once the keys are sent, but GTK delivers them later. The main loop is pumped
    // until all three have been seen, so the checks below never run on a partial list.
    ASSERT_TRUE(pumpUntil([&] { return page.keys.size() >= 3; })) << "keys seen: " << page.keys.size();
    for (auto [key, swallowed] : page.keys) EXPECT_TRUE(swallowed) << "key " << key;
    EXPECT_FALSE(page.IsEnded());
    // Still visible and not ended: none of the three keys closed the page.
    EXPECT_TRUE(gtk_widget_get_visible(page.GetGtkWindow()));
    EXPECT_EQ(page.commands, 0);
    page.DestroyWindow();
}

TEST_F(SkinGui, PressOnBackgroundMovesThePageAndOnAControlReachesIt) {
    TestPage page;
    open(page);
    // On the control: it gets the press and its command; the page stays.
    ASSERT_EQ(xdotool({"mousemove", "--sync", "120", "80", "click", "1"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return page.commands == 1; }));
    EXPECT_EQ(page.probe.presses, 1);
    EXPECT_EQ(page.backgroundPresses, 0);
    EXPECT_EQ(origin(page).x, 0);
    EXPECT_EQ(origin(page).y, 0);
    // On the background: the page follows the pointer.
    ASSERT_EQ(xdotool({"mousemove", "--sync", "20", "150"}), 0);
    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return page.backgroundPresses == 1; }));
    // No `--sync` here; the pumpUntil on the page's origin below does the waiting instead. The
    // pointer moves by (200, 100) from (20, 150), so the page should follow to (200, 100).
    ASSERT_EQ(xdotool({"mousemove", "220", "250"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return origin(page).x == 200 && origin(page).y == 100; }))
        << "page at " << origin(page).x << ", " << origin(page).y;
    // Releasing ends the drag. The unchanged probe and command counts show that the background
    // drag never reached the control.
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    EXPECT_EQ(page.probe.presses, 1);
    EXPECT_EQ(page.commands, 1);
    page.DestroyWindow();
}

TEST_F(SkinGui, DpiComesFromTheXftResource) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const char value[] = "Xcursor.size:\t24\nXft.dpi:\t144\n";
    // The length leaves out the string's terminating NUL. Xft.dpi sits on the second line, after
    // another resource, so the reader must find it among several entries.
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), sizeof value - 1);
    // Flushes the property to the server before DesktopDpi reads it; without this the read could
    // still see the old state.
    XSync(d, False);
    EXPECT_EQ(skin::DesktopDpi(), 144);
    XDeleteProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER);
    XSync(d, False);
    // With the property gone there is no Xft.dpi, and 96 comes back.
    EXPECT_EQ(skin::DesktopDpi(), 96);
}

TEST_F(SkinGui, GalleryPageHasRoundCornersAndClosesWithItsButton) {
    TempDir dir;
    const std::string out = (dir.path() / "out").string();
    // The gallery runs under `timeout` so that a hung gallery ends after 60 seconds with TERM
    // instead of holding the test. Its output goes to `out`.
    pid_t pid = Xvfb::spawn({"timeout", "-s", "TERM", "60", SKIN_GALLERY, "--dpi", "96"}, nullptr, out);
    ASSERT_GT(pid, 0);
    // WNOHANG makes this a poll: it is true only once the child has exited and been reaped,
    // filling `status`.
    auto ended = [&](int* status) { return waitpid(pid, status, WNOHANG) == pid; };
    int status = -1;
    bool ready = pumpUntil([&] { return readWholeFile(out).find("ready") != std::string::npos; });
    // If the gallery never reported "ready", it is killed and reaped so that no process outlives
    // the test, and the test fails with whatever it printed.
    if (!ready) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        FAIL() << "the gallery drew nothing: " << readWholeFile(out);
    }
    std::string shot = x->screenshot("skin_gallery");
    ASSERT_FALSE(shot.empty()) << "no screenshot";
    cairo_surface_t* s = cairo_image_surface_create_from_png(shot.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    // The 579 × 350 page at (0, 0) on the white root window, cut round by 10.
    struct Probe {
        int x, y;
        COLORREF colour;
    };
    // With radius 10, (1, 1) lies about 12.7 from the arc's centre (10, 10), so it is cut away and
    // shows the white root. (5, 5) lies about 7.1 from it, so it shows the page. (579, 175) and
    // (289, 350) are one pixel past the page's right and bottom edges.
    for (const Probe& p : std::vector<Probe>{{0, 0, 0xFFFFFF},
                                             {1, 1, 0xFFFFFF},
                                             {578, 0, 0xFFFFFF},
                                             {578, 349, 0xFFFFFF},
                                             {0, 349, 0xFFFFFF},
                                             {579, 175, 0xFFFFFF},
                                             {289, 350, 0xFFFFFF},
                                             {0, 175, 0x1C1C1C},
                                             {289, 0, 0x1C1C1C},
                                             {578, 175, 0x1C1C1C},
                                             {289, 349, 0x1C1C1C},
                                             {5, 5, 0x1C1C1C},
                                             {60, 70, 0x5A8600}})
        EXPECT_TRUE(closeTo(Canvas::pixelOf(s, p.x, p.y), p.colour, 4))
            << "(" << p.x << ", " << p.y << ") is 0x" << std::hex << Canvas::pixelOf(s, p.x, p.y);
    cairo_surface_destroy(s);
    // The caption close button ends the page with Cancel.
    EXPECT_EQ(xdotool({"mousemove", "--sync", "554", "30", "click", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return ended(&status); }, std::chrono::seconds(15)));
    // `status` is still -1 only if the poll above never reaped the child. The child is then killed
    // and waited for, so its status is real before it is checked.
    if (status == -1) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    // `timeout` exits with 124 when it had to stop the gallery, so exit code 0 shows the gallery
    // closed through its button.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readWholeFile(out).find("result 2"), std::string::npos) << readWholeFile(out);
}
