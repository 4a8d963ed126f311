#include "setup/skin/Resources.h"

#include <gio/gio.h>

#include <cstring>
#include <vector>

// Generated at build time from the bundle of setup pictures.
extern "C" GResource* quon_setup_get_resource(void);

namespace {

// Makes sure the bundle is linked in and registered before a lookup (the
// generated code registers it once, when the program starts).
void ensureBundle() { (void)quon_setup_get_resource(); }

struct ReadState {
    const unsigned char* data;
    size_t size;
    size_t offset;
};

cairo_status_t readFromBytes(void* closure, unsigned char* out, unsigned int length) {
    auto* s = static_cast<ReadState*>(closure);
    if (s->size - s->offset < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, s->data + s->offset, length);
    s->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

skin::Image skin::AdoptSurface(cairo_surface_t* surface) {
    if (!surface) return {};
    return skin::Image(surface, cairo_surface_destroy);
}

std::string skin::ResourcePath(const char* type, int id) {
    return std::string("/com/ardenta/quon/setup/") + type + "/" + std::to_string(id);
}

int LoadPngResource(skin::Image& image, int id) {
    ensureBundle();
    GBytes* bytes =
        g_resources_lookup_data(skin::ResourcePath("PNG", id).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return 0;
    gsize size = 0;
    const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
    if (!data || size == 0) {
        g_bytes_unref(bytes);
        return 0;
    }
    // The surface holds its own pixels; the resource bytes are released here.
    ReadState state{data, size, 0};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readFromBytes, &state);
    g_bytes_unref(bytes);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return 1;
    }
    image = skin::AdoptSurface(surface);
    return 1;
}

GdkPixbufAnimation* LoadGifResource(int id) {
    ensureBundle();
    GError* error = nullptr;
    GdkPixbufAnimation* animation =
        gdk_pixbuf_animation_new_from_resource(skin::ResourcePath("GIF", id).c_str(), &error);
    if (error) g_error_free(error);
    return animation;
}
