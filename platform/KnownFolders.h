#pragma once
// The folders a program of this product needs, in place of the shell's known
// folders: XDG base directories for the per-user ones, fixed system folders
// for the machine-wide ones.
//
// Elevated runs: when root was reached through pkexec or sudo (PKEXEC_UID or
// SUDO_UID names a user other than root), the per-user folders are those of
// the invoking user, taken from the account database (the environment's HOME
// and XDG values belong to root or cannot be trusted then), and what is made
// there is handed to that user (`makeUserFolders`, `giveToFolderOwner`).
//
// Test root: the environment value QUON_TEST_ROOT (an absolute folder) moves
// every folder below it, for this process and for every program it starts:
//   <root>/home                      profile; .config, .local/share, Desktop inside
//   <root>/tmp                       temporary folder
//   <root>/run/user/<uid>            runtime folder (made private on first use)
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
    Desktop,             // XDG_DESKTOP_DIR of <roaming>/user-dirs.dirs, else ~/Desktop
    SystemApplications,  // /usr/local/share/applications
    SystemFonts,         // /usr/local/share/fonts
};

// The test root, when QUON_TEST_ROOT holds an absolute path.
std::optional<std::filesystem::path> testRoot(const FolderSources& sources = {});

// An absolute system path as this run sees it: below the test root when one is set.
std::filesystem::path systemPath(const std::filesystem::path& absolute, const FolderSources& sources = {});

std::filesystem::path knownFolder(KnownFolder folder, const FolderSources& sources = {});

// "<folder>/Ardenta/Quon".
std::filesystem::path productFolder(KnownFolder base, const FolderSources& sources = {});

// The user who started an elevated run (PKEXEC_UID, else SUDO_UID, naming a
// known account other than root, while this process runs as root); nullopt
// otherwise.
std::optional<UserAccount> invokingUser(const FolderSources& sources = {});

// The folder of sockets and lock files: $XDG_RUNTIME_DIR; root without it
// /run/lock; anyone else without it a private folder "quon-<uid>" in the
// temporary folder. nullopt when that private folder cannot be had safely.
std::optional<std::filesystem::path> runtimeFolder(const FolderSources& sources = {});

// Like makeFolders, but in an elevated run every level it creates is handed
// to the invoking user.
bool makeUserFolders(const std::filesystem::path& dir, const FolderSources& sources = {});
// Hands `path` (not a link's target) to the invoking user in an elevated run;
// true when nothing needed doing.
bool giveToFolderOwner(const std::filesystem::path& path, const FolderSources& sources = {});

}  // namespace platform
