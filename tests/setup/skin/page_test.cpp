// The page logic without a display: wheel and scroll bar, full-screen mode,
// commands, presses on the background and on controls, keys, layout, painting
// and messages from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SkinTestSupport.h"
#include "setup/skin/ArdDialogBase.h"

namespace {

// A control that records what reaches it.
class Probe : public CControl {
public:
    // Records each press with its coordinates. The press test expects them relative to the
    // control: (120, 110) on a control at (100, 100) arrives as (20, 10).
    void OnLButtonDown(int x, int y) override {
        ++presses;
        lastX = x;
        lastY = y;
    }
    void OnLButtonUp(int, int) override { ++releases; }
    void OnPaint(cairo_t* cr) override {
        skin::SetSourceColour(cr, 0x0000FF);
        cairo_paint(cr);
    }
    int presses = 0, releases = 0, lastX = -1, lastY = -1;
};

// A 400 × 300 frame page with corners of radius 10.
class Page : public CArdFrameDialog {
public:
    Page() : CArdFrameDialog(1000) {}
    int OnInitDialog() override {
        CArdFrameDialog::OnInitDialog();
        SetPageSize(400, 300);
        SetCornerRadius(10);
        return 1;
    }
    // Window() is cast to DetachedWindow. That holds here because the tests create this page with
    // CreateDetached.
    DetachedWindow& detached() { return static_cast<DetachedWindow&>(Window()); }
};

// A page without the frame: its size changes lay the children out again.
class BasePage : public CArdDialogBase {
public:
    // The same size and corners as Page, but on the base class, so the layout on a size change can
    // be seen.
    BasePage() : CArdDialogBase(1001) {}
    int OnInitDialog() override {
        CArdDialogBase::OnInitDialog();
        SetPageSize(400, 300);
        SetCornerRadius(10);
        return 1;
    }
    DetachedWindow& detached() { return static_cast<DetachedWindow&>(Window()); }
};

class SkinPage : public ::testing::Test {
protected:
    // Each test gets a freshly created detached page. No state carries over between tests.
    void SetUp() override { page.CreateDetached(); }
    Page page;
};

}  // namespace

TEST(SkinPageBase, OpensWithItsBackgroundHiddenScrollBarAndCentredSpinner) {
    BasePage page;
    page.CreateDetached();
    // A new page starts with the background colour 0x1C1C1C that the painting tests also expect.
    EXPECT_EQ(page.m_backgroundColour, 0x1C1C1Cu);
    EXPECT_TRUE(page.m_scrollBar.IsCreated());
    EXPECT_FALSE(page.m_scrollBar.IsWindowVisible());
    EXPECT_EQ(page.m_scrollBar.GetDlgCtrlID(), 106);
    // Laid out along the right edge, over the full height.
    EXPECT_EQ(page.m_scrollBar.GetRect().left, 390);
    EXPECT_EQ(page.m_scrollBar.GetRect().top, 0);
    EXPECT_EQ(page.m_scrollBar.GetRect().bottom, 300);
    EXPECT_TRUE(page.m_spinner.HasPicture());
    EXPECT_FALSE(page.m_spinner.IsWindowVisible());
    // A 50-pixel spinner centred on 400 × 300: (400 − 50) / 2 = 175 across and (300 − 50) / 2 =
    // 125 down.
    EXPECT_EQ(page.m_spinner.GetRect().left, (400 - 50) / 2);
    EXPECT_EQ(page.m_spinner.GetRect().top, (300 - 50) / 2);
    EXPECT_EQ(page.Children().back(), &page.m_spinner);
    // The window is cut to the rounded rectangle.
    const cairo_region_t* shape = page.detached().shape();
    ASSERT_NE(shape, nullptr);
    // (0, 0) and (399, 299) fall in the corner arcs cut by radius 10, while the midpoints of the
    // left and top edges stay inside.
    EXPECT_FALSE(cairo_region_contains_point(shape, 0, 0));
    EXPECT_FALSE(cairo_region_contains_point(shape, 399, 299));
    EXPECT_TRUE(cairo_region_contains_point(shape, 0, 150));
    EXPECT_TRUE(cairo_region_contains_point(shape, 200, 0));
}

TEST_F(SkinPage, HiddenScrollBarLeavesTheWheelToOthers) {
    // The bar has a range and is marked active but was never shown, and that alone is enough to
    // refuse the wheel.
    page.m_scrollBar.maxPosition = 100;
    page.m_scrollBar.active = 1;
    EXPECT_FALSE(page.OnMouseWheel(-120));
    EXPECT_FALSE(page.OnMouseWheel(120));
    EXPECT_EQ(page.m_scrollBar.position, 0);
}

