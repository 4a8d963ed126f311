/*
 * Creates and removes the product's desktop entries: a launcher on the invoking user's desktop and
 * a menu folder in the system applications folder holding a program entry and an uninstall entry.
 * shortcutFor turns the run's folders and the requested target into a platform::Shortcut, which
 * platform::createShortcut writes. Anything inside the user's home is checked and written through
 * runAsInvokingUser. CreateShortcuts reports each step in InstallStatus and keeps going after a
 * failure; the taskbar and network functions return false.
 */
#include "setup/common/SetupShortcuts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/AsUser.h"
#include "platform/DesktopEntry.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as a folder, whereas present below counts the
// link itself.
bool isFolder(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string ownProgram() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A path that fills the whole buffer may have been cut short, so it is treated like a failure
    // and gives "".
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

fs::path userHome() { return platform::knownFolder(platform::KnownFolder::Profile).lexically_normal(); }

// The check is lexical and resolves no links. home/Desktop gives "Desktop" and is inside;
// /usr/share gives a path starting with ".." and is outside; the home itself gives "." and counts
// as inside.
bool insideHome(const fs::path& p) {
    auto rel = p.lexically_normal().lexically_relative(userHome());
    return !rel.empty() && *rel.begin() != "..";
}

// The launcher CreateShellLink writes into `folder`; nullopt when no name can
// be had.
std::optional<platform::Shortcut> shortcutFor(const RunFolders& folders, const std::optional<std::string>& target,
                                              const fs::path& folder, const std::optional<std::string>& name,
                                              const std::optional<std::string>& description) {
    std::string program = target ? *target : ownProgram();
    std::string linkName;
    if (name) {
        linkName = *name;
    } else {
        // For example, target /opt/x/Uninst without a name gives Uninst; an empty program
        // (ownProgram failed) has no slash and yields nullopt.
        auto slash = program.find_last_of('/');
        if (slash == std::string::npos) return std::nullopt;
        linkName = program.substr(slash + 1);
    }
    platform::Shortcut s;
    s.folder = folder;
    s.name = linkName;
    s.program = program;
    // The working folder is the install folder whatever the target is.
    s.workingFolder = folders.InstallFolder;
    s.comment = description.value_or("");
    return s;
}

// Made anew when it exists, so the menu folder holds only this install's
// entries. Only the second try counts towards `result`; a first try that
// fails otherwise shows in the entries that cannot be written.
void makeFreshFolder(const fs::path& dir, bool& result) {
    platform::makeFolders(dir.parent_path());
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755);
        return;
    }
    if (errno != EEXIST) return;
    // The second try tells.
    (void)DeleteFolderShell(dir.string());
    bool made = ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0755) == 0;
    result = result && made;
}

}  // namespace

bool CreateShellLink(const RunFolders& folders, const std::optional<std::string>& target, const std::string& folder,
                     const std::optional<std::string>& name, const std::optional<std::string>& description) {
    if (folder.empty()) return false;
    auto s = shortcutFor(folders, target, folder, name, description);
    if (!s) return false;
    // Outside the home, the folder check and the write run in this process and the entry is not
    // made executable.
    if (!insideHome(folder)) return isFolder(folder) && platform::createShortcut(*s);
    // The user's own folder: looked at and written by the user.
    s->executable = true;
    // Only the lambda's return code comes back: 0 when the folder exists and the entry was
    // written, otherwise 1.
    return platform::runAsInvokingUser([&s](std::string&) {
               return isFolder(s->folder) && platform::createShortcut(*s) ? 0 : 1;
           }).code == 0;
}

