#pragma once
// Folders, product names and file operations of the setup programs.
//
// Every recursive delete goes through the platform's guarded delete: links
// are removed as links and never followed, and "/", home folders, system
// folders and the user's known folders are refused.
#include <cstdint>
#include <string>

class InstallStatus;
class SetupHost;
struct ProductNames;
struct RunFolders;

// Fills the programs and start-menu folders (the system applications
// folder) and the desktop folder (the invoking user's), and the product
// names. Always true.
bool InitKnownFolders(RunFolders& folders, ProductNames& names);
// Sets the product names again (same values). Always true.
bool InitProductNames(ProductNames& names);
// UserProfileFolder = the (invoking) user's home.
void InitUserProfileFolder(RunFolders& folders);
// `folder` = the user's "<config folder>/Ardenta/Quon"; every missing level
// is created (by the invoking user in an elevated run), stopping at the first
// that cannot be.
void GetAppDataProductFolderA(std::string& folder);
// Removes one trailing "/".
void StripTrailingBackslash(std::string& path);
// The path without its last two components ("/d/Apps/Ardenta/Quon" gives
// "/d/Apps"); with one "/" it loses one, without any it stays.
std::string StripInstallSubPath(const std::string& path);

// Creates the folder with its missing parents (0755).
[[nodiscard]] bool CreateFolderShell(const std::string& path);
// Deletes the folder with everything in it; true when nothing is left.
[[nodiscard]] bool DeleteFolderShell(const std::string& path);
// Copies `source` into `destination` (created when missing); a source ending
// in "/*" copies the folder's contents, any other source the folder itself.
[[nodiscard]] bool CopyFolderShell(const std::string& source, const std::string& destination);
// Deletes one file (a link as a link).
[[nodiscard]] bool DeleteFileShell(const std::string& path);

// Deletes the folder's files one by one, showing " Deleting file <name>" as
// `status` text for each, and its sub-folders the same way, except those
// whose names begin with "." (not entered: they go with the folder). Then
// deletes the folder. A folder taken from the registry (`fromRegistry`) is
// deleted only when it holds the product's "Uninst", so a damaged or changed
// "InstallLocation" cannot wipe another folder. Failures are ignored.
void DeleteFolderTree(InstallStatus& status, const std::string& folder, bool fromRegistry = false);
// DeleteFolderShell of TempReleaseFolder.
[[nodiscard]] bool DeleteTempFolder(const RunFolders& folders);

// The topmost level of the absolute `folder` that does not exist yet (the
// first that making it would create); empty when it exists.
std::string FirstMissingLevel(const std::string& folder);
// Deletes `folder` when it is an empty folder (not a link) reached through
// folders of root's or this user's choosing (platform::openOwnedFolder); true
// when it went.
[[nodiscard]] bool RemoveEmptyFolder(const std::string& folder);
// Deletes the empty folders from `folder` up to `top` (`folder` itself or
// one above it), nearest first, passing over missing ones and stopping at the
// first that stays. Nothing
// happens when `top` is not `folder` or above it, or is a protected folder.
void RemoveEmptyFoldersUpTo(const std::string& folder, const std::string& top);

// Where the setup programs make their private working folders, which hold
// code they load or start (the extraction library, the uninstaller's copy):
// "/var/lib/quon/setup" (below the test root when one is set), made root's
// alone (0700), when this process runs as root and programs may run there;
// otherwise the temporary folder when programs may run there (a /tmp
// mounted noexec is passed over); empty when neither will do.
std::string SetupWorkFolder();
inline constexpr const char* kSetupStateFolder = "/var/lib/quon/setup";
// Where SetupWorkFolder would put the working folders, found without making
// anything: that folder or its nearest existing parent, on the same file
// system as what will be written there. Empty when neither will do.
std::string SetupWorkVolumeFolder();
// True when the file system holding `folder` lets programs run from it.
[[nodiscard]] bool FolderAllowsExec(const std::string& folder);

inline constexpr uint64_t kRequiredFreeBytes = 104857600;
// At least 100 MiB free to the caller on the folder's file system (the
// host's FreeBytes); false when that cannot be found out.
[[nodiscard]] bool HasEnoughFreeSpace(SetupHost& host, const std::string& folder);

// Deletes `top` and each folder below it that holds nothing but empty
// folders, deepest first; files and links stay (links are not followed),
// and so do the folders holding them. For a folder a run made itself:
// whatever is in it is that run's.
void RemoveEmptyFolders(const std::string& top);

// The levels of root's working folder (kSetupStateFolder) that a run makes:
// Note, before the run makes anything, finds the topmost missing one (none
// when not root); Remove, at the run's end, deletes it with the empty
// folders in it (RemoveEmptyFolders).
class MadeWorkFolders {
public:
    void Note();
    void Remove();

private:
    std::string top_;
};