TEST_F(SkinPage, WheelStepsFortyPixelsWithinZeroAndMax) {
    Probe content;
    content.Create(&page, 500, skin::Rect{20, 200, 120, 240}, true);
    page.m_scrollBar.maxPosition = 100;
    page.m_scrollBar.ShowWindow(true);
    const int barTop = page.m_scrollBar.GetRect().top;
    struct Step {
        int delta, position;
    };
    // Each call moves one 40-pixel step, and only the sign picks the direction. From 60, a delta
    // of 360 gives 20, not −60. From 40, −1 gives 80. From 80, −120 would reach 120 but stops at
    // max 100.
    for (const Step& s : std::vector<Step>{{-120, 40},
                                           {-1, 80},  // one notch whatever the size
                                           {-120, 100},
                                           {-480, 100},  // never past max
                                           {0, 100},
                                           {120, 60},
                                           {360, 20},
                                           {120, 0},
                                           {120, 0}}) {  // never below 0
        EXPECT_TRUE(page.OnMouseWheel(s.delta));
        EXPECT_EQ(page.m_scrollBar.position, s.position) << "delta " << s.delta;
        // The content moves against the position; the bar stays.
        EXPECT_EQ(content.GetRect().top, 200 - s.position);
        EXPECT_EQ(page.m_scrollBar.GetRect().top, barTop);
    }
}

TEST_F(SkinPage, ScrollBarCodesMoveWithinZeroAndMax) {
    page.m_scrollBar.maxPosition = 300;
    page.m_scrollBar.pageSize = 120;
    struct Step {
        int code, given, position;
    };
    // A line is 40 and a page is pageSize 120. From 40, PAGEDOWN gives 160, then 280. LINEDOWN
    // would reach 320 but stops at max 300. From 300, PAGEUP gives 180 and LINEUP gives 140. The
    // thumb codes take `given` as the position.
    for (const Step& s : std::vector<Step>{{SB_LINEDOWN, 0, 40},
                                           {SB_PAGEDOWN, 0, 160},
                                           {SB_PAGEDOWN, 0, 280},
                                           {SB_LINEDOWN, 0, 300},
                                           {SB_LINEDOWN, 0, 300},
                                           {SB_PAGEUP, 0, 180},
                                           {SB_LINEUP, 0, 140},
                                           {SB_TOP, 0, 0},
                                           {SB_LINEUP, 0, 0},
                                           {SB_BOTTOM, 0, 300},
                                           {SB_THUMBTRACK, 77, 77},
                                           {SB_THUMBPOSITION, 12, 12},
                                           {SB_THUMBTRACK, 999, 300},  // stored clamped
                                           {SB_PAGEUP, 0, 180}}) {
        // Packs the position into the high 16 bits of the first parameter and the scroll code into
        // the low bits, as in the Win32 WM_VSCROLL layout.
        page.SendMessage(kWmVScroll, (static_cast<std::uintptr_t>(s.given) << 16) + s.code, 0);
        EXPECT_EQ(page.m_scrollBar.position, s.position) << "code " << s.code;
    }
}

TEST(SkinPageBase, ScrollBarDragSendsThumbTrackToItsPage) {
    BasePage page;
    page.CreateDetached();
    CArdScrollBar& bar = page.m_scrollBar;
    bar.contentRange = 600;
    bar.pageSize = 300;
    bar.maxPosition = 300;
    bar.active = 1;
    bar.ShowWindow(true);
    bar.OnSize();
    // The thumb is the bar's 300 pixels scaled by pageSize / contentRange = 300 / 600, giving 150.
    // That leaves 150 pixels of travel for positions 0..300.
    EXPECT_EQ(bar.thumbLength, 150);  // 300 / 600 of the 300-pixel bar
    // x 395 is inside the bar, whose left edge is 390, and y 10 is on the thumb at the top. So the
    // press starts a thumb drag, not a page move.
    page.HandlePress(1, 395, 10, 395, 10, 0);
    EXPECT_EQ(bar.dragging, 1);
    // Moving from y 10 to 85 is 75 pixels, half of the 150-pixel travel, so the position is half
    // of 300.
    page.HandleMotion(395, 85);  // half of the 150-pixel travel
    EXPECT_EQ(bar.dragPosition, 150);
    EXPECT_EQ(bar.position, 150);
    // The pointer goes far below the bar, and the position stops at max 300.
    page.HandleMotion(395, 400);
    EXPECT_EQ(bar.position, 300);
    page.HandleRelease(1, 395, 400);
    EXPECT_EQ(bar.dragging, 0);
    // The whole drag went to the bar; the page itself was never moved.
    EXPECT_EQ(page.detached().moves, 0);
}

