#pragma once
// Shortcuts as desktop entries: the desktop launcher and the menu folder
// "Quon" with "Quon" and "Uninstall Quon". Taskbar pins and network
// shortcuts have no form here.
#include <optional>
#include <string>

class InstallStatus;
struct RunChoices;
struct RunFolders;

// Writes "<folder>/<name>.desktop" starting `target` (this program when
// none) in the install folder of `folders`, with `description` as its comment.
// Without a name, the target's file name is used. False when `folder` is not
// a folder or the entry cannot be written. A launcher in the user's home is
// made executable (file managers ask that of a launcher they run) and is
// looked at and written by the user (platform/AsUser.h), never by root.
[[nodiscard]] bool CreateShellLink(const RunFolders& folders, const std::optional<std::string>& target, const std::string& folder,
                     const std::optional<std::string>& name, const std::optional<std::string>& description);

// The desktop launcher "Quon" for `program`, made as the user in the user's
// desktop folder (platform::desktopFolderOf, made when missing): the one the
// user's settings name when it lies inside the home, else the home's Desktop.
[[nodiscard]] bool CreateDesktopLauncher(const RunFolders& folders, const std::string& program);
// Removes that launcher, as the user, when present; true when it is gone.
[[nodiscard]] bool DeleteDesktopLauncher();

// The desktop launcher and the menu folder (an existing one is replaced with
// its whole contents) with its two entries. Goes on after a failure; true
// only when everything was made. Each part's end shows in `status`.
[[nodiscard]] bool CreateShortcuts(const RunFolders& folders, const RunChoices& choices, InstallStatus& status);
// No taskbar to pin to: false.
bool PinToTaskbar(const std::string& target);
bool UnpinFromTaskbar(const std::string& target);
// Removes the menu entries and folder and (once the known folders are set)
// the desktop launcher, each when present, whatever became of the others.
void DeleteShortcuts(const RunFolders& folders);
// There are no network shortcuts: finds nothing, false.
bool DeleteNetworkShortcut();
