#pragma once
// The folders a program of this product needs, in place of the shell's known
// folders: XDG base directories for the per-user ones, fixed system folders
// for the machine-wide ones.
//
// Elevated runs: when root was reached through pkexec or sudo (PKEXEC_UID or
// SUDO_UID names a user other than root), the per-user folders are those of
// the invoking user, taken from the account database (the environment's HOME
// and XDG values belong to root or cannot be trusted then). What lies there is
// made, read and removed by a child running as that user (platform/AsUser.h),
// never by root through the user's paths.
//
// Test root: the environment value QUON_TEST_ROOT (an absolute folder) moves
// every folder below it, for this process and for every program it starts:
//   <root>/home                      profile; .config, .local/share, Desktop inside
//   <root>/tmp                       temporary folder
//   <root>/run/user/<uid>            runtime folder (made private on first use; root's: <root>/run/quon)
//   <root>/usr/local/share/...       system applications and fonts
//   <root>/<any system path>         `systemPath`, e.g. the machine registry
// The XDG variables and HOME are not read under a test root.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kTestRootVariable = "QUON_TEST_ROOT";

struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

// Where the folder mapping takes its facts; every empty member means the real one.
struct FolderSources {
    std::function<std::optional<std::string>(const std::string&)> environment;  // getenv
    std::optional<uid_t> effectiveUid;                                        // geteuid()
    std::function<std::optional<UserAccount>(uid_t)> account;                 // the account database
};

enum class KnownFolder {
    RoamingAppData,      // $XDG_CONFIG_HOME, else ~/.config
    LocalAppData,        // $XDG_DATA_HOME, else ~/.local/share
    Temp,                // $TMPDIR when absolute, else /tmp
    Profile,             // the home folder
    Desktop,             // desktopFolderOf the home; ~/Desktop in an elevated run
    SystemApplications,  // /usr/local/share/applications
    SystemFonts,         // /usr/local/share/fonts
};

// The test root, when QUON_TEST_ROOT holds an absolute path.
std::optional<std::filesystem::path> testRoot(const FolderSources& sources = {});

// An absolute system path as this run sees it: below the test root when one is set.
std::filesystem::path systemPath(const std::filesystem::path& absolute, const FolderSources& sources = {});

std::filesystem::path knownFolder(KnownFolder folder, const FolderSources& sources = {});

// The desktop folder of a user with this home and config folder: XDG_DESKTOP_DIR
// of "<config>/user-dirs.dirs" when it lies inside the home once its links are
// resolved, else "<home>/Desktop". It reads the user's file: an elevated run
// calls it as the user.
std::filesystem::path desktopFolderOf(const std::filesystem::path& home, const std::filesystem::path& configFolder);

// "<folder>/Ardenta/Quon".
std::filesystem::path productFolder(KnownFolder base, const FolderSources& sources = {});

// The user who started an elevated run (PKEXEC_UID, else SUDO_UID, naming a
// known account other than root, while this process runs as root); nullopt
// otherwise.
std::optional<UserAccount> invokingUser(const FolderSources& sources = {});

// The folder of sockets and lock files: $XDG_RUNTIME_DIR; root without it
// (or in an elevated run) rootLockFolder; anyone else without it a private
// folder "quon-<uid>" in the temporary folder. nullopt when that folder cannot
// be had safely.
std::optional<std::filesystem::path> runtimeFolder(const FolderSources& sources = {});

// Root's own folder of locks and sockets, "/run/quon" (below the test root
// there): made 0755 when missing, and taken only when it is a real folder of
// root's that nobody else may write, so no other user can plant an entry in
// it. nullopt when not root or when the folder is not root's alone.
inline constexpr const char* kRootLockFolder = "/run/quon";
std::optional<std::filesystem::path> rootLockFolder(const FolderSources& sources = {});
// Where rootLockFolder is, made or not (other users look there for root's sockets).
std::filesystem::path rootLockFolderPath(const FolderSources& sources = {});

// Like makeFolders; in an elevated run the folders are made by the invoking
// user (a child running as that user), so they are that user's.
bool makeUserFolders(const std::filesystem::path& dir, const FolderSources& sources = {});

}  // namespace platform