TEST_F(SkinPage, FullScreenSavesOnceAndRestoresThatState) {
    const skin::Rect before{10, 20, 600, 370};
    const std::uint32_t style = kWsPopup | kWsCaption | kWsThickFrame | kWsSysMenu;
    page.Window().setRect(before);
    page.Window().setStyle(style);
    // Full screen takes the monitor rectangle set here, so the right edge becomes 1280.
    page.detached().monitor = skin::Rect{0, 0, 1280, 1024};

    EXPECT_EQ(page.SendMessage(kWmSetFullScreen, 1, 0), 0);
    EXPECT_EQ(page.m_fullScreen, 1);
    EXPECT_EQ(page.Window().rect().right, 1280);
    // Only the caption and thick-frame bits are dropped. The popup and system-menu bits stay.
    EXPECT_EQ(page.Window().style(), style & ~(kWsCaption | kWsThickFrame));

    // The saved rect and style come from the first switch. A second switch while already
    // full-screen must not overwrite them with the full-screen state.
    page.SendMessage(kWmSetFullScreen, 1, 0);  // already full-screen: nothing new is saved
    EXPECT_EQ(page.m_savedRect.left, 10);
    EXPECT_EQ(page.m_savedStyle, style);

    // Leaving full screen puts back the saved rect and style and, with nothing maximised before,
    // leaves the window unmaximised.
    page.SendMessage(kWmSetFullScreen, 0, 0);
    EXPECT_EQ(page.m_fullScreen, 0);
    EXPECT_EQ(page.Window().rect().left, before.left);
    EXPECT_EQ(page.Window().rect().top, before.top);
    EXPECT_EQ(page.Window().rect().right, before.right);
    EXPECT_EQ(page.Window().rect().bottom, before.bottom);
    EXPECT_EQ(page.Window().style(), style);
    EXPECT_FALSE(page.Window().isMaximised());
    EXPECT_EQ(page.m_maximised, 0);
}

TEST_F(SkinPage, LeavingFullScreenMaximisesAgainWhatWasMaximised) {
    // Command 102 toggles maximising.
    page.SendCommand(102);
    EXPECT_TRUE(page.Window().isMaximised());
    page.SendMessage(kWmSetFullScreen, 1, 0);
    // Whether the window was maximised is remembered when full screen is entered.
    EXPECT_EQ(page.m_wasZoomed, 1);
    // The window is unmaximised and the flag cleared by hand, so only m_wasZoomed can make the
    // next step maximise again.
    page.Window().restore();
    page.m_maximised = 0;
    page.SendMessage(kWmSetFullScreen, 0, 0);
    EXPECT_TRUE(page.Window().isMaximised());
    EXPECT_EQ(page.m_maximised, 1);
    page.SendCommand(102);  // toggles back
    EXPECT_FALSE(page.Window().isMaximised());
    EXPECT_EQ(page.m_maximised, 0);
}

TEST_F(SkinPage, CommandsReachRegisteredHandlersBeforeTheFrame) {
    // Command 105 minimises without ending the page.
    page.SendCommand(105);
    EXPECT_TRUE(page.detached().minimised());
    EXPECT_FALSE(page.IsEnded());
    int own = 0;
    page.OnCommandId(4711, [&] { ++own; });
    page.SendCommand(4711);
    EXPECT_EQ(own, 1);
    // A command with no handler and no frame meaning is ignored.
    page.SendCommand(9999);  // nobody's: nothing happens
    EXPECT_FALSE(page.IsEnded());
    page.SendCommand(100);  // the close button cancels
    EXPECT_TRUE(page.IsEnded());
    EXPECT_EQ(page.GetResult(), IDCANCEL);

    Page other;
    other.CreateDetached();
    int closes = 0;
    // A handler registered for 100 takes the command before the frame, so the close command no
    // longer ends this page.
    other.OnCommandId(100, [&] { ++closes; });
    other.SendCommand(100);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(other.IsEnded());
}

