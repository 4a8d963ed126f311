#pragma once
// XDG desktop entries in place of shell links: one writer for autostart
// entries, the URL handler and the menu and desktop shortcuts.
//
// The command is an argument vector; each argument is quoted for the Exec
// key (so blanks, quotes, '$' and '%' stay literal) and never passes a shell.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct DesktopEntry {
    std::string name;                   // Name=
    std::string comment;                // Comment= (left out when empty)
    std::vector<std::string> exec;      // the program (absolute) and its arguments
    std::string execFieldCode;          // appended unquoted, e.g. "%u" for a link; empty: none
    std::filesystem::path workingFolder;  // Path= (left out when empty)
    std::string icon;                   // Icon= (left out when empty)
    std::vector<std::string> mimeTypes;  // MimeType=a;b;
    bool noDisplay = false;             // NoDisplay=true: not listed in menus
    std::vector<std::pair<std::string, std::string>> extra;  // further keys, in order
};

// The entry's text; nullopt when it cannot be written safely: no program, a
// program that is not an absolute path, a control character in any value,
// an unknown field code, or a key that is not [A-Za-z0-9-].
std::optional<std::string> renderDesktopEntry(const DesktopEntry& entry);

// One argument as the Exec key spells it.
std::string desktopExecArgument(const std::string& argument);

// "<folder>/<name>.desktop" with characters other than letters, digits, '.',
// '_' and '-' as '-' (a leading '.' too).
std::filesystem::path desktopEntryFile(const std::filesystem::path& folder, const std::string& name);

// Writes the entry atomically with `mode`, as this process's user: an entry
// in a user's home is written by a process running as that user.
[[nodiscard]] bool writeDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry, mode_t mode = 0644);
// True when the file is gone afterwards (also when it never existed).
[[nodiscard]] bool removeDesktopEntry(const std::filesystem::path& file);

// A launcher for `program` named `name` in `folder` (created when missing):
// the menu's and the desktop's shortcut. Desktop launchers are made
// executable (0755), which file managers ask of a launcher they run.
struct Shortcut {
    std::filesystem::path folder;
    std::string name;
    std::filesystem::path program;
    std::filesystem::path workingFolder;
    std::string comment;
    std::string icon;
    bool executable = false;  // 0755 instead of 0644
};
// The shortcut's entry.
DesktopEntry shortcutEntry(const Shortcut& shortcut);
[[nodiscard]] bool createShortcut(const Shortcut& shortcut);

}  // namespace platform
