#pragma once
// "Language.ini": the desktop program's chosen user-interface language for the
// setup programs, as a Windows language id text ("0x040c"), nothing else in the
// file (no line end). It lives in "Ardenta/Quon" under the roaming
// application-data folder ($XDG_CONFIG_HOME).
#include <filesystem>
#include <string>

namespace desktop {

inline constexpr const char* kLanguageIniName = "Language.ini";

// Replaces the file's content with `id`, under `roamingAppData` in place of
// the user's folder when that is not empty. Failures go to standard error
// ("Failed to get AppData path.", "Failed to create directory: <folder>",
// "Failed to open file: <path>"), success to standard output ("Successfully
// wrote to file: <path>").
[[nodiscard]] bool writeLanguageIni(const std::string& id, const std::filesystem::path& roamingAppData = {});

}  // namespace desktop
