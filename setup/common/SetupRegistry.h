#pragma once
// The product's registry entries: the uninstall entry (machine hive), the
// "quon:" URL protocol (classes hive; the store keeps the desktop's handler
// of quon: links in step with its command), the service's autostart value
// and the per-user key.
#include <string>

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

// Both entries for the install folder; DisplayVersion is the installed
// desktop program's own version (Write) or this program's (Restore: the
// entry of the installation an upgrade rolls back to).
bool WriteUninstallRegistry();
bool RestoreUninstallRegistry();
// Writes the uninstall entry, then the URL protocol, value by value; stops
// at the first failure and leaves what was written (DeleteProductRegistry
// removes it).
bool WriteRegistryEntries(const UninstallEntry& uninstall, const UrlProtocolEntry& protocol);
// Removes the per-user key, the autostart value (and its autostart entry),
// the uninstall entry and the URL protocol (and its handler), each whatever
// became of the others.
void DeleteProductRegistry();
