// The skinned controls without a display: state choice from the page's pointer
// events, what each state draws, the selection bar, pictures against text, the
// static's flags, the progress bar's fill, the background copy and clicks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SkinTestSupport.h"
#include "setup/skin/ArdButton.h"
#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/ArdHtmlView.h"
#include "setup/skin/ArdProgress.h"
#include "setup/skin/ArdStatic.h"

namespace {

// The colour the page paints where no control draws; the corner test reads it outside a button's
// round cut.
constexpr COLORREF kPageBack = 0x1C1C1C;
constexpr COLORREF kGreen = 0x5A8600;  // the stand-in pictures' colour

// A bare 400 × 300 page, the same size as the canvas that paint() creates.
class Page : public CArdDialogBase {
public:
    Page() : CArdDialogBase(3000) {}
    int OnInitDialog() override {
        CArdDialogBase::OnInitDialog();
        SetPageSize(400, 300);
        return 1;
    }
};

// Distinct colours per state: text and back of disabled, normal, pressed, hover.
ArdButtonStyle buttonStyle() {
    ArdButtonStyle s;
    s.textDisabled = 0x808080;
    s.textNormal = 0x00FFFF;
    s.textPressed = 0xFF00FF;
    s.textHover = 0xFFFF00;
    s.backDisabled = 0x404040;
    s.backNormal = 0x800000;
    s.backPressed = 0x008000;
    s.backHover = 0x000080;
    s.borderColour = 0xFFFFFF;
    s.canvasColour = 0x303030;
    s.fontSize = 16;
    s.fontFace = "Microsoft YaHei";
    s.radius = 6;
    s.borderStates = kArdBorderHover | kArdBorderPressed;
    return s;
}

// 80 × 32 at (100, 100); drive() puts the pointer inside it at (120, 110).
const skin::Rect kButtonRect{100, 100, 180, 132};

class SkinControls : public ::testing::Test {
protected:
    // The page is created without a display; the tests feed it pointer events through
    // HandleMotion, HandlePress and HandleRelease and paint it onto an image.
    void SetUp() override { page.CreateDetached(); }

    // Paints the page and answers the pixel at (x, y) of control `c`.
    COLORREF pixel(const CControl& c, int x, int y) {
        // Each call repaints first, so any state change since the last read shows; x and y are
        // relative to the control.
        paint();
        return canvas->at(c.GetRect().left + x, c.GetRect().top + y);
    }
    void paint() {
        // A new canvas, cleared to black on every paint, so no pixels from earlier cases are
        // counted.
        canvas = std::make_unique<Canvas>(400, 300, 0);
        page.PaintCanvas(canvas->cr());
    }
    // How many pixels of control `c` are close to `colour`.
    int count(const CControl& c, COLORREF colour, int tolerance = 40) {
        paint();
        const skin::Rect& r = c.GetRect();
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) n += closeTo(canvas->at(x, y), colour, tolerance) ? 1 : 0;
        return n;
    }
    // Id 1200 is the one the click test listens for; at 96 dpi nothing is scaled.
    void attach(CArdButton& b, const ArdButtonStyle& style, const std::string& text = "Go") {
        ASSERT_EQ(b.AttachItem(1200, &page, style, 96), 1);
        b.SetText(text);
        b.SetBounds(kButtonRect.left, kButtonRect.top, kButtonRect.width(), kButtonRect.height());
    }
    // Pointer steps: "in" moves over the control, "out" away, "down"/"up" the button.
    void drive(const std::string& steps) {
        int x = 5, y = 5;
        size_t start = 0;
        while (start < steps.size()) {
            size_t end = steps.find(' ', start);
            if (end == std::string::npos) end = steps.size();
            std::string step = steps.substr(start, end - start);
            start = end + 1;
            if (step == "in") {
                x = kButtonRect.left + 20;
                y = kButtonRect.top + 10;
                page.HandleMotion(x, y);
            } else if (step == "out") {
                x = 5;
                y = 5;
                page.HandleMotion(x, y);
            } else if (step == "down") {
                page.HandlePress(1, x, y, x, y, 0);
            } else if (step == "up") {
                page.HandleRelease(1, x, y);
            }
        }
    }

    Page page;
    std::unique_ptr<Canvas> canvas;
};

}  // namespace

