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
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

fs::path userHome() { return platform::knownFolder(platform::KnownFolder::Profile).lexically_normal(); }

bool insideHome(const fs::path& p) {
    auto rel = p.lexically_normal().lexically_relative(userHome());
    return !rel.empty() && *rel.begin() != "..";
}

// The launcher CreateShellLink writes into `folder`; nullopt when no name can
// be had.
std::optional<platform::Shortcut> shortcutFor(const SetupContext& ctx, const std::optional<std::string>& target,
                                              const fs::path& folder, const std::optional<std::string>& name,
                                              const std::optional<std::string>& description) {
    std::string program = target ? *target : ownProgram();
    std::string linkName;
    if (name) {
        linkName = *name;
    } else {
        auto slash = program.find_last_of('/');
        if (slash == std::string::npos) return std::nullopt;
        linkName = program.substr(slash + 1);
    }
    platform::Shortcut s;
    s.folder = folder;
    s.name = linkName;
    s.program = program;
    s.workingFolder = ctx.InstallFolder;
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
    DeleteFolderShell(dir.string());
    bool made = ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0755) == 0;
    result = result && made;
}

}  // namespace

bool CreateShellLink(const SetupContext& ctx, const std::optional<std::string>& target, const std::string& folder,
                     const std::optional<std::string>& name, const std::optional<std::string>& description) {
    if (folder.empty()) return false;
    auto s = shortcutFor(ctx, target, folder, name, description);
    if (!s) return false;
    if (!insideHome(folder)) return isFolder(folder) && platform::createShortcut(*s);
    // The user's own folder: looked at and written by the user.
    s->executable = true;
    return platform::runAsInvokingUser([&s](std::string&) {
               return isFolder(s->folder) && platform::createShortcut(*s) ? 0 : 1;
           }).code == 0;
}

bool CreateDesktopLauncher(const SetupContext& ctx, const std::string& program) {
    ProductNames names = DefaultProductNames();
    auto s = shortcutFor(ctx, program, {}, names.shortcutName, names.shortcutName);
    if (!s) return false;
    s->executable = true;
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
               return !present(link) || DeleteFileShell(link.string()) ? 0 : 1;
           }).code == 0;
}

bool CreateShortcuts(SetupContext& ctx) {
    ProductNames names = DefaultProductNames();
    std::string program = ctx.InstallFolder + "/" + names.exeName;

    bool result = CreateDesktopLauncher(ctx, program);
    ctx.Status.Set(56, "Desktop shortcut created.");
    if (ctx.OsVersionCode < 11) {
        result = PinToTaskbar(program) && result;
        ctx.Status.Set(57, "创建快速启动快捷方式完成！");
    }
    ctx.Status.Set(60, "Create Start menu.");

    fs::path menu = platform::knownFolder(platform::KnownFolder::SystemApplications) / names.displayName;
    makeFreshFolder(menu, result);
    bool programLink = CreateShellLink(ctx, program, menu.string(), names.programLinkName, std::string());
    bool uninstallLink = CreateShellLink(ctx, ctx.InstallFolder + "/Uninst", menu.string(), names.uninstallLinkName,
                                         std::string());
    ctx.Status.Set(63, "Start menu created.");
    return result && programLink && uninstallLink;
}

bool PinToTaskbar(const std::string&) { return false; }

bool UnpinFromTaskbar(const std::string&) { return false; }

void DeleteShortcuts(const SetupContext& ctx) {
    ProductNames names = DefaultProductNames();
    fs::path menu = fs::path(ctx.CommonProgramsFolder) / names.displayName;
    std::vector<fs::path> links;
    if (!ctx.CommonProgramsFolder.empty()) {
        links.push_back(platform::desktopEntryFile(menu, names.programLinkName));
        links.push_back(platform::desktopEntryFile(menu, names.uninstallLinkName));
    }
    if (!ctx.CommonStartMenuFolder.empty())
        links.push_back(platform::desktopEntryFile(ctx.CommonStartMenuFolder, names.programLinkName));
    for (const auto& link : links)
        if (present(link)) DeleteFileShell(link.string());
    if (!ctx.CommonProgramsFolder.empty() && isFolder(menu)) DeleteFolderShell(menu.string());
    if (!ctx.CommonDesktopFolder.empty()) DeleteDesktopLauncher();
    UnpinFromTaskbar(ctx.InstallFolder + "/" + names.exeName);
    DeleteNetworkShortcut();
}

bool DeleteNetworkShortcut() { return false; }
