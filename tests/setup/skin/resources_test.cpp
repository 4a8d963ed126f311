// Pictures of the bundle by resource id, and the font alias.
#include <gtest/gtest.h>

#include <vector>

#include "setup/skin/Resources.h"
#include "setup/skin/Skin.h"

// Each id must make LoadPngResource return 0 and leave the image unset: 0 and 99999 name no
// resource, and 105 exists only as a GIF, so the PNG loader must refuse it rather than decode it.
TEST(SkinResources, MissingPngAnswersZeroAndLeavesTheImageUnset) {
    for (int id : {0, 99999, 105 /* a GIF, not a PNG */}) {
        skin::Image image;
        EXPECT_EQ(LoadPngResource(image, id), 0) << id;
        EXPECT_FALSE(image) << id;
    }
}

// ASSERT ends a case at the first id that fails to load, because the width and height checks would
// otherwise read a null surface.
TEST(SkinResources, PngStandInsHaveTheSizesThePagesExpect) {
    struct Case {
        int id, w, h;
    };
    for (const Case& k : std::vector<Case>{{100, 20, 20},
                                           {101, 20, 20},
                                           {110, 60, 60},
                                           {149, 24, 24},
                                           {11100, 820, 570},
                                           {11104, 86, 86},
                                           {11107, 16, 16}}) {
        skin::Image image;
        ASSERT_EQ(LoadPngResource(image, k.id), 1) << k.id;
        ASSERT_TRUE(image) << k.id;
        EXPECT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(image.get()), k.w) << k.id;
        EXPECT_EQ(cairo_image_surface_get_height(image.get()), k.h) << k.id;
    }
}

TEST(SkinResources, SpinnerGifIsAnAnimation) {
    // The returned animation is an owned reference, released with g_object_unref below; an id with
    // no GIF gives null.
    GdkPixbufAnimation* gif = LoadGifResource(105);
    ASSERT_NE(gif, nullptr);
    EXPECT_FALSE(gdk_pixbuf_animation_is_static_image(gif));
    EXPECT_EQ(gdk_pixbuf_animation_get_width(gif), 30);
    EXPECT_EQ(gdk_pixbuf_animation_get_height(gif), 30);
    g_object_unref(gif);
    EXPECT_EQ(LoadGifResource(4242), nullptr);
}

TEST(SkinResources, PageFontResolvesToACjkFont) {
    // The family name the pages ask for must resolve to the given CJK family, so text drawn with
    // that name has glyphs for the CJK characters.
    std::string family = skin::ResolveFontFamily("Microsoft YaHei");
    EXPECT_EQ(family, "WenQuanYi Micro Hei");
}