TEST_F(SkinControls, StateComesFromThePointerDisabledOverPressedOverHover) {
    struct Case {
        const char* steps;
        bool disabled, selected;
        int button, icon;
    };
    // Each case is checked on a button and on an icon button with the same steps; the expected
    // order is disabled over pressed over hover.
    const Case cases[] = {
        {"", false, false, kArdStateNormal, kArdStateNormal},
        {"in", false, false, kArdStateHover, kArdStateHover},
        {"in out", false, false, kArdStateNormal, kArdStateNormal},
        {"in down", false, false, kArdStatePressed, kArdStatePressed},
        // A press held after the pointer left: the button draws normal, the icon button stays pressed.
        {"in down out", false, false, kArdStateNormal, kArdStatePressed},
        {"in down out in", false, false, kArdStatePressed, kArdStatePressed},
        {"in down up", false, false, kArdStateHover, kArdStateHover},
        // Selection is drawn as pressed on the button only.
        {"", false, true, kArdStatePressed, kArdStateNormal},
        {"in", false, true, kArdStatePressed, kArdStateHover},
        {"in", true, false, kArdStateDisabled, kArdStateDisabled},
        {"in down", true, true, kArdStateDisabled, kArdStateDisabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("steps \"") + c.steps + "\" disabled " + std::to_string(c.disabled) + " selected " +
                     std::to_string(c.selected));
        {
            CArdButton b;
            attach(b, buttonStyle());
            b.EnableWindow(!c.disabled);
            b.m_selected = c.selected;
            drive(c.steps);
            EXPECT_EQ(b.CurrentState(), c.button);
            // Clears the held press and the hover so the next control starts from a pointer at
            // rest.
            drive("up out");
        }
        {
            CArdIconButton b;
            ArdIconButtonStyle s;
            // The icon button uses the default style; only its state is checked, not its drawing.
            ASSERT_EQ(b.AttachItem(1201, &page, s, 96), 1);
            b.SetBounds(kButtonRect.left, kButtonRect.top, kButtonRect.width(), kButtonRect.height());
            b.EnableWindow(!c.disabled);
            b.m_selected = c.selected;
            drive(c.steps);
            EXPECT_EQ(b.CurrentState(), c.icon);
            drive("up out");
        }
    }
}

// Each state's back, text and top-edge colours are read back; the edge shows the outline only in
// the states that borderStates names.
TEST_F(SkinControls, EachButtonStateDrawsItsColoursAndOutline) {
    const ArdButtonStyle s = buttonStyle();
    struct Case {
        const char* steps;
        bool disabled;
        COLORREF back, text, edge;  // edge: the top row's middle pixel (outline or fill)
    };
    const Case cases[] = {
        {"", true, s.backDisabled, s.textDisabled, s.backDisabled},
        {"", false, s.backNormal, s.textNormal, s.backNormal},
        {"in down", false, s.backPressed, s.textPressed, s.borderColour},
        {"in", false, s.backHover, s.textHover, s.borderColour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("steps \"") + c.steps + "\" disabled " + std::to_string(c.disabled));
        CArdButton b;
        attach(b, s);
        b.EnableWindow(!c.disabled);
        drive(c.steps);
        // (4, 16) is at the left edge, halfway down the 32 px button, away from the text.
        EXPECT_TRUE(closeTo(pixel(b, 4, 16), c.back, 4)) << std::hex << pixel(b, 4, 16);
        EXPECT_TRUE(closeTo(pixel(b, 40, 0), c.edge, 4)) << std::hex << pixel(b, 40, 0);
        // Outside the rounded fill: the canvas colour.
        EXPECT_TRUE(closeTo(pixel(b, 0, 0), s.canvasColour, 4)) << std::hex << pixel(b, 0, 0);
        // The text is centred in the state's colour.
        EXPECT_GT(count(b, c.text), 5);
        const skin::Rect& r = b.GetRect();
        // The bounds start inverted so that the first text pixel found sets both of them.
        int textLeft = r.right, textRight = r.left;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                if (closeTo(canvas->at(x, y), c.text, 40)) {
                    textLeft = std::min(textLeft, x);
                    textRight = std::max(textRight, x);
                }
        // The button spans x 100 to 180, so the text's middle should be within 3 px of 140.
        EXPECT_NEAR((textLeft + textRight) / 2.0, (r.left + r.right) / 2.0, 3);
        drive("up out");
    }
}

