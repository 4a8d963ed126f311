#include "setup/common/SetupShortcuts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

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

bool insideHome(const fs::path& p) {
    fs::path home = platform::knownFolder(platform::KnownFolder::Profile).lexically_normal();
    auto rel = p.lexically_normal().lexically_relative(home);
    return !rel.empty() && *rel.begin() != "..";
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
    if (folder.empty() || !isFolder(folder)) return false;
    std::string program = target ? *target : ownProgram();
    std::string linkName;
    if (name) {
        linkName = *name;
    } else {
        auto slash = program.find_last_of('/');
        if (slash == std::string::npos) return false;
        linkName = program.substr(slash + 1);
    }
    platform::Shortcut s;
    s.folder = folder;
    s.name = linkName;
    s.program = program;
    s.workingFolder = ctx.InstallFolder;
    s.comment = description.value_or("");
    s.executable = s.forUser = insideHome(folder);
    return platform::createShortcut(s);
}

bool CreateShortcuts(SetupContext& ctx) {
    ProductNames names = DefaultProductNames();
    std::string program = ctx.InstallFolder + "/" + names.exeName;

    // A Windows desktop always exists; here the user may have none yet.
    fs::path desktop = platform::knownFolder(platform::KnownFolder::Desktop);
    platform::makeUserFolders(desktop);
    bool result = CreateShellLink(ctx, program, desktop.string(), names.shortcutName, names.shortcutName);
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
    if (!ctx.CommonDesktopFolder.empty()) {
        auto desktopLink = platform::desktopEntryFile(ctx.CommonDesktopFolder, names.shortcutName);
        if (present(desktopLink)) DeleteFileShell(desktopLink.string());
    }
    UnpinFromTaskbar(ctx.InstallFolder + "/" + names.exeName);
    DeleteNetworkShortcut();
}

bool DeleteNetworkShortcut() { return false; }