TEST_F(SkinPage, PressOnTheBackgroundMovesAndOnAControlReachesIt) {
    Probe probe;
    probe.Create(&page, 1, skin::Rect{100, 100, 180, 140}, true);
    Probe hidden;
    // Created hidden, so presses over it must fall through to the background.
    hidden.Create(&page, 2, skin::Rect{200, 100, 280, 140}, false);

    // The press goes to the probe with local (20, 10). The last three values (500, 600, 0) do not
    // change where it lands.
    page.HandlePress(1, 120, 110, 500, 600, 0);
    page.HandleRelease(1, 120, 110);
    EXPECT_EQ(probe.presses, 1);
    EXPECT_EQ(probe.releases, 1);
    EXPECT_EQ(probe.lastX, 20);
    EXPECT_EQ(probe.lastY, 10);
    EXPECT_EQ(page.detached().moves, 0);

    // (10, 10) is bare background. (220, 110) is over the hidden control. (180, 120) is one pixel
    // past the probe's right edge, since 180 itself is excluded. All three move the page.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {220, 110}, {179 + 1, 120}}) {
        page.HandlePress(1, x, y, x, y, 0);
        page.HandleRelease(1, x, y);
    }
    EXPECT_EQ(page.detached().moves, 3);
    EXPECT_EQ(hidden.presses, 0);
    EXPECT_EQ(probe.presses, 1);

    // Button 3 on the background leaves the move count unchanged.
    page.HandlePress(3, 10, 10, 10, 10, 0);  // only the left button moves
    EXPECT_EQ(page.detached().moves, 3);
}

TEST_F(SkinPage, CloseButtonClickCancelsOnlyWhenReleasedOnIt) {
    page.CreateCaptionButtons(0, 0, skin::ImageSet{100, 100, 100, 100}, skin::ImageSet{101, 101, 101, 101});
    EXPECT_EQ(page.m_captionButtonsCreated, 1);
    const skin::Rect r = page.m_closeButton.GetRect();
    // Placed at 400 − 38 = 362, 28 pixels wide, so its right edge sits 10 pixels in from the
    // page's right. It is 6 from the top and 20 high.
    EXPECT_EQ(r.left, 400 - 38);
    EXPECT_EQ(r.top, 6);
    EXPECT_EQ(r.width(), 28);
    EXPECT_EQ(r.height(), 20);
    EXPECT_EQ(page.m_closeButton.GetTooltip(), "Close");
    // The close button is the last child once the caption buttons are made.
    EXPECT_EQ(page.Children().back(), &page.m_closeButton);

    page.HandlePress(1, r.left + 5, r.top + 5, 0, 0, 0);
    EXPECT_EQ(page.m_closeButton.CurrentState(), CArdCaptionButton::Pressed);
    page.HandleMotion(10, 200);
    // The press took the button, but the release lands at (10, 200), off the button, so no click
    // happens.
    page.HandleRelease(1, 10, 200);  // released elsewhere: no click
    EXPECT_FALSE(page.IsEnded());
    page.HandlePress(1, r.left + 5, r.top + 5, 0, 0, 0);
    page.HandleRelease(1, r.left + 5, r.top + 5);
    EXPECT_TRUE(page.IsEnded());
    EXPECT_EQ(page.GetResult(), IDCANCEL);
}

TEST_F(SkinPage, EnterAndEscAreSwallowed) {
    // Return, keypad Enter and Escape are swallowed, and the page still does not end; other keys
    // such as a and Tab are passed on.
    EXPECT_TRUE(page.PreTranslateKeyDown(GDK_KEY_Return));
    EXPECT_TRUE(page.PreTranslateKeyDown(GDK_KEY_KP_Enter));
    EXPECT_TRUE(page.PreTranslateKeyDown(GDK_KEY_Escape));
    EXPECT_FALSE(page.PreTranslateKeyDown(GDK_KEY_a));
    EXPECT_FALSE(page.PreTranslateKeyDown(GDK_KEY_Tab));
    EXPECT_FALSE(page.IsEnded());
}

