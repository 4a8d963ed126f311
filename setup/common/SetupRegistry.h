#pragma once
// The product's registry entries: the uninstall entry (machine hive), the
// "quon:" URL protocol (classes hive; the store keeps the desktop's handler
// of quon: links in step with its command), the service's autostart value
// and the per-user key.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class InstallStatus;
struct RunChoices;
struct RunFolders;
struct MadeRecord;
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

// Both entries for the run's install folder, its start shown in `status`;
// DisplayVersion is the installed desktop program's own version (Write) or
// this program's (Restore: the entry of the installation an upgrade rolls
// back to).
[[nodiscard]] bool WriteUninstallRegistry(const platform::Registry& registry, const RunFolders& folders, InstallStatus& status);
[[nodiscard]] bool RestoreUninstallRegistry(const platform::Registry& registry, const RunFolders& folders, const RunChoices& choices,
                              InstallStatus& status);
// Writes the uninstall entry, then the URL protocol, value by value; stops
// at the first failure and leaves what was written (DeleteProductRegistry
// removes it).
[[nodiscard]] bool WriteRegistryEntries(const platform::Registry& registry, const UninstallEntry& uninstall,
                          const UrlProtocolEntry& protocol);
// Removes the per-user key (as the invoking user, platform/AsUser.h), the
// autostart value (and its autostart entry), the uninstall entry and the URL
// protocol (and its handler), each whatever became of the others.
void DeleteProductRegistry(const platform::Registry& registry);

// The product's own key in the machine hive: what the installer made on the
// machine besides the files, so that the uninstaller removes that and no
// more. Root's alone (the store is root's): a value is read back only from a
// key and file that root owns and nobody else may write, since it decides
// what root deletes.
inline constexpr const char* kProductKey = "SOFTWARE\\Ardenta\\Quon";
inline constexpr const char* kCreatedGroupValue = "CreatedGroup";    // the product group, when the installer made it
inline constexpr const char* kCreatedFolderValue = "CreatedFolder";  // topmost folder made to hold the install folder
inline constexpr const char* kCreatedKeysValue = "CreatedKeys";      // MadeRecord::keys, one a line
inline constexpr const char* kCreatedStoreFolderValue = "CreatedStoreFolder";
inline constexpr const char* kCreatedMenuFolderValue = "CreatedMenuFolder";
inline constexpr const char* kCreatedMenuCacheValue = "CreatedMenuCache";
inline constexpr const char* kMemberGroupValue = "MemberGroup";    // the group the installer added users to
inline constexpr const char* kAddedMembersValue = "AddedMembers";  // those users, one a line
inline constexpr const char* kUserFoldersBeforeValue = "UserFoldersBefore";
[[nodiscard]] bool RecordProductState(const platform::Registry& registry, const char* value, const std::string& text);
[[nodiscard]] std::optional<std::string> ReadProductState(const platform::Registry& registry, const char* value);
// Deletes the product's key.
void DeleteProductStateKey(const platform::Registry& registry);

// The machine keys the product makes: the uninstall entry, the URL
// protocol's classes key, the autostart key (the service writes its value)
// and the product's key.
std::vector<std::string> ProductKeyPaths();
// The maker's folders of the user's data ("<config>/Ardenta", "<data>/Ardenta").
std::vector<std::filesystem::path> UserMakerFolders();
// The desktop database's cache that update-desktop-database writes beside
// the applications' entries.
inline constexpr const char* kMenuCacheName = "mimeinfo.cache";

// Before the store's first write of a fresh install: notes in `made` the topmost missing key of each product key path, the topmost
// missing folder of the store, and which of the user's maker folders exist
// (looked at as the user).
void NoteStoreBefore(const platform::Registry& registry, MadeRecord& made);
// Before the first entry in the applications folder: its topmost missing
// folder and whether the desktop database's cache is missing there.
void NoteMenuBefore(const platform::Registry& registry, MadeRecord& made);
// Writes the record (all but the members) into the product's key.
[[nodiscard]] bool RecordMade(const platform::Registry& registry, const MadeRecord& made);
// Notes in `made` and records that the installer added `user` to `group`.
[[nodiscard]] bool RecordAddedMember(const platform::Registry& registry, MadeRecord& made, const std::string& group, const std::string& user);
// The record as the product's key holds it (empty parts when missing).
MadeRecord ReadMade(const platform::Registry& registry);
// Removes the product's empty keys from each product key path up to the key
// the record says was made (only keys on those paths; one holding anything
// stays, and so does everything above it), then the store's empty folders up
// to the folder made for it.
void RemoveMadeKeys(const platform::Registry& registry, const MadeRecord& made);
// Removes the desktop database's cache when the record says it was made and
// no other entry is left beside it, then the applications folder's empty
// levels up to the one made.
void RemoveMadeMenuCache(const platform::Registry& registry, const MadeRecord& made);