bool CreateDesktopLauncher(const RunFolders& folders, const std::string& program) {
    ProductNames names = DefaultProductNames();
    // The folder is left empty here and chosen during the user run; the shortcut name also serves
    // as the comment.
    auto s = shortcutFor(folders, program, {}, names.shortcutName, names.shortcutName);
    if (!s) return false;
    s->executable = true;
    // The home and config folders are resolved before switching to the user, then passed to
    // desktopFolderOf during the user run.
    const fs::path home = userHome();
    const fs::path config = platform::knownFolder(platform::KnownFolder::RoamingAppData);
    return platform::runAsInvokingUser([&](std::string&) {
               // A desktop always exists on Windows; here the user may have none yet.
               s->folder = platform::desktopFolderOf(home, config);
               return platform::makeFolders(s->folder) && isFolder(s->folder) && platform::createShortcut(*s) ? 0 : 1;
           }).code == 0;
}

bool DeleteDesktopLauncher() {
    const fs::path home = userHome();
    const fs::path config = platform::knownFolder(platform::KnownFolder::RoamingAppData);
    const std::string name = DefaultProductNames().shortcutName;
    return platform::runAsInvokingUser([&](std::string&) {
               const fs::path link = platform::desktopEntryFile(platform::desktopFolderOf(home, config), name);
               // An absent launcher counts as success, so a repeated removal returns true.
               return !present(link) || DeleteFileShell(link.string()) ? 0 : 1;
           }).code == 0;
}

bool CreateShortcuts(const RunFolders& folders, const RunChoices& choices, InstallStatus& status) {
    ProductNames names = DefaultProductNames();
    std::string program = folders.InstallFolder + "/" + names.exeName;

    bool result = CreateDesktopLauncher(folders, program);
    status.Set(56, "Desktop shortcut created.");
    // GetOsVersionCode sets 11 in the installer, so pinning is skipped there; on this branch
    // PinToTaskbar returns false, which makes result false.
    if (choices.OsVersionCode < 11) {
        result = PinToTaskbar(program) && result;
        status.Set(57, "创建快速启动快捷方式完成！");
    }
    status.Set(60, "Create Start menu.");

    fs::path menu = platform::knownFolder(platform::KnownFolder::SystemApplications) / names.displayName;
    // The menu folder is rebuilt empty before the two entries go in; a failure lowers result, but
    // both links are still tried.
    makeFreshFolder(menu, result);
    bool programLink = CreateShellLink(folders, program, menu.string(), names.programLinkName, std::string());
    bool uninstallLink = CreateShellLink(folders, folders.InstallFolder + "/Uninst", menu.string(), names.uninstallLinkName,
                                         std::string());
    status.Set(63, "Start menu created.");
    return result && programLink && uninstallLink;
}

bool PinToTaskbar(const std::string&) { return false; }

bool UnpinFromTaskbar(const std::string&) { return false; }

void DeleteShortcuts(const RunFolders& folders) {
    ProductNames names = DefaultProductNames();
    // With CommonProgramsFolder empty, `menu` would be a bare relative name, so every use of
    // `menu` below is guarded by that check.
    fs::path menu = fs::path(folders.CommonProgramsFolder) / names.displayName;
    std::vector<fs::path> links;
    if (!folders.CommonProgramsFolder.empty()) {
        links.push_back(platform::desktopEntryFile(menu, names.programLinkName));
        links.push_back(platform::desktopEntryFile(menu, names.uninstallLinkName));
    }
    if (!folders.CommonStartMenuFolder.empty())
        links.push_back(platform::desktopEntryFile(folders.CommonStartMenuFolder, names.programLinkName));
    bool gone = true;
    // Each deletion is tried even after an earlier one failed, because the call comes before &&
    // gone.
    for (const auto& link : links)
        if (present(link)) gone = DeleteFileShell(link.string()) && gone;
    if (!folders.CommonProgramsFolder.empty() && isFolder(menu)) gone = DeleteFolderShell(menu.string()) && gone;
    if (!folders.CommonDesktopFolder.empty()) gone = DeleteDesktopLauncher() && gone;
    if (!gone) std::fprintf(stderr, "Quon's menu entries or desktop launcher cannot all be removed\n");
    // Both calls below return false here and their results are ignored.
    UnpinFromTaskbar(folders.InstallFolder + "/" + names.exeName);
    DeleteNetworkShortcut();
}

bool DeleteNetworkShortcut() { return false; }
