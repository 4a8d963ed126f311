#pragma once
// The runtime the installed programs need: every Debian package they link
// (the WebKitGTK web view of the desktop program among them), as listed at
// build time from the programs' needed libraries, less what every Debian
// system has. Found by its package state and by the libraries (and started
// programs) of each package: a package that dpkg reports installed but whose
// library does not load is installed again. Missing or damaged packages come
// through apt from the machine's own sources. apt verifies what it installs;
// nothing downloaded is run by the installer itself.
//
// apt waits while another program (a desktop updater, say) holds its locks;
// meanwhile the status says so, and a lock still held after the wait ends
// the step with its own error kind, as does a package manager left
// interrupted (by anything) that apt refuses to use. A confirmed cancel (the
// context's CommandStop) ends the running apt command with its process group
// at once, unless apt has begun to run dpkg: that command runs to its end
// first (SetupCommands.h). Either way the step then answers false without a
// message and opens nothing.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup/common/ResourceModule.h"

class InstallHost;
class SetupHost;
struct SetupContext;

inline constexpr const char* kWebViewPackage = "libwebkit2gtk-4.1-0";
// The list's resource (SETUPFILES) in the installer: one package a line.
inline constexpr uint16_t kRuntimePackagesId = 137;
// What each listed package must provide (SETUPFILES): "<package> <item>" a
// line, the item a library's soname ("libcjson.so.1") or a program started
// by name ("wg").
inline constexpr uint16_t kRuntimeItemsId = 138;
// The error message of the progress page and its kinds.
inline constexpr unsigned kInstallErrorMessage = 5160;
inline constexpr int kErrorWebViewDownload = 6;
inline constexpr int kErrorWebViewInstall = 7;
inline constexpr int kErrorWebViewMissing = 8;
inline constexpr int kErrorPackageManagerBusy = 9;
inline constexpr int kErrorPackageManagerInterrupted = 10;

inline constexpr const char* kWebViewHelpPage = "https://webkitgtk.org/";
inline constexpr const char* kFeedbackPage = "https://www.ardenta.example/feedback";

inline constexpr const char* kPackageManagerWaitText = "Waiting for another program to finish installing software\u2026";
inline constexpr const char* kPackageManagerBusyText = "Another program is still installing software.";
inline constexpr const char* kPackageManagerInterruptedText =
    "The package manager was interrupted. Run \"dpkg --configure -a\" as root, then install again.";

// Time allowed to each package-manager command.
inline constexpr std::chrono::minutes kPackageCommandTimeout{30};
// How long apt waits for a lock another program holds.
inline constexpr std::chrono::seconds kPackageLockWait{300};
// Under a test root: the lock wait in seconds, in place of kPackageLockWait.
inline constexpr const char* kPackageLockWaitVariable = "QUON_TEST_PACKAGE_LOCK_WAIT";

// Sends a message to the progress page and waits until it is handled.
using PageMessageSender = std::function<std::intptr_t(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

// The packages of the list in `resources` (blank lines and "#"
// lines left out; names that are no Debian package name are dropped); the web
// view package alone when the installer carries no list.
std::vector<std::string> RuntimePackages(const std::shared_ptr<const ResourceModule>& resources);
// The installer's list of what each package provides, as (package, item)
// pairs; lines that are not a package name and a plain item are dropped.
std::vector<std::pair<std::string, std::string>> RuntimeItems(const std::shared_ptr<const ResourceModule>& resources);
// The listed packages that dpkg does not report installed.
std::vector<std::string> MissingRuntimePackages(SetupContext& ctx);
// The packages that dpkg reports installed (not in `missing`) but one of
// whose items does not load (the host's RuntimeItemLoads), in list order.
std::vector<std::string> BrokenRuntimePackages(InstallHost& host, SetupContext& ctx,
                                               const std::vector<std::string>& missing);
// True when every listed package is installed and all its items load.
[[nodiscard]] bool IsWebView2Installed(InstallHost& host, SetupContext& ctx);

// Whether an item loads here: a library (a name with ".so") is in the
// loader's cache for this machine's kind of program and `ldd` reads it and
// finds all it needs; a program is an executable file in a system program
// folder. `libraries` is the loader's cache (soname to file) as
// LibraryCache() reads it.
[[nodiscard]] bool RuntimeItemLoads(SetupContext& ctx, const std::string& item,
                      const std::vector<std::pair<std::string, std::string>>& libraries);
// For each item, whether it loads (RuntimeItemLoads over one LibraryCache;
// a few looks at a time).
[[nodiscard]] std::vector<bool> RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items);
// `ldconfig -p`: each soname with the file of this machine's kind of program.
std::vector<std::pair<std::string, std::string>> LibraryCache(SetupContext& ctx);

// The lock files of apt and dpkg that a waiting apt command wants (the host's).
std::vector<std::string> PackageLockFiles(SetupHost& host);
// The process holding one of those locks when it is neither this process nor
// one it started (pid 0 when the holder is outside this process's sight);
// nullopt when no other program holds them.
[[nodiscard]] std::optional<pid_t> ForeignPackageLockHolder(SetupHost& host);
// True when dpkg was left interrupted: its journal ("updates" in its
// database folder) holds entries not yet folded in, or `dpkg --audit` names
// packages left half done. apt refuses to work until "dpkg --configure -a" ran.
[[nodiscard]] bool PackageManagerInterrupted(SetupContext& ctx);
// The wait given to apt: the host's when it has one, the environment value
// under a test root, else kPackageLockWait.
std::chrono::seconds PackageLockWait(SetupHost& host);

// True when the runtime is present at the end. When packages are missing or
// damaged: refresh the package lists, download them (progress 0 to 8 with
// apt's status), install them (8 to 10; damaged ones again) and look again; a
// failing step sends kInstallErrorMessage with its kind, sets the progress
// text and opens a help page as the invoking user (not for a busy or an
// interrupted package manager, where none helps). Runs on the install worker.
[[nodiscard]] bool EnsureWebView2Runtime(InstallHost& host, SetupContext& ctx, const PageMessageSender& page);
