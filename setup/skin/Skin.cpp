#include "setup/skin/Skin.h"

#include <fontconfig/fontconfig.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// The setup pages ask for "Microsoft YaHei"; where it is missing a CJK-capable
// font stands in, so that every language of the pages has its glyphs.
const char kFontAlias[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same">
    <family>Microsoft YaHei</family>
    <accept>
      <family>WenQuanYi Micro Hei</family>
      <family>Noto Sans CJK SC</family>
      <family>Droid Sans Fallback</family>
    </accept>
  </alias>
</fontconfig>
)";

// The families the alias accepts, in its order.
constexpr const char* kAliasFamily = "Microsoft YaHei";
constexpr const char* kAccepted[] = {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Droid Sans Fallback"};

// Whether fontconfig's substitution already puts the accepted families right
// after the aliased one, as loading the alias (again) would.
bool aliasInEffect(FcConfig* config) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kAliasFamily));
    bool found = false;
    if (FcConfigSubstitute(config, pattern, FcMatchPattern)) {
        std::vector<std::string> families;
        FcChar8* family = nullptr;
        for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &family) == FcResultMatch; ++i)
            families.emplace_back(reinterpret_cast<const char*>(family));
        auto at = std::find(families.begin(), families.end(), kAliasFamily);
        found = at != families.end();
        for (const char* accepted : kAccepted) {
            if (!found) break;
            ++at;
            found = at != families.end() && *at == accepted;
        }
    }
    FcPatternDestroy(pattern);
    return found;
}

// "Xft.dpi" from the resource string of the root window, 0 when absent.
int xftDpi(const char* resources) {
    if (!resources) return 0;
    std::istringstream in(resources);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Xft.dpi:", 0) != 0) continue;
        double value = std::atof(line.c_str() + 8);
        if (value >= 1 && value <= 2000) return static_cast<int>(value + 0.5);
    }
    return 0;
}

}  // namespace

void SkinLoadFontAlias() {
    FcInit();
    FcConfig* config = FcConfigGetCurrent();
    if (aliasInEffect(config)) return;
    if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kFontAlias), FcTrue))
        std::fprintf(stderr, "setup pages: the font alias could not be loaded\n");
}

bool SkinInitGtk() {
    SkinLoadFontAlias();
    // GTK opens its display once; a later call answers whether it is open.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "setup pages: cannot open the display \"%s\"\n", display ? display : "");
        return false;
    }
    return true;
}

int skin::DesktopDpi() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 96;
    // Read now rather than the copy taken when the display was opened.
    Display* x = gdk_x11_display_get_xdisplay(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int dpi = 0;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_STRING && format == 8) dpi = xftDpi(std::string(reinterpret_cast<char*>(data), count).c_str());
        XFree(data);
    }
    return dpi > 0 ? dpi : 96;
}

std::string skin::ResolveFontFamily(const std::string& family) {
    SkinLoadFontAlias();
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    PangoFontDescription* wanted = pango_font_description_from_string(family.c_str());
    pango_font_description_set_size(wanted, 12 * PANGO_SCALE);
    std::string result;
    if (PangoFont* font = pango_font_map_load_font(map, context, wanted)) {
        PangoFontDescription* got = pango_font_describe(font);
        if (const char* name = pango_font_description_get_family(got)) result = name;
        pango_font_description_free(got);
        g_object_unref(font);
    }
    pango_font_description_free(wanted);
    g_object_unref(context);
    return result;
}
