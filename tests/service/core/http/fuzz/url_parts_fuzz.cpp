// libFuzzer entry for the URL splitting: any text, no crash, no read outside
// it, and parts that come from the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "service/core/settings/UrlParts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        ParsedUrl url = parseUrl(text);
        if (url.scheme != "http" && url.scheme != "https") std::abort();
        if (url.host.empty() || url.host.find('%') != std::string::npos) std::abort();
        if (url.path.empty() || url.path[0] != '/') std::abort();
        // The path is the text's end, with a "/" put before a bare query or fragment.
        const std::string tail = url.path.size() > 1 && text.ends_with(url.path) ? url.path : url.path.substr(1);
        if (!text.ends_with(tail)) std::abort();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    std::string host = hostOfUrl(text);
    (void)host;
    // A value found is a piece of the text, split at the first '=' of its parameter.
    const size_t eq = text.find('=');
    const std::string name = eq == std::string::npos ? text.substr(0, 8) : text.substr(text.find('?') + 1, 4);
    if (auto value = queryParameter(text, name); value && text.find(*value) == std::string::npos) std::abort();
    return 0;
}