TEST_F(SkinControls, SelectionBarUnderTheTextOfASelectedButton) {
    CArdButton b;
    attach(b, buttonStyle());
    b.m_selected = 1;
    // Here w is 80 and h is 32.
    const int w = kButtonRect.width(), h = kButtonRect.height();
    // Without the bar flag: pressed look only.
    EXPECT_TRUE(closeTo(pixel(b, w / 2, h - 5), buttonStyle().backPressed, 4));
    b.m_showSelectionBar = 1;
    // The bar: from 8 to w - 9, rows h - 6 to h - 3.
    for (int y : {h - 6, h - 3})
        for (int x : {8, w / 2, w - 9})
            EXPECT_TRUE(closeTo(pixel(b, x, y), kArdSelectionBarColour, 4)) << x << "," << y;
    // Points just outside the bar, at columns 7 and 72 and rows 25 and 30, must still show the
    // pressed fill.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{7, h - 4}, {w - 8, h - 4}, {w / 2, h - 7}, {w / 2, h - 2}})
        EXPECT_TRUE(closeTo(pixel(b, x, y), buttonStyle().backPressed, 4)) << x << "," << y;
    // Not selected: no bar.
    b.m_selected = 0;
    // Row 28 was bar colour while selected; unselected it shows the normal fill.
    EXPECT_TRUE(closeTo(pixel(b, w / 2, h - 4), buttonStyle().backNormal, 4));
}

