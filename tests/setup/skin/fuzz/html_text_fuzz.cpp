// libFuzzer entry: any bytes as an HTML document for the text-only page view.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup/skin/HtmlText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = HtmlToText(std::string_view(reinterpret_cast<const char*>(data), size));
    // Every output byte comes from the input or a decoded entity: bounded growth.
    if (text.size() > size * 3 + 8) __builtin_trap();
    return 0;
}