TEST_F(SkinPage, PaintsColourOrStretchedImageAndThenItsControls) {
    Probe probe;
    probe.Create(&page, 1, skin::Rect{300, 200, 320, 220}, true);
    {
        Canvas c(400, 300, 0xFFFFFF);
        page.PaintCanvas(c.cr());
        // With no image the page fills with its background colour. The probe then paints over its
        // own 300..319 × 200..219, and (321, 210) is already outside it.
        EXPECT_EQ(c.at(5, 5), 0x1C1C1Cu);
        EXPECT_EQ(c.at(310, 210), 0x0000FFu);
        EXPECT_EQ(c.at(321, 210), 0x1C1C1Cu);
    }
    ASSERT_EQ(LoadPngResource(page.m_backgroundImage, 11100), 1);
    {
        Canvas c(400, 300, 0xFFFFFF);
        // Loading an image is not enough; m_hasBackgroundImage must be set before it is drawn.
        page.PaintCanvas(c.cr());  // image set but not switched on
        EXPECT_EQ(c.at(5, 5), 0x1C1C1Cu);
    }
    page.m_hasBackgroundImage = 1;
    {
        Canvas c(400, 300, 0xFFFFFF);
        page.PaintCanvas(c.cr());
        // The 820 × 570 stand-in has a 90-pixel green band over white; at 400 × 300
        // the band ends near 47.
        EXPECT_TRUE(closeTo(c.at(5, 5), 0x5A8600, 8));
        EXPECT_TRUE(closeTo(c.at(5, 44), 0x5A8600, 8));
        EXPECT_TRUE(closeTo(c.at(5, 52), 0xFFFFFF, 8));
        // Controls are still painted over the image.
        EXPECT_EQ(c.at(310, 210), 0x0000FFu);
    }
}

TEST_F(SkinPage, FrameKeepsItsChildrenWhereTheyWereWhenResized) {
    // The frame page lays out nothing on a size change; pages place their controls.
    const skin::Rect bar = page.m_scrollBar.GetRect();
    // Growing the page to 500 × 400 leaves the bar at its old left and bottom, where a laid-out
    // bar would follow the new right edge.
    page.SetPageSize(500, 400);
    EXPECT_EQ(page.m_scrollBar.GetRect().left, bar.left);
    EXPECT_EQ(page.m_scrollBar.GetRect().bottom, bar.bottom);
}

TEST_F(SkinPage, SpinnerAnimatesOnlyWhileShown) {
    CArdSpinner& spinner = page.m_spinner;
    ASSERT_TRUE(spinner.IsAnimated());
    EXPECT_FALSE(spinner.IsAnimating());
    // Showing the spinner starts its animation; hiding it stops it.
    spinner.ShowWindow(true);
    EXPECT_TRUE(spinner.IsAnimating());
    // The frame's pixels (the decoder may reuse one pixbuf for every frame).
    auto pixels = [&] {
        GdkPixbuf* f = spinner.CurrentFrame();
        if (!f) return std::string();
        return std::string(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(f)), gdk_pixbuf_get_byte_length(f));
    };
    const std::string first = pixels();
    ASSERT_FALSE(first.empty());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pixels() == first && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    EXPECT_NE(pixels(), first);
    spinner.ShowWindow(false);
    EXPECT_FALSE(spinner.IsAnimating());

    CArdSpinner missing;
    // With no picture for this id, Load fails and leaves the spinner empty, with no current frame.
    EXPECT_FALSE(missing.Load(4242));  // no such GIF: an empty spinner
    EXPECT_FALSE(missing.HasPicture());
    EXPECT_EQ(missing.CurrentFrame(), nullptr);
}

TEST_F(SkinPage, MessagesFromAnotherThreadRunOnThePageThread) {
    std::thread::id ranOn;
    // Returns the sum of both parameters, so 40 and 2 give 42, and records the thread it ran on.
    page.OnMessageId(5160, [&](std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
        ranOn = std::this_thread::get_id();
        return static_cast<std::intptr_t>(w) + l;
    });
    // −1 marks "no answer yet". The handler's 42 can never be −1.
    std::atomic<std::intptr_t> answer{-1};
    // The worker's SendMessage blocks until the handler has run on the thread that iterates the
    // main context, here the test's own thread.
    std::thread worker([&] { answer = page.SendMessage(5160, 40, 2); });
    while (answer.load() == -1)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::yield();
    worker.join();
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    int posted = 0;
    page.OnMessageId(5161, [&](std::uintptr_t, std::intptr_t) -> std::intptr_t { return ++posted; });
    std::thread([&] { page.PostMessage(5161); }).join();
    // PostMessage returned and its thread ended, yet the handler has not run. It waits in the
    // queue until the main context is iterated.
    EXPECT_EQ(posted, 0);
    while (posted == 0) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(posted, 1);
}
