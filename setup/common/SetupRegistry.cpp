#include "setup/common/SetupRegistry.h"

#include <optional>

#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupVersion.h"

namespace {

using platform::Hive;
using platform::RegistryKey;
using Access = platform::RegistryKey::Access;

// Both entries for the context's install folder with `displayVersion`.
bool writeEntries(const std::string& displayVersion) {
    const SetupContext& ctx = TheSetupContext();
    ProductNames names = DefaultProductNames();
    std::string program = ctx.InstallFolder + "/" + names.exeName;
    std::string uninstaller = ctx.InstallFolder + "/Uninst";
    SetInstallProgress(64, "Create Installation Menu in Control Panel.");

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
    return WriteRegistryEntries(u, p);
}

}  // namespace

std::string UninstallEntryKeyPath() { return std::string(kUninstallKey) + "\\" + DefaultProductNames().productCode; }

bool WriteUninstallRegistry() {
    const SetupContext& ctx = TheSetupContext();
    return writeEntries(FormatFileVersion(ctx.InstallFolder + "/" + DefaultProductNames().exeName, true));
}

bool RestoreUninstallRegistry() { return writeEntries(TheSetupContext().OwnVersionText); }

bool WriteRegistryEntries(const UninstallEntry& u, const UrlProtocolEntry& p) {
    if (u.keyName.empty() || p.keyName.empty()) return false;
    if (!RegistryKey::open(Hive::LocalMachine, kUninstallKey, Access::ReadWrite)) return false;
    auto entry = RegistryKey::open(Hive::LocalMachine, std::string(kUninstallKey) + "\\" + u.keyName, Access::ReadWrite);
    if (!entry) return false;
    const std::pair<const char*, const std::string*> values[] = {
        {"DisplayIcon", &u.displayIcon},         {"DisplayName", &u.displayName},
        {"DisplayVersion", &u.displayVersion},   {"InstallLocation", &u.installLocation},
        {"Publisher", &u.publisher},             {"UninstallString", &u.uninstallString},
        {"URLInfoAbout", &u.urlInfoAbout},
    };
    for (const auto& [name, value] : values)
        if (!entry->setString(name, *value)) return false;

    auto protocol = RegistryKey::open(Hive::ClassesRoot, p.keyName, Access::ReadWrite);
    if (!protocol || !protocol->setString("", p.defaultValue) || !protocol->setString("URL Protocol", p.urlProtocol))
        return false;
    auto icon = RegistryKey::open(Hive::ClassesRoot, p.keyName + "\\DefaultIcon", Access::ReadWrite);
    if (!icon || !icon->setString("", p.defaultIcon)) return false;
    auto command = RegistryKey::open(Hive::ClassesRoot, p.keyName + "\\shell\\open\\command", Access::ReadWrite);
    return command && command->setString("", p.openCommand);
}

void DeleteProductRegistry() {
    RegistryKey::deleteTree(Hive::CurrentUser, kUserKey);
    if (auto run = RegistryKey::open(Hive::LocalMachine, kAutostartKey, Access::Read)) run->deleteValue(kAutostartValue);
    if (RegistryKey::open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::Read))
        RegistryKey::deleteTree(Hive::LocalMachine, UninstallEntryKeyPath());
    RegistryKey::deleteTree(Hive::ClassesRoot, kUrlProtocolKey);
}
