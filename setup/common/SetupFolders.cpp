/*
 * Finds the run's known folders and does the setup programs' file work on paths: creating, copying
 * and deleting folders and files, removing chains of empty folders, and choosing a working folder
 * where programs may run. Whole-folder deletes open each level as a descriptor with O_NOFOLLOW and
 * work relative to it, so a link met on the way is removed as a link and never entered.
 * MadeWorkFolders pairs FirstMissingLevel, taken before anything is made, with RemoveEmptyFolders
 * at the end, so only levels the run created can go.
 */
#include "setup/common/SetupFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/SafeFiles.h"
#include "platform/SystemFacts.h"
#include "setup/common/SetupContext.h"

namespace fs = std::filesystem;

namespace {

// The entries of the open folder `fd`, "." and ".." left out.
std::vector<std::string> entriesOf(int fd) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's `fd` stays open.
    int copy = ::dup(fd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(dir);
    return names;
}

// Deletes the files of folder `fd` (shown as `path`) and, the same way, its
// sub-folders not beginning with "."; each emptied sub-folder is then
// deleted with what is left in it, inside `root`.
void deleteFilesIn(InstallStatus& status, int fd, const fs::path& path, const fs::path& root) {
    for (const auto& name : entriesOf(fd)) {
        struct stat st{};
        // AT_SYMLINK_NOFOLLOW makes a link to a folder look like a link, so it is unlinked below
        // as a file and never entered; an entry that cannot be looked at is passed over.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            status.SetStatus(" Deleting file " + name);
            ::unlinkat(fd, name.c_str(), 0);
            continue;
        }
        // Dot-folders are not entered here; they go with the final delete of the whole tree.
        if (name[0] == '.') continue;
        // O_NOFOLLOW makes the open fail when the name was replaced by a link after the look, and
        // such an entry stays.
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat opened{};
        // Swapped for something else between the look and the open: leave it.
        if (::fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
            // The sub-folder's files go first, each with its status line, then removeTree takes
            // what stayed in it: its dot-folders and anything that could not be unlinked.
            deleteFilesIn(status, sub, path / name, root);
            platform::removeTree(path / name, root);
        }
        ::close(sub);
    }
}

