#pragma once
// The checks of the folder typed on the install page, and its language file:
// run by the worker, which makes and records the folder.
#include <string>

class SetupHost;
struct RunMade;

inline constexpr int IDS_PATH_INCORRECT = 148;
inline constexpr int IDS_FOLDER_NOT_EMPTY = 149;
inline constexpr int IDS_DISK_TOO_SMALL = 152;
inline constexpr int IDS_FOLDER_EMPTY_INPUT = 153;
inline constexpr int IDS_FOLDER_RELATIVE = 154;
inline constexpr int IDS_FOLDER_REMOTE = 155;
inline constexpr int IDS_FOLDER_IS_ROOT = 157;

// Where a fresh install goes unless the user picks another folder.
inline constexpr const char* kDefaultInstallFolder = "/opt/Ardenta/Quon";
// What Browse appends to the picked folder.
inline constexpr const char* kInstallSubPath = "Ardenta/Quon";
inline constexpr const char* kLanguageSetupIni = "LanguageSetup.ini";

// Checks the typed folder in order and prepares it; 0 when it may be used,
// else the id of the message to show. `installFolder` receives the qualified
// path once the text is a usable absolute path (also when a later check
// refuses it). A missing folder is created (and its topmost new level
// recorded as the FolderTop of `made`); it stays when the space check then
// fails. The free space is the host's.
[[nodiscard]] int CheckInstallFolder(SetupHost& host, RunMade& made, const std::string& typed, std::string& installFolder);
// Writes "LanguageSetup.ini" (the decimal id, nothing else) into `folder`
// through a temporary file and a rename; false when it cannot be written.
[[nodiscard]] bool WriteLanguageSetupIni(const std::string& folder, unsigned langId);

// Folder checks used by CheckInstallFolder (public for tests).
// Lies on a network file system (nfs, cifs, smb3, sshfs)?
[[nodiscard]] bool IsOnNetworkFileSystem(const std::string& path);
// "/" or the mount point of a mounted file system?
[[nodiscard]] bool IsFileSystemRoot(const std::string& path);
// The folder (when it exists) and every folder above it belong to root (or
// to this process's own user) and are writable by no one else; a sticky
// folder such as /tmp above counts as safe.
[[nodiscard]] bool IsFolderTrusted(const std::string& path);
