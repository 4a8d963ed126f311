/*
 * Presents a GResource bundle, either the one linked into the program or one loaded from a file,
 * as a ResourceModule. Find turns the type and id into a resource path, tries the language's own
 * entry before the shared one, and returns the bytes together with a handle that keeps them alive.
 * Each module owns one reference to its GResource and drops it when it is destroyed.
 */
#include "setup/payload/GResourceModule.h"

#include <gio/gio.h>

extern "C" const unsigned char quon_payload_start[];
extern "C" const unsigned char quon_payload_end[];

namespace {

class GResourceModule : public ResourceModule {
public:
    explicit GResourceModule(GResource* resource) : resource_(resource) {}
    // Copying is deleted, so only one object ever drops this reference.
    ~GResourceModule() override { g_resource_unref(resource_); }
    GResourceModule(const GResourceModule&) = delete;
    GResourceModule& operator=(const GResourceModule&) = delete;

    std::optional<ResourceBytes> Find(uint16_t id, ResourceType type, unsigned language) const override {
        const std::string base = std::string("/com/ardenta/quon/Install/") +
                                 (type == ResourceType::Html ? "HTML/" : "SETUPFILES/") + std::to_string(id);
        // Example: Html resource 135 asked for language 1033 tries ".../HTML/135/1033" first, then
        // ".../HTML/135".
        for (const std::string& path : {base + "/" + std::to_string(language), base}) {
            GBytes* bytes = g_resource_lookup_data(resource_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
            if (!bytes) continue;
            ResourceBytes found;
            gsize size = 0;
            found.data = g_bytes_get_data(bytes, &size);
            found.size = size;
            // data points into the GBytes, so it stays valid only while keep, or a copy of it, is
            // alive.
            found.keep = std::shared_ptr<const void>(bytes, [](const void* b) {
                g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(b)));
            });
            return found;
        }
        return std::nullopt;
    }

private:
    GResource* resource_;
};

}  // namespace

std::shared_ptr<const ResourceModule> PayloadResources() {
    // The static bytes wrap the linked section without copying it; the resource holds its own
    // reference, so the local one is dropped right after.
    GBytes* data = g_bytes_new_static(quon_payload_start,
                                      static_cast<gsize>(quon_payload_end - quon_payload_start));
    GResource* resource = g_resource_new_from_data(data, nullptr);
    g_bytes_unref(data);
    if (!resource) return nullptr;
    return std::make_shared<GResourceModule>(resource);
}

std::shared_ptr<const ResourceModule> LoadResourceBundle(const std::string& path) {
    GResource* resource = g_resource_load(path.c_str(), nullptr);
    if (!resource) return nullptr;
    return std::make_shared<GResourceModule>(resource);
}