// True only for a regular file named Uninst directly in the folder; a link of that name does not
// count.
bool holdsUninstaller(int folderFd) {
    struct stat st{};
    return ::fstatat(folderFd, "Uninst", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool InitProductNames(ProductNames& names) {
    names = DefaultProductNames();
    return true;
}

bool InitKnownFolders(RunFolders& folders, ProductNames& names) {
    folders.CommonProgramsFolder = platform::knownFolder(platform::KnownFolder::SystemApplications).string();
    // The start-menu folder is the same path as the programs folder.
    folders.CommonStartMenuFolder = folders.CommonProgramsFolder;
    folders.CommonDesktopFolder = platform::knownFolder(platform::KnownFolder::Desktop).string();
    return InitProductNames(names);
}

void InitUserProfileFolder(RunFolders& folders) {
    folders.UserProfileFolder = platform::knownFolder(platform::KnownFolder::Profile).string();
}

// `folder` is set even when makeUserFolders cannot create every level, because its result is not
// looked at.
void GetAppDataProductFolderA(std::string& folder) {
    fs::path dir = platform::productFolder(platform::KnownFolder::RoamingAppData);
    folder = dir.string();
    platform::makeUserFolders(dir);
}

void StripTrailingBackslash(std::string& path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
}

// Cuts at the last "/" twice: "/a/b/c/d" gives "/a/b/c" and then "/a/b"; a trailing "/" counts as
// a component, so "/a/b/" gives "/a".
std::string StripInstallSubPath(const std::string& path) {
    std::string out = path;
    for (int i = 0; i < 2; ++i) {
        auto at = out.find_last_of('/');
        if (at == std::string::npos) break;
        out.resize(at);
    }
    return out;
}

bool CreateFolderShell(const std::string& path) { return !path.empty() && platform::makeFolders(path); }

bool DeleteFolderShell(const std::string& path) {
    // The folder itself is passed as removeTree's bound, and only RemoveResult::Removed counts as
    // success.
    return platform::removeTree(path, path) == platform::RemoveResult::Removed;
}

bool CopyFolderShell(const std::string& source, const std::string& destination) {
    if (source.empty() || destination.empty()) return false;
    if (source.size() >= 2 && source.compare(source.size() - 2, 2, "/*") == 0)
        return platform::copyTree(source.substr(0, source.size() - 2), destination);
    // Otherwise the folder keeps its name below `destination`: "/src/app/" normalises to a path
    // with an empty file name, the parent step makes it "/src/app", and the copy goes to
    // "<destination>/app".
    fs::path from = fs::path(source).lexically_normal();
    if (!from.has_filename()) from = from.parent_path();
    return platform::copyTree(from, fs::path(destination) / from.filename());
}

bool DeleteFileShell(const std::string& path) {
    struct stat st{};
    // lstat, so a link is unlinked itself rather than its target; folders and paths that cannot be
    // looked at give false.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

void DeleteFolderTree(InstallStatus& status, const std::string& folder, bool fromRegistry) {
    if (folder.empty()) return;
    // Normalising and dropping a trailing "/" gives the folder's own name for the openat below;
    // relative and protected paths are refused.
    fs::path f = fs::path(folder).lexically_normal();
    if (!f.has_filename()) f = f.parent_path();
    if (!f.is_absolute() || platform::isProtectedFolder(f)) return;
    // Reached only through folders of root's (or this user's) choosing.
    const int parent = platform::openOwnedFolder(f.parent_path());
    if (parent < 0) return;
    // O_NOFOLLOW: when the last level is a link, the open fails and nothing is deleted.
    const int fd = ::openat(parent, f.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent);
    if (fd < 0) return;
    // A folder not taken from the registry is always treated as the product's.
    const bool product = !fromRegistry || holdsUninstaller(fd);
    if (product) deleteFilesIn(status, fd, f, f);
    ::close(fd);
    // What stays shows to the callers, which look at the folder afterwards.
    if (product) (void)DeleteFolderShell(f.string());
}

bool DeleteTempFolder(const RunFolders& folders) { return DeleteFolderShell(folders.TempReleaseFolder); }

std::string FirstMissingLevel(const std::string& folder) {
    fs::path f = fs::path(folder).lexically_normal();
    if (!f.is_absolute()) return {};
    if (!f.has_filename()) f = f.parent_path();
    std::string missing;
    struct stat st {};
    // Climbs while a level cannot be looked at and keeps the last such level: for "/a/b/c" with
    // only "/a" present it gives "/a/b". Any lstat failure counts as missing, and the climb stops
    // at "/".
    while (f.has_relative_path() && ::lstat(f.c_str(), &st) != 0) {
        missing = f.string();
        f = f.parent_path();
    }
    return missing;
}

bool RemoveEmptyFolder(const std::string& folder) {
    fs::path f = fs::path(folder).lexically_normal();
    if (!f.has_filename()) f = f.parent_path();
    // The root folder has no parent to remove it from and is refused.
    if (!f.is_absolute() || !f.has_relative_path()) return false;
    const int parent = platform::openOwnedFolder(f.parent_path());
    if (parent < 0) return false;
    struct stat st {};
    // AT_REMOVEDIR fails on a folder that still holds anything, so only an empty one goes.
    const bool removed = ::fstatat(parent, f.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode) && ::unlinkat(parent, f.filename().c_str(), AT_REMOVEDIR) == 0;
    ::close(parent);
    return removed;
}

void RemoveEmptyFoldersUpTo(const std::string& folder, const std::string& top) {
    fs::path f = fs::path(folder).lexically_normal(), t = fs::path(top).lexically_normal();
    if (!f.has_filename()) f = f.parent_path();
    if (!t.has_filename()) t = t.parent_path();
    if (!f.is_absolute() || !t.is_absolute() || !t.has_relative_path() || platform::isProtectedFolder(t)) return;
    // `folder` must lie at or below `top`: "/t/a/b" against "/t" gives "a/b", "/t" against itself
    // gives ".", and "/x" gives "../x", which stops here.
    const fs::path rel = f.lexically_relative(t);
    if (rel.empty() || *rel.begin() == "..") return;
    for (;;) {
        struct stat st {};
        // Only ENOENT counts as missing; any other lstat failure still tries the removal, which
        // then fails and ends the climb.
        const bool missing = ::lstat(f.c_str(), &st) != 0 && errno == ENOENT;
        if (!missing && !RemoveEmptyFolder(f.string())) return;
        // Reaching `top` ends the loop, and because `folder` lies below it, each parent step comes
        // nearer to it.
        if (f == t) return;
        f = f.parent_path();
    }
}

bool FolderAllowsExec(const std::string& folder) {
    struct statvfs fs {};
    // An empty path, or a folder that statvfs cannot look at, gives false.
    return !folder.empty() && ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0;
}

std::string SetupWorkFolder() {
    if (::geteuid() == 0) {
        const fs::path state = platform::systemPath(kSetupStateFolder);
        // Root's state folder is made private and used only when its file system allows running
        // programs; otherwise the temporary folder is tried.
        if (platform::makeFolders(state.parent_path()) && platform::makePrivateFolder(state) &&
            FolderAllowsExec(state.string()))
            return state.string();
    }
    std::string temp = platform::knownFolder(platform::KnownFolder::Temp).string();
    StripTrailingBackslash(temp);
    struct stat st {};
    // stat follows a link, so a temporary folder reached through a link still qualifies.
    if (::stat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && FolderAllowsExec(temp)) return temp;
    return {};
}

std::string SetupWorkVolumeFolder() {
    if (::geteuid() == 0) {
        fs::path at = platform::systemPath(kSetupStateFolder);
        std::error_code ec;
        while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
        if (fs::is_directory(at, ec) && FolderAllowsExec(at.string())) return at.string();
    }
    std::string temp = platform::knownFolder(platform::KnownFolder::Temp).string();
    StripTrailingBackslash(temp);
    struct stat st {};
    if (::stat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && FolderAllowsExec(temp)) return temp;
    return {};
}

bool HasEnoughFreeSpace(SetupHost& host, const std::string& folder) {
    auto bytes = host.FreeBytes(folder);
    // The same as at least kRequiredFreeBytes: 104857600 free bytes pass and 104857599 fail; an
    // amount that cannot be found out fails.
    return bytes && *bytes > kRequiredFreeBytes - 1;
}

namespace {

// True when `folder` went.
bool removeEmptyBelow(const fs::path& folder, int depth) {
    struct stat st {};
    // Past depth 32 nothing is removed. A link is not a folder to lstat, so it is neither entered
    // nor removed.
    if (depth > 32 || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    std::vector<fs::path> children;
    // The children are listed before any is removed; an error while listing keeps the part of the
    // list found so far.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        children.push_back(it->path());
    for (const fs::path& child : children) removeEmptyBelow(child, depth + 1);
    // The children's results are not needed: rmdir fails on any folder that something stayed in,
    // so folders holding files stay.
    return ::rmdir(folder.c_str()) == 0;
}

}  // namespace

void RemoveEmptyFolders(const std::string& top) {
    const fs::path t = fs::path(top).lexically_normal();
    // Relative paths, "/" and protected folders are refused.
    if (!t.is_absolute() || !t.has_relative_path() || platform::isProtectedFolder(t)) return;
    removeEmptyBelow(t, 0);
}

// Must run before the run makes anything under kSetupStateFolder. top_ is empty when not root or
// when the folder exists already, and Remove then does nothing.
void MadeWorkFolders::Note() { top_ = ::geteuid() == 0 ? FirstMissingLevel(platform::systemPath(kSetupStateFolder)) : ""; }

void MadeWorkFolders::Remove() {
    if (top_.empty()) return;
    RemoveEmptyFolders(top_);
    // Cleared, so a second Remove does nothing.
    top_.clear();
}
