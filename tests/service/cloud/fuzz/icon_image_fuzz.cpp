// libFuzzer entry for the icon body check: any bytes, no crash, no read
// outside them, and an answer that agrees with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/cloud/IconImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    IconImageKind kind = iconImageKind(bytes);
    bool svg = isScriptFreeSvg(bytes);
    // A body taken as SVG passed the SVG check; one that passed it is an image.
    if ((kind == IconImageKind::Svg && !svg) || (svg && kind == IconImageKind::None)) std::abort();
    return 0;
}
