#pragma once
// The product's registry entries: the uninstall entry (machine hive), the
// "quon:" URL protocol (classes hive; the store keeps the desktop's handler
// of quon: links in step with its command), the service's autostart value
// and the per-user key.
#include <optional>
#include <string>

struct SetupContext;
namespace platform {
class Registry;
}

struct UninstallEntry {
    std::string keyName;
    std::string displayIcon;
    std::string displayName;
    std::string displayVersion;
    std::string installLocation;
    std::string publisher;
    std::string uninstallString;
    std::string urlInfoAbout;
};

struct UrlProtocolEntry {
    std::string keyName;
    std::string defaultValue;
    std::string urlProtocol;
    std::string defaultIcon;
    std::string openCommand;
};

// Key paths of the store.
inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kAutostartKey = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValue = "ardenta Quon";
inline constexpr const char* kUserKey = "Software\\Ardenta\\ArdWIPC";
inline constexpr const char* kUrlProtocolKey = "Quon";
inline constexpr const char* kPublisher = "Ardenta Systems Inc.";
inline constexpr const char* kPublisherAddress = "https://www.ardenta.example";

// kUninstallKey + "\" + the product code.
std::string UninstallEntryKeyPath();

// Both entries for the context's install folder; DisplayVersion is the
// installed desktop program's own version (Write) or this program's (Restore:
// the entry of the installation an upgrade rolls back to).
bool WriteUninstallRegistry(SetupContext& ctx);
bool RestoreUninstallRegistry(SetupContext& ctx);
// Writes the uninstall entry, then the URL protocol, value by value; stops
// at the first failure and leaves what was written (DeleteProductRegistry
// removes it).
bool WriteRegistryEntries(const platform::Registry& registry, const UninstallEntry& uninstall,
                          const UrlProtocolEntry& protocol);
// Removes the per-user key, the autostart value (and its autostart entry),
// the uninstall entry and the URL protocol (and its handler), each whatever
// became of the others.
void DeleteProductRegistry(const platform::Registry& registry);

// The product's own key in the machine hive: what the installer made on the
// machine besides the files, so that the uninstaller removes that and no
// more. Its values: the product group when the installer created it, and
// the topmost folder it created to hold the install folder.
inline constexpr const char* kProductKey = "SOFTWARE\\Ardenta\\Quon";
inline constexpr const char* kCreatedGroupValue = "CreatedGroup";
inline constexpr const char* kCreatedFolderValue = "CreatedFolder";
bool RecordProductState(const platform::Registry& registry, const char* value, const std::string& text);
std::optional<std::string> ReadProductState(const platform::Registry& registry, const char* value);
// Deletes the product's key.
void DeleteProductStateKey(const platform::Registry& registry);
// Deletes the empty key folders of the machine hive (the store is the
// product's own), then the hive's folder and the folder above it when they
// are empty too. Keys holding values stay.
void PruneMachineRegistry(const platform::Registry& registry);
