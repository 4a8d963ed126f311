// libFuzzer entry: any bytes as a user's "user-dirs.dirs" and as the display
// name an elevated run is handed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/TextChecks.h"
#include "platform/UserDirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A named desktop is an absolute, normal path without control characters.
    if (auto desk = platform::desktopDirFromUserDirs(text, "/home/u")) {
        const std::string p = desk->string();
        if (!desk->is_absolute() || *desk != desk->lexically_normal() || platform::hasControlCharacter(p) ||
            *desk == "/home/u")
            __builtin_trap();
    }
    // A display name holds its colon and nothing that could split an argument.
    if (platform::validDisplayName(text) &&
        (text.find(':') == std::string::npos || text.find_first_of(" \t\n\"'=;/\\") != std::string::npos))
        __builtin_trap();
    return 0;
}