// Pictures are used only when the normal picture is set; the first case sets every other state's
// picture but not the normal one, and so draws text.
TEST_F(SkinControls, PicturesOnlyWithTheNormalPictureSet) {
    struct Case {
        int disabled, normal, pressed, hover;
        bool pictures;
    };
    const Case cases[] = {
        {149, 0, 149, 149, false},
        {0, 149, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("normal picture " + std::to_string(c.normal));
        ArdButtonStyle s = buttonStyle();
        s.imageDisabled = c.disabled;
        s.imageNormal = c.normal;
        s.imagePressed = c.pressed;
        s.imageHover = c.hover;
        CArdButton b;
        attach(b, s);
        EXPECT_EQ(b.m_hasImages, c.pictures ? 1 : 0);
        // The disabled state gets a picture only when its own id is set, even when the button uses
        // pictures.
        EXPECT_EQ(static_cast<bool>(b.m_image[kArdStateDisabled]), c.pictures && c.disabled);
        EXPECT_EQ(count(b, kGreen, 10) > 50, c.pictures);
        EXPECT_EQ(count(b, s.textNormal) > 5, !c.pictures);
        // A state without its picture draws neither picture nor text.
        if (c.pictures) {
            drive("in");
            EXPECT_LT(count(b, kGreen, 10), 5);
            EXPECT_LT(count(b, s.textHover), 5);
            drive("out");
        }
    }
}

// The placeholder's rectangle (20, 20) to (120, 60) is 100 wide; the button takes over its id,
// place and text.
TEST_F(SkinControls, ButtonDrawsOnlyOnceGivenBoundsAndIsCutRound) {
    CControl placeholder;
    placeholder.Create(&page, 1300, skin::Rect{20, 20, 120, 60}, true);
    placeholder.SetWindowText("&Next");
    ArdButtonStyle s = buttonStyle();
    s.radius = 10;
    CArdButton b;
    ASSERT_EQ(b.AttachItem(1300, &page, s, 96), 1);
    // The placeholder's place and text pass to the button.
    EXPECT_EQ(page.GetDlgItem(1300), &b);
    EXPECT_EQ(b.GetRect().left, 20);
    EXPECT_EQ(b.GetRect().width(), 100);
    EXPECT_EQ(b.GetWindowText(), "&Next");
    // Before SetBounds not one pixel of the fill is drawn.
    EXPECT_EQ(count(b, s.backNormal, 4), 0);
    b.SetBounds(20, 20, 100, 40);
    // The drawing rectangle reaches 2 px beyond the 100 × 40 bounds on each side: −2, −2 to 102,
    // 42.
    EXPECT_EQ(b.m_drawRect.left, -2);
    EXPECT_EQ(b.m_drawRect.top, -2);
    EXPECT_EQ(b.m_drawRect.right, 102);
    EXPECT_EQ(b.m_drawRect.bottom, 42);
    EXPECT_GT(count(b, s.backNormal, 4), 1000);
    // The window's round cut leaves the very corner to the page; inside it the
    // canvas colour fills behind the round shape.
    EXPECT_TRUE(closeTo(pixel(b, 0, 0), kPageBack, 4)) << std::hex << pixel(b, 0, 0);
    EXPECT_TRUE(closeTo(pixel(b, 1, 1), s.canvasColour, 4)) << std::hex << pixel(b, 1, 1);
}

// At 144 dpi sizes grow by 144 / 96, so a 12 px font becomes 18; the button's radius stays
// unscaled.
TEST_F(SkinControls, AttachScalesWhatTheStyleMarks) {
    ArdButtonStyle bs = buttonStyle();
    bs.fontSize = 12;
    bs.radius = 5;
    CArdButton b;
    ASSERT_EQ(b.AttachItem(1400, &page, bs, 144), 1);
    EXPECT_EQ(b.m_fontHeight, 18);
    EXPECT_EQ(b.m_radius, 5);  // not scaled
    EXPECT_EQ(b.m_font.height, 18);

    ArdIconButtonStyle is;
    is.iconX = 10, is.iconY = 4, is.iconWidth = 20, is.iconHeight = 22, is.textX = 40, is.textY = 6;
    is.fontSize = 12, is.radius = 4, is.iconNormal = 110;
    CArdIconButton ib;
    ASSERT_EQ(ib.AttachItem(1401, &page, is, 144), 1);
    // The icon button also scales its radius: 10, 4, 20, 22, 40, 6, 12 and 4 become 15, 6, 30, 33,
    // 60, 9, 18 and 6.
    EXPECT_EQ(std::vector<int>({ib.m_iconX, ib.m_iconY, ib.m_iconWidth, ib.m_iconHeight, ib.m_textX, ib.m_textY,
                                ib.m_fontHeight, ib.m_radius}),
              std::vector<int>({15, 6, 30, 33, 60, 9, 18, 6}));
    // Only the second picture set is given, and that alone is enough for the button to count as
    // having pictures.
    EXPECT_EQ(ib.m_hasImages, 1);
    EXPECT_TRUE(ib.m_icon[kArdStateNormal]);
    EXPECT_FALSE(ib.m_image[kArdStateNormal]);

    ArdStaticStyle ss;
    ss.fontSize = 14;
    CArdStatic st;
    ASSERT_EQ(st.AttachItem(1402, &page, ss, 120), 1);
    // 14 × 120 / 96 is 17.5, which is stored as 17.
    EXPECT_EQ(st.m_fontHeight, 17);

    // Without a page to attach to, AttachItem answers 0.
    EXPECT_EQ(b.AttachItem(1403, nullptr, bs, 96), 0);
}

TEST_F(SkinControls, IconButtonPlacesItsPicture) {
    // The 60 × 60 stand-in 110: a green rounded square whose left column is solid
    // from row 12 to row 48.
    struct Case {
        int box, natural;
        int firstGreen;  // first green column from the box's left edge
    };
    const Case cases[] = {
        {64, 1, 3},  // d = 4: 2 + 0 + 1
        {65, 1, 4},  // d = 5: 2 + 1 + 1
        {50, 1, 0},  // smaller box: no offset
        {30, 0, 0},  // scaled into the box
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("box " + std::to_string(c.box) + " natural " + std::to_string(c.natural));
        ArdIconButtonStyle s;
        s.backNormal = 0x202020;
        s.iconX = 10, s.iconY = 5, s.iconWidth = c.box, s.iconHeight = c.box;
        s.imageNormal = 110;
        CArdIconButton b;
        ASSERT_EQ(b.AttachItem(1500, &page, s, 96), 1);
        b.m_iconNaturalSize = c.natural;
        b.SetBounds(100, 100, 120, 80);
        // For natural size the test row lies 30 rows into the picture, for example 5 + 3 + 30 = 38
        // for the 64 box; a scaled picture is tested on its box's middle row.
        const int y = 5 + (c.natural ? c.firstGreen + 30 : c.box / 2);
        EXPECT_TRUE(closeTo(pixel(b, 10 + c.firstGreen, y), kGreen, 30)) << std::hex << pixel(b, 10 + c.firstGreen, y);
        // The column just left of the first green one must show the back colour, which pins the
        // offset exactly rather than only at most.
        if (c.firstGreen > 0) {
            EXPECT_TRUE(closeTo(pixel(b, 10 + c.firstGreen - 1, y), 0x202020, 4))
                << std::hex << pixel(b, 10 + c.firstGreen - 1, y);
        }
    }
}

TEST_F(SkinControls, SelectedIconButtonShowsTheSecondPictureSet) {
    ArdIconButtonStyle s;
    s.backNormal = 0x202020;
    s.iconX = 10, s.iconY = 5, s.iconWidth = 30, s.iconHeight = 30;
    s.imageNormal = 101;  // a white bar on nothing
    s.iconNormal = 110;   // green
    CArdIconButton b;
    ASSERT_EQ(b.AttachItem(1501, &page, s, 96), 1);
    b.SetBounds(100, 100, 120, 80);
    EXPECT_TRUE(closeTo(pixel(b, 12, 10), 0x202020, 4)) << std::hex << pixel(b, 12, 10);
    b.m_selected = 1;
    // A selected icon button switches to the second picture set while its state stays normal.
    EXPECT_TRUE(closeTo(pixel(b, 12, 10), kGreen, 30)) << std::hex << pixel(b, 12, 10);
    EXPECT_EQ(b.CurrentState(), kArdStateNormal);
}

TEST_F(SkinControls, IconButtonTextStartsAtItsOrigin) {
    ArdIconButtonStyle s;
    s.backNormal = 0x202020;
    s.textNormal = 0x00FFFF;
    s.textX = 50, s.textY = 20, s.fontSize = 16;
    CArdIconButton b;
    ASSERT_EQ(b.AttachItem(1502, &page, s, 96), 1);
    b.SetText("Wi");
    b.SetBounds(100, 100, 120, 60);
    paint();
    // The sentinels stay at 1000 if no text pixel is found, which fails the bounds checks below.
    int left = 1000, top = 1000;
    for (int y = 100; y < 160; ++y)
        for (int x = 100; x < 220; ++x)
            if (closeTo(canvas->at(x, y), s.textNormal, 60)) {
                left = std::min(left, x - 100);
                top = std::min(top, y - 100);
            }
    // The text's ink should start within 3 px of textX; vertically it may sit up to 16 px below
    // textY, for the glyphs' own spacing.
    EXPECT_GE(left, 50);
    EXPECT_LE(left, 53);
    EXPECT_GE(top, 20);
    EXPECT_LE(top, 36);
}

namespace {

// The sentinels leave right at −1 until a pixel is recorded, which is what any() tests.
struct Ink {
    int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
    bool any() const { return right >= 0; }
};

}  // namespace

TEST_F(SkinControls, StaticFlagsBecomeFontAndFormat) {
    const std::string longText = "Every word of this sentence goes onto the page in its place";
    struct Case {
        int flags;
        unsigned format;
        const char* text;
        enum { Left, Centre, Right } align;
        bool wrapped;
    };
    const Case cases[] = {
        {0x120, 0x8A25, "Quon", Case::Centre, false},
        {0x220, 0xAA15, longText.c_str(), Case::Centre, true},
        {0x240, 0xAA14, longText.c_str(), Case::Left, true},
        {0x180, 0x8A26, "Quon", Case::Right, false},
        {0x000, 0x8A24, "Quon", Case::Left, false},
        {0x100, 0x8A24, longText.c_str(), Case::Left, false},  // one line, cut with an ellipsis
    };
    // The rectangle is 200 × 80 with its middle at x 120; the ink is every pixel with red above
    // 128, which is white text on the black back.
    const skin::Rect rc{20, 40, 220, 120};
    for (const Case& c : cases) {
        SCOPED_TRACE("flags 0x" + std::to_string(c.flags));
        CControl placeholder;
        placeholder.Create(&page, 1600, rc, true);
        placeholder.SetWindowText(c.text);
        ArdStaticStyle s;
        s.textColour = 0xFFFFFF;
        s.backColour = 0x000000;
        s.fontSize = 16;
        s.flags = c.flags;
        CArdStatic st;
        ASSERT_EQ(st.AttachItem(1600, &page, s, 96), 1);
        // The format is checked exactly against each case; both the flags and the format are
        // compared as plain numbers.
        EXPECT_EQ(st.m_textFormat, c.format) << std::hex << st.m_textFormat;
        EXPECT_EQ(st.m_text, c.text);
        paint();
        Ink ink;
        for (int y = rc.top; y < rc.bottom; ++y)
            for (int x = rc.left; x < rc.right; ++x)
                if (skin::Red(canvas->at(x, y)) > 128) {
                    ink.left = std::min(ink.left, x);
                    ink.right = std::max(ink.right, x);
                    ink.top = std::min(ink.top, y);
                    ink.bottom = std::max(ink.bottom, y);
                }
        ASSERT_TRUE(ink.any());
        if (c.align == Case::Left) {
            EXPECT_LE(ink.left, rc.left + 3);
        }
        if (c.align == Case::Right) {
            EXPECT_GE(ink.right, rc.right - 4);
        }
        if (c.align == Case::Centre) {
            EXPECT_NEAR((ink.left + ink.right) / 2.0, (rc.left + rc.right) / 2.0, 6) << ink.left << "-" << ink.right;
        }
        // A single 16 px line stays within 24 rows, so a taller ink area means the text wrapped.
        EXPECT_EQ(ink.bottom - ink.top > 24, c.wrapped) << ink.top << "-" << ink.bottom;
        // The ink never reaches the last column, which the ellipsis case checks for text too long
        // for one line.
        EXPECT_LE(ink.right, rc.right - 1);
    }
}

TEST_F(SkinControls, StaticFontFlags) {
    struct Case {
        int flags;
        int weight, italic, underline, strikeOut, quality;
    };
    const Case cases[] = {
        {0x00, FW_NORMAL, 0, 0, 0, DEFAULT_QUALITY},
        {0x1F, FW_BOLD, 1, 1, 1, ANTIALIASED_QUALITY},
        {0x0A, FW_NORMAL, 1, 0, 1, DEFAULT_QUALITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags 0x" + std::to_string(c.flags));
        ArdStaticStyle s;
        s.flags = c.flags;
        CArdStatic st;
        ASSERT_EQ(st.AttachItem(1601, &page, s, 96), 1);
        // The cases fix how the flags map onto weight, italic, underline, strike-out and quality;
        // the font built from them must agree.
        EXPECT_EQ(std::vector<int>({st.m_fontWeight, st.m_italic, st.m_underline, st.m_strikeOut, st.m_fontQuality}),
                  std::vector<int>({c.weight, c.italic, c.underline, c.strikeOut, c.quality}));
        EXPECT_EQ(st.m_font.weight, c.weight);
        EXPECT_EQ(st.m_font.strikeOut, c.strikeOut != 0);
    }
}

TEST_F(SkinControls, BoldStaticMeasuresWiderAndButtonsMeasureTheirText) {
    // Each call builds its own placeholder and static with id 1700, both gone when the lambda
    // returns, and answers the measured width of the same text.
    auto width = [&](int flags, const char* face) {
        CControl placeholder;
        placeholder.Create(&page, 1700, skin::Rect{0, 0, 100, 20}, true);
        placeholder.SetWindowText("Install Quon now");
        ArdStaticStyle s;
        s.fontSize = 16;
        s.fontFace = face;
        s.flags = flags;
        CArdStatic st;
        st.AttachItem(1700, &page, s, 96);
        return st.GetTextWidth();
    };
    for (const char* face : {"DejaVu Sans", "Microsoft YaHei"}) {
        SCOPED_TRACE(face);
        EXPECT_GT(width(kArdStaticBold, face), width(0, face));
        EXPECT_GT(width(0, face), 50);
    }
    CArdButton b;
    attach(b, buttonStyle(), "Go");
    const int narrow = b.GetTextWidth();
    b.SetText("Go further");
    EXPECT_GT(narrow, 0);
    EXPECT_GT(b.GetTextWidth(), narrow);
}

TEST_F(SkinControls, StaticShowsTheSecondPictureOrElseText) {
    struct Case {
        std::array<int, 4> ids;
        bool picture;
    };
    // Only the second id decides: the first case sets the other three but not the second, and so
    // shows text.
    const Case cases[] = {
        {{110, 0, 110, 110}, false},
        {{0, 110, 0, 0}, true},
    };
    for (const Case& c : cases) {
        CControl placeholder;
        placeholder.Create(&page, 1800, skin::Rect{20, 20, 140, 80}, true);
        placeholder.SetWindowText("Quon");
        ArdStaticStyle s;
        s.textColour = 0x00FFFF;
        s.backColour = 0x202020;
        s.fontSize = 16;
        s.imageIds = c.ids;
        CArdStatic st;
        ASSERT_EQ(st.AttachItem(1800, &page, s, 96), 1);
        EXPECT_EQ(st.m_imageMode, c.picture ? 1 : 0);
        EXPECT_EQ(count(st, s.textColour) > 5, !c.picture);
        // Stretched over the whole 120 × 60 rectangle.
        EXPECT_EQ(closeTo(pixel(st, 1, 30), kGreen, 30), c.picture) << std::hex << pixel(st, 1, 30);
        EXPECT_EQ(closeTo(pixel(st, 118, 30), kGreen, 30), c.picture) << std::hex << pixel(st, 118, 30);
    }
}

TEST_F(SkinControls, StaticSetTextAndBottomLine) {
    ArdStaticStyle s;
    s.textColour = 0x00FFFF;
    s.backColour = 0x202020;
    s.fontSize = 16;
    CArdStatic st;
    ASSERT_EQ(st.AttachItem(1801, &page, s, 96), 1);
    // This static has no placeholder and no text, so nothing in the text colour is drawn until
    // SetText.
    st.MoveWindow(20, 20, 120, 30);
    EXPECT_EQ(count(st, s.textColour), 0);
    st.SetText("Ready");
    EXPECT_EQ(st.GetWindowText(), "Ready");
    EXPECT_GT(count(st, s.textColour), 5);
    // Drawn over the page's background copy: only the stored text changes.
    st.m_directPaint = 0;
    st.SetText("Later");
    EXPECT_EQ(st.m_text, "Later");
    EXPECT_EQ(st.GetWindowText(), "Ready");
    st.m_underlineMode = 1;
    st.m_bottomLine = 1;
    // The line lies on the last row (29 of 30); the row above it still shows the back colour.
    EXPECT_TRUE(closeTo(pixel(st, 60, 29), kArdStaticBottomLineColour, 2));
    EXPECT_TRUE(closeTo(pixel(st, 2, 28), s.backColour, 2));
}

TEST_F(SkinControls, ProgressBarFillsPositionTimesWidthOverRange) {
    constexpr COLORREF kBar = 0x00C000, kTrack = 0x505050, kBack = 0x101010;
    struct Case {
        int lower, upper, position;
        int barPixels;  // bar pixels on the middle row
    };
    // The expected bar widths on a 200 px track are 0, 199, 99 and 49 pixels; the 0–0 range draws
    // no bar.
    const Case cases[] = {
        {0, 100, 0, 0},   {0, 100, 100, 199},                // full: W - 1
        {0, 100, 50, 99}, {0, 1000, 250, 49}, {0, 0, 0, 0},  // an empty range draws no bar
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " of " + std::to_string(c.lower) + "-" + std::to_string(c.upper));
        CControl placeholder;
        placeholder.Create(&page, 1900, skin::Rect{50, 50, 250, 70}, true);
        CArdProgressCtrl p;
        ASSERT_EQ(p.AttachItem(1900, &page, kBar, kTrack, kBack, 0xFFFFFF, 0), 1);
        // The width comes from the placeholder, but the height is 8 although the placeholder is 20
        // rows tall.
        EXPECT_EQ(p.GetRect().width(), 200);
        EXPECT_EQ(p.GetRect().height(), 8);
        p.SetRange(c.lower, c.upper);
        p.SetPos(c.position);
        paint();
        int bar = 0, track = 0;
        for (int x = 50; x < 250; ++x) {
            // Row 53 is three rows into the bar, which spans rows 50 to 57.
            bar += closeTo(canvas->at(x, 53), kBar, 4) ? 1 : 0;
            track += closeTo(canvas->at(x, 53), kTrack, 4) ? 1 : 0;
        }
        EXPECT_EQ(bar, c.barPixels);
        // Bar and track together cover 199 of the 200 columns; the last one, x 249, shows the
        // backdrop.
        EXPECT_EQ(bar + track, 199);
        EXPECT_TRUE(closeTo(canvas->at(249, 53), kBack, 4));
        if (c.barPixels == 0) {
            EXPECT_EQ(count(p, kBar, 60), 0);
        }
    }
}

TEST_F(SkinControls, ProgressPositionStaysInRange) {
    CArdProgressCtrl p;
    ASSERT_EQ(p.AttachItem(1901, &page, 0xFF, 0x00, 0x00, 0, 0), 1);
    p.SetRange(10, 20);
    // SetPos answers 10 here, while the stored position is clamped to the upper bound of 20.
    EXPECT_EQ(p.SetPos(50), 10);
    EXPECT_EQ(p.GetPos(), 20);
    p.SetPos(-5);
    // Below the range the position is clamped to the lower bound, 10.
    EXPECT_EQ(p.GetPos(), 10);
}

TEST_F(SkinControls, ControlsCopyThePageBackgroundBehindThem) {
    // A snapshot in one colour with another colour exactly behind the controls.
    constexpr COLORREF kElsewhere = 0x0000FF, kBehind = 0x00FF00;
    cairo_surface_t* snap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300);
    cairo_t* cr = cairo_create(snap);
    skin::SetSourceColour(cr, kElsewhere);
    cairo_paint(cr);
    skin::SetSourceColour(cr, kBehind);
    // The snapshot is green over (100, 100) to (200, 140), which covers all three controls below,
    // and blue elsewhere.
    cairo_rectangle(cr, 100, 100, 100, 40);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The surface is not destroyed here; it passes into the page's snapshot.
    page.m_backgroundSnapshot = skin::AdoptSurface(snap);

    CArdButton b;
    attach(b, buttonStyle());
    // With the fill off and no text, the button's pixel (110, 110) can only come from the
    // snapshot.
    b.m_fillBackground = 0;
    b.SetText("");
    b.m_parentBackground = &page.m_backgroundSnapshot;
    EXPECT_TRUE(closeTo(pixel(b, 10, 10), kBehind, 2)) << std::hex << pixel(b, 10, 10);
    // Removes the button so it no longer draws over the area the next control reads.
    b.DestroyWindow();

    CArdStatic st;
    ArdStaticStyle ss;
    ASSERT_EQ(st.AttachItem(2000, &page, ss, 96), 1);
    st.MoveWindow(110, 110, 50, 20);
    st.m_fillBackground = 0;
    st.m_directPaint = 0;
    st.m_parentBackground = &page.m_backgroundSnapshot;
    EXPECT_TRUE(closeTo(pixel(st, 5, 5), kBehind, 2)) << std::hex << pixel(st, 5, 5);
    st.DestroyWindow();

    CArdProgressCtrl p;
    ASSERT_EQ(p.AttachItem(2001, &page, 0xFF, 0x505050, 0x101010, 0, 0), 1);
    p.MoveWindow(100, 130, 100, 10);
    p.m_parentBackground = &page.m_backgroundSnapshot;
    // Column 99 of the bar lies outside its drawn track, at (199, 135), which is still inside the
    // green rectangle.
    EXPECT_TRUE(closeTo(pixel(p, 99, 5), kBehind, 2)) << std::hex << pixel(p, 99, 5);

    // Without a snapshot nothing is copied.
    page.m_backgroundSnapshot.reset();
    // Once the snapshot is reset, the same pixel falls back to the control's back colour.
    EXPECT_TRUE(closeTo(pixel(p, 99, 5), 0x101010, 2)) << std::hex << pixel(p, 99, 5);
}

