#pragma once
// The desktop folder a user names in "user-dirs.dirs" (the XDG user
// directories file): the last line XDG_DESKTOP_DIR="$HOME/<path>" or
// XDG_DESKTOP_DIR="/<path>", read from the file's text alone.
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The named folder, lexically normal; nullopt when no line names one in a
// form the file allows (quoted, "$HOME/" or absolute, no backslash escapes,
// no control characters) or when it names the home itself.
std::optional<std::filesystem::path> desktopDirFromUserDirs(std::string_view text, const std::filesystem::path& home);

}  // namespace platform
