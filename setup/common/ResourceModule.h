#pragma once
// A program's resources by id and type: the installer reads its pages and
// archives through this interface, and the payload bundle answers it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// Resource types of the installer: pages (RT_HTML) and "SETUPFILES".
enum class ResourceType { Html, SetupFiles };

// The bytes of one resource; `keep` owns them.
struct ResourceBytes {
    const void* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> keep;
};

// A program's resources by id and type. A resource kept in versions per
// language answers the version of `language` (a Windows language id), else
// its neutral version.
class ResourceModule {
public:
    virtual ~ResourceModule() = default;
    [[nodiscard]] virtual std::optional<ResourceBytes> Find(uint16_t id, ResourceType type, unsigned language) const = 0;
};
