#pragma once
// Pictures of the setup pages, kept in a GResource bundle under
// "/com/ardenta/quon/setup/PNG/<id>" and "/com/ardenta/quon/setup/GIF/<id>", so
// that pages name them by their numeric resource ids.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

namespace skin {

// An image surface owned by whoever holds a copy; empty when unset.
using Image = std::shared_ptr<cairo_surface_t>;

Image AdoptSurface(cairo_surface_t* surface);

std::string ResourcePath(const char* type, int id);

}  // namespace skin

// 0 when resource `id` of type PNG is missing or empty (`image` untouched);
// otherwise 1, with `image` holding the decoded picture. A resource that does not
// decode also answers 1 but leaves `image` untouched, so that nothing draws it.
int LoadPngResource(skin::Image& image, int id);

// The animation of GIF resource `id`, or null when it is missing or does not
// decode. The caller owns the reference (g_object_unref).
GdkPixbufAnimation* LoadGifResource(int id);
