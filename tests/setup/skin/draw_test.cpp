// Drawing routines rendered on image surfaces: corners, edges, the radius limit,
// the corner bits, the colour conversion and the dpi rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SkinTestSupport.h"
#include "setup/skin/Drawing.h"

namespace {

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kGreen = 0x5A8600;

struct Probe {
    int x, y;
    bool painted;
};

void expectProbes(const Canvas& c, COLORREF colour, COLORREF background, const std::vector<Probe>& probes,
                  const std::string& what) {
    for (const Probe& p : probes) {
        COLORREF got = c.at(p.x, p.y);
        if (p.painted)
            EXPECT_TRUE(closeTo(got, colour)) << what << ": (" << p.x << ", " << p.y << ") should be painted, is 0x"
                                              << std::hex << got;
        else
            EXPECT_TRUE(closeTo(got, background))
                << what << ": (" << p.x << ", " << p.y << ") should be background, is 0x" << std::hex << got;
    }
}

}  // namespace

TEST(SkinDraw, ColourrefIsDrawnWithRedInTheLowByte) {
    Canvas c(4, 4, kWhite);
    skin::SetSourceColour(c.cr(), 0x5A8600);
    cairo_paint(c.cr());
    cairo_surface_flush(c.surface());
    const unsigned char* px = cairo_image_surface_get_data(c.surface());
    // Native-endian ARGB32 read as one word: red 0, green 134, blue 90, opaque.
    std::uint32_t argb;
    std::memcpy(&argb, px, 4);
    EXPECT_EQ(argb, 0xFF00865Au);
    EXPECT_EQ(skin::Rgb(0, 134, 90), 0x5A8600u);
}

TEST(SkinDraw, ScalingMultipliesBeforeDividing) {
    struct Case {
        int value, dpi, expected;
    };
    for (const Case& k : std::vector<Case>{{579, 96, 579},
                                           {579, 144, 868},  // 868.5 truncated
                                           {5, 144, 7},      // 5 * (144 / 96) would give 5
                                           {10, 120, 12},
                                           {1, 95, 0},
                                           {350, 192, 700},
                                           {0, 144, 0}})
        EXPECT_EQ(skin::Scale(k.value, k.dpi), k.expected) << k.value << " at " << k.dpi;
}

TEST(SkinDraw, RadiusAboveHalfTheHeightDrawsAPill) {
    // 100 × 20 with radius 50: drawn with radius 10, the ends are half circles.
    Canvas pill(120, 40, kWhite);
    FillRoundRect(pill.cr(), 10, 10, 100, 20, 50, kGreen);
    expectProbes(pill, kGreen, kWhite,
                 {{60, 10, true},   // top edge, middle
                  {60, 29, true},   // bottom edge, middle
                  {60, 30, false},  // just below
                  {11, 20, true},   // left end, middle row
                  {108, 20, true},  // right end, middle row
                  {9, 20, false},
                  {110, 20, false},
                  {10, 10, false},  // the four corners are cut away
                  {109, 10, false},
                  {10, 29, false},
                  {109, 29, false},
                  {12, 12, false},  // still outside the half circle
                  {20, 11, true}},  // top of the half circle
                 "pill");
    // The same pixels as radius 10 given directly.
    Canvas direct(120, 40, kWhite);
    FillRoundRect(direct.cr(), 10, 10, 100, 20, 10, kGreen);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) ASSERT_EQ(pill.at(x, y), direct.at(x, y)) << x << ", " << y;
}

TEST(SkinDraw, CornerBitsChooseRoundOrSquareCornersOfAFill) {
    struct Case {
        int corners;
        bool topLeft, topRight, bottomRight, bottomLeft;  // corner pixel painted (square)
    };
    for (const Case& k : std::vector<Case>{{15, false, false, false, false},
                                           {7, false, false, false, true},
                                           {0, true, true, true, true},
                                           {kArdCornerTopLeft | kArdCornerBottomRight, false, true, false, true}}) {
        Canvas c(60, 40, kWhite);
        FillRoundRectCorners(c.cr(), 5, 5, 50, 30, 8, kGreen, k.corners);
        expectProbes(c, kGreen, kWhite,
                     {{5, 5, k.topLeft},
                      {54, 5, k.topRight},
                      {54, 34, k.bottomRight},
                      {5, 34, k.bottomLeft},
                      {30, 20, true},
                      {4, 20, false},
                      {55, 20, false},
                      {30, 4, false},
                      {30, 35, false}},
                     "corners " + std::to_string(k.corners));
    }
}

