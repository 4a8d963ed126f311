/*
 * Scans the text of a user-dirs.dirs file for XDG_DESKTOP_DIR lines, and the last accepted one
 * wins. A value is accepted only if it is double-quoted, starts with "$HOME/" or '/', holds no
 * backslash or control character, and does not normalize to the home folder itself.
 */
#include "platform/UserDirs.h"

#include <string>

#include "platform/TextChecks.h"

namespace platform {

std::optional<std::filesystem::path> desktopDirFromUserDirs(std::string_view text, const std::filesystem::path& home) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    std::optional<std::filesystem::path> found;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.substr(0, key.size()) != key) continue;
        std::string_view v = line.substr(key.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        if (v.find('\\') != std::string_view::npos || hasControlCharacter(v)) continue;
        std::filesystem::path p;
        // "$HOME/Desktop" becomes home / "Desktop". Single quotes or a bare relative path skip the
        // line.
        if (v.substr(0, 6) == "$HOME/") p = home / std::string(v.substr(6));
        else if (!v.empty() && v[0] == '/') p = std::string(v);
        else continue;
        p = p.lexically_normal();
        // "$HOME/" alone means no desktop folder of its own; keep the default then.
        if (p == home || p == home / "") continue;
        found = p;
    }
    return found;
}

}  // namespace platform
