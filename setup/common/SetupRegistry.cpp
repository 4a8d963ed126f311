#include "setup/common/SetupRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupVersion.h"

namespace {

using platform::Hive;
using platform::RegistryKey;
using Access = platform::RegistryKey::Access;

// Both entries for the context's install folder with `displayVersion`.
bool writeEntries(SetupContext& ctx, const std::string& displayVersion) {
    ProductNames names = DefaultProductNames();
    std::string program = ctx.InstallFolder + "/" + names.exeName;
    std::string uninstaller = ctx.InstallFolder + "/Uninst";
    ctx.Status.Set(64, "Create Installation Menu in Control Panel.");

    UninstallEntry u;
    u.keyName = names.productCode;
    u.displayIcon = program;
    u.displayName = names.displayName;
    u.displayVersion = displayVersion;
    u.installLocation = ctx.InstallFolder;
    u.publisher = kPublisher;
    u.uninstallString = uninstaller;
    u.urlInfoAbout = kPublisherAddress;

    UrlProtocolEntry p;
    p.keyName = kUrlProtocolKey;
    p.defaultValue = "QuonProtocol";
    p.urlProtocol = program;
    p.defaultIcon = program + ",1";
    p.openCommand = "\"" + program + "\" \"%1\"";
    return WriteRegistryEntries(ctx.Registry, u, p);
}

}  // namespace

std::string UninstallEntryKeyPath() { return std::string(kUninstallKey) + "\\" + DefaultProductNames().productCode; }

bool WriteUninstallRegistry(SetupContext& ctx) {
    return writeEntries(ctx, FormatFileVersion(ctx.InstallFolder + "/" + DefaultProductNames().exeName, true));
}

bool RestoreUninstallRegistry(SetupContext& ctx) { return writeEntries(ctx, ctx.OwnVersionText); }

bool WriteRegistryEntries(const platform::Registry& registry, const UninstallEntry& u, const UrlProtocolEntry& p) {
    if (u.keyName.empty() || p.keyName.empty()) return false;
    if (!registry.open(Hive::LocalMachine, kUninstallKey, Access::ReadWrite)) return false;
    auto entry = registry.open(Hive::LocalMachine, std::string(kUninstallKey) + "\\" + u.keyName, Access::ReadWrite);
    if (!entry) return false;
    const std::pair<const char*, const std::string*> values[] = {
        {"DisplayIcon", &u.displayIcon},         {"DisplayName", &u.displayName},
        {"DisplayVersion", &u.displayVersion},   {"InstallLocation", &u.installLocation},
        {"Publisher", &u.publisher},             {"UninstallString", &u.uninstallString},
        {"URLInfoAbout", &u.urlInfoAbout},
    };
    for (const auto& [name, value] : values)
        if (!entry->setString(name, *value)) return false;

    auto protocol = registry.open(Hive::ClassesRoot, p.keyName, Access::ReadWrite);
    if (!protocol || !protocol->setString("", p.defaultValue) || !protocol->setString("URL Protocol", p.urlProtocol))
        return false;
    auto icon = registry.open(Hive::ClassesRoot, p.keyName + "\\DefaultIcon", Access::ReadWrite);
    if (!icon || !icon->setString("", p.defaultIcon)) return false;
    auto command = registry.open(Hive::ClassesRoot, p.keyName + "\\shell\\open\\command", Access::ReadWrite);
    return command && command->setString("", p.openCommand);
}

void DeleteProductRegistry(const platform::Registry& registry) {
    registry.deleteTree(Hive::CurrentUser, kUserKey);
    if (auto run = registry.open(Hive::LocalMachine, kAutostartKey, Access::Read)) run->deleteValue(kAutostartValue);
    if (registry.open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::Read))
        registry.deleteTree(Hive::LocalMachine, UninstallEntryKeyPath());
    registry.deleteTree(Hive::ClassesRoot, kUrlProtocolKey);
}

bool RecordProductState(const platform::Registry& registry, const char* value, const std::string& text) {
    auto key = registry.open(Hive::LocalMachine, kProductKey, Access::ReadWrite);
    return key && key->setString(value, text);
}

std::optional<std::string> ReadProductState(const platform::Registry& registry, const char* value) {
    auto key = registry.open(Hive::LocalMachine, kProductKey, Access::Read);
    if (!key) return std::nullopt;
    auto text = key->getString(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

void DeleteProductStateKey(const platform::Registry& registry) { registry.deleteTree(Hive::LocalMachine, kProductKey); }

namespace {

// Removes the empty folders below the open folder `fd` (links are not
// followed), deepest first; true when `fd` holds nothing afterwards.
bool pruneEmpty(int fd) {
    bool empty = true;
    DIR* dir = ::fdopendir(::dup(fd));
    if (!dir) return false;
    std::vector<std::string> subfolders;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            subfolders.push_back(name);
        else
            empty = false;
    }
    ::closedir(dir);
    for (const std::string& name : subfolders) {
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool subEmpty = sub >= 0 && pruneEmpty(sub);
        if (sub >= 0) ::close(sub);
        if (!(subEmpty && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0)) empty = false;
    }
    return empty;
}

}  // namespace

void PruneMachineRegistry(const platform::Registry& registry) {
    const std::filesystem::path hive = registry.locations().localMachine;
    if (hive.empty() || !hive.is_absolute()) return;
    const int fd = ::open(hive.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const bool empty = pruneEmpty(fd);
    ::close(fd);
    if (empty && ::rmdir(hive.c_str()) == 0) ::rmdir(hive.parent_path().c_str());
}