TEST(SkinDraw, NoRadiusDrawsExactlyTheRectangle) {
    Canvas c(30, 30, kWhite);
    FillRoundRect(c.cr(), 5, 5, 10, 10, 0, kGreen);
    DrawRoundFrame(c.cr(), 17, 5, 10, 10, 0, 0);
    expectProbes(c, kGreen, kWhite,
                 {{5, 5, true}, {14, 14, true}, {4, 10, false}, {15, 10, false}, {10, 4, false}, {10, 15, false}},
                 "fill");
    expectProbes(c, 0, kWhite,
                 {{17, 5, true}, {26, 5, true}, {26, 14, true}, {17, 14, true}, {16, 10, false}, {27, 10, false},
                  {22, 10, false}},
                 "frame");
}

TEST(SkinDraw, FrameEdgesLieOnTheLastPixelOfTheSize) {
    Canvas c(50, 40, kWhite);
    DrawRoundFrame(c.cr(), 5, 5, 30, 20, 4, 0);
    expectProbes(c, 0, kWhite,
                 {{34, 15, true},   // right edge at x + w - 1
                  {35, 15, false},
                  {33, 15, false},
                  {20, 24, true},  // bottom edge at y + h - 1
                  {20, 25, false},
                  {20, 23, false},
                  {5, 15, true},  // left and top edges
                  {4, 15, false},
                  {20, 5, true},
                  {20, 4, false},
                  {20, 15, false},  // inside stays clear
                  {5, 5, false},    // round corners cut the corner pixels
                  {34, 24, false}},
                 "frame");
}

TEST(SkinDraw, FrameCornerBitsDrawSquareCornersAtTheOrigin) {
    Canvas c(40, 30, kWhite);
    DrawRoundFrameCorners(c.cr(), 30, 20, 6, 0, 7);
    expectProbes(c, 0, kWhite,
                 {{0, 19, true},   // bottom-left square: its corner pixel is drawn
                  {1, 19, true},
                  {0, 18, true},
                  {0, 0, false},    // the round ones are not
                  {29, 0, false},
                  {29, 19, false},
                  {29, 10, true},
                  {15, 19, true},
                  {30, 10, false},
                  {15, 20, false}},
                 "frame corners 7");
    Canvas big(20, 20, kWhite);
    // A radius above half the height is limited here too: the ends meet the edges.
    DrawRoundFrameCorners(big.cr(), 20, 10, 30, 0, 15);
    EXPECT_TRUE(closeTo(big.at(10, 0), 0));
    EXPECT_TRUE(closeTo(big.at(10, 9), 0));
    EXPECT_TRUE(closeTo(big.at(10, 5), kWhite));
}

TEST(SkinDraw, RoundRegionCoversRightAndBottomAndHonoursEachCornerBit) {
    struct Case {
        skin::Rect rc;
        int r, corners, x, y;
        bool inside;
    };
    const skin::Rect box{0, 0, 40, 20};
    for (const Case& k : std::vector<Case>{
             {box, 8, 7, 0, 20, true},  // bottom-left square with bit 8 clear
             {box, 8, 7, 1, 19, true},
             {box, 8, 7, 0, 0, false},
             {box, 8, 7, 40, 0, false},
             {box, 8, 7, 40, 20, false},
             {box, 8, 15, 0, 20, false},
             {box, 8, 15, 20, 10, true},
             {box, 8, 15, 40, 10, true},  // right column included
             {box, 8, 15, 20, 20, true},  // bottom row included
             {box, 8, 15, 41, 10, false},
             {box, 8, 15, 20, 21, false},
             {box, 8, 14, 0, 0, true},  // top-left square
             {box, 8, 11, 40, 20, true},  // bottom-right square
             {box, 8, 13, 40, 0, true},   // top-right square
             {box, 0, 15, 0, 0, true},    // no radius: a rectangle
             {skin::Rect{0, 0, 100, 10}, 50, 15, 0, 0, false},  // limited to 5: a pill
             {skin::Rect{0, 0, 100, 10}, 50, 15, 6, 0, true},
             {skin::Rect{0, 0, 100, 10}, 50, 15, 0, 5, true},
             {skin::Rect{10, 10, 30, 30}, 4, 15, 10, 10, false},  // away from the origin
             {skin::Rect{10, 10, 30, 30}, 4, 15, 10, 20, true},
             {skin::Rect{10, 10, 30, 30}, 4, 15, 9, 20, false},
         }) {
        cairo_region_t* region = nullptr;
        CreateRoundRegion(&region, k.rc, k.r, k.corners);
        ASSERT_NE(region, nullptr);
        EXPECT_EQ(cairo_region_contains_point(region, k.x, k.y) != 0, k.inside)
            << "rect " << k.rc.left << "," << k.rc.top << "," << k.rc.right << "," << k.rc.bottom << " r " << k.r
            << " corners " << k.corners << " at " << k.x << ", " << k.y;
        cairo_region_destroy(region);
    }
}