TEST_F(SkinControls, ClickOnAButtonSendsItsIdAndStaticsLetPressesThrough) {
    int commands = 0;
    page.OnCommandId(1200, [&] { ++commands; });
    CArdButton b;
    attach(b, buttonStyle());
    struct Case {
        const char* steps;
        bool disabled;
        int commands;
    };
    // A command is sent only when the release lands over an enabled button; leaving and coming
    // back before the release still counts.
    const Case cases[] = {
        {"in down up", false, 1},
        {"in down out up", false, 0},
        {"in down out in up", false, 1},
        {"in down up", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        commands = 0;
        b.EnableWindow(!c.disabled);
        drive(c.steps);
        EXPECT_EQ(commands, c.commands);
        drive("out");
    }

    // A static over the page: a press on it reaches the page (which moves).
    CArdStatic st;
    ArdStaticStyle ss;
    ASSERT_EQ(st.AttachItem(2100, &page, ss, 96), 1);
    st.MoveWindow(10, 200, 100, 20);
    // The detached window counts the moves the page starts; a press on a static passes through to
    // the page and starts one.
    auto& window = static_cast<DetachedWindow&>(page.Window());
    const int moves = window.moves;
    page.HandlePress(1, 20, 210, 20, 210, 0);
    page.HandleRelease(1, 20, 210);
    EXPECT_EQ(window.moves, moves + 1);
    // A progress bar takes the press.
    CArdProgressCtrl p;
    ASSERT_EQ(p.AttachItem(2101, &page, 0, 0, 0, 0, 0), 1);
    p.MoveWindow(10, 240, 100, 8);
    page.HandlePress(1, 20, 242, 20, 242, 0);
    page.HandleRelease(1, 20, 242);
    // A press on the progress bar stays with the bar, so the move count does not change.
    EXPECT_EQ(window.moves, moves + 1);
}

TEST_F(SkinControls, HtmlViewNeedsAPlaceholderAndAWindow) {
    CArdHtmlView view;
    EXPECT_FALSE(view.CreateFromPlaceholder(&page));  // no placeholder
    CControl placeholder;
    placeholder.Create(&page, kArdPlaceholderId, skin::Rect{10, 10, 200, 200}, true);
    // A detached page has no window to hold a web view, so creation fails and the placeholder
    // stays registered under the id.
    EXPECT_FALSE(view.CreateFromPlaceholder(&page));  // no window to hold a view
    EXPECT_EQ(page.GetDlgItem(kArdPlaceholderId), &placeholder);
    EXPECT_EQ(view.GetWebView(), nullptr);
}
