/*
 * Writes and removes the product's uninstall entry and URL protocol keys through
 * platform::Registry. It also keeps a record, in the product's own machine key, of what an install
 * made, so that removal undoes that and no more. Machine keys map onto folders under the store's
 * localMachine location, and a recorded value is a file named "=" plus the value name inside the
 * key's folder. NoteStoreBefore and NoteMenuBefore must run before the first writes they watch,
 * and RecordMade and RecordAddedMember store the result. On removal, ReadMade feeds RemoveMadeKeys
 * and RemoveMadeMenuCache.
 */
#include "setup/common/SetupRegistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupVersion.h"

namespace fs = std::filesystem;

namespace {

using platform::Hive;
using platform::RegistryKey;
using Access = platform::RegistryKey::Access;

// Both entries for the run's install folder with `displayVersion`.
bool writeEntries(const platform::Registry& registry, const RunFolders& folders, InstallStatus& status, const std::string& displayVersion) {
    ProductNames names = DefaultProductNames();
    std::string program = folders.InstallFolder + "/" + names.exeName;
    std::string uninstaller = folders.InstallFolder + "/Uninst";
    // Progress is set to 64 before anything is written, so the status moves on even when the write
    // below fails.
    status.Set(64, "Create Installation Menu in Control Panel.");

    UninstallEntry u;
    u.keyName = names.productCode;
    u.displayIcon = program;
    u.displayName = names.displayName;
    u.displayVersion = displayVersion;
    u.installLocation = folders.InstallFolder;
    u.publisher = kPublisher;
    u.uninstallString = uninstaller;
    u.urlInfoAbout = kPublisherAddress;

    UrlProtocolEntry p;
    p.keyName = kUrlProtocolKey;
    p.defaultValue = "QuonProtocol";
    p.urlProtocol = program;
    p.defaultIcon = program + ",1";
    // Both the program path and the %1 argument are quoted, so a path or link containing blanks
    // reaches the program as one argument each.
    p.openCommand = "\"" + program + "\" \"%1\"";
    return WriteRegistryEntries(registry, u, p);
}

}  // namespace

// DeleteProductRegistry and openUninstallEntry in SetupVersion.cpp use this same path, so they
// address the entry that WriteRegistryEntries makes under u.keyName, the product code.
std::string UninstallEntryKeyPath() { return std::string(kUninstallKey) + "\\" + DefaultProductNames().productCode; }

bool WriteUninstallRegistry(const platform::Registry& registry, const RunFolders& folders, InstallStatus& status) {
    return writeEntries(registry, folders, status,
                        FormatFileVersion(folders.InstallFolder + "/" + DefaultProductNames().exeName, true));
}

bool RestoreUninstallRegistry(const platform::Registry& registry, const RunFolders& folders, const RunChoices& choices,
                              InstallStatus& status) {
    // OwnVersionText is filled by IsProductInstalled from this program's own version note.
    return writeEntries(registry, folders, status, choices.OwnVersionText);
}

bool WriteRegistryEntries(const platform::Registry& registry, const UninstallEntry& u, const UrlProtocolEntry& p) {
    // The check comes before any key is opened, so a call that fails here has written nothing.
    if (u.keyName.empty() || p.keyName.empty()) return false;
    // The parent uninstall key must open for writing before the product's subkey is tried; failing
    // here also leaves nothing written.
    if (!registry.open(Hive::LocalMachine, kUninstallKey, Access::ReadWrite)) return false;
    auto entry = registry.open(Hive::LocalMachine, std::string(kUninstallKey) + "\\" + u.keyName, Access::ReadWrite);
    if (!entry) return false;
    // The values are written in this order and the loop stops at the first failure, so a partial
    // entry holds only the names before the failing one.
    const std::pair<const char*, const std::string*> values[] = {
        {"DisplayIcon", &u.displayIcon},         {"DisplayName", &u.displayName},
        {"DisplayVersion", &u.displayVersion},   {"InstallLocation", &u.installLocation},
        {"Publisher", &u.publisher},             {"UninstallString", &u.uninstallString},
        {"URLInfoAbout", &u.urlInfoAbout},
    };
    for (const auto& [name, value] : values)
        if (!entry->setString(name, *value)) return false;

    // The protocol key's default and "URL Protocol" values go first, then the DefaultIcon and
    // shell\open\command subkeys; any failure returns false and leaves the earlier keys in place.
    auto protocol = registry.open(Hive::ClassesRoot, p.keyName, Access::ReadWrite);
    if (!protocol || !protocol->setString("", p.defaultValue) || !protocol->setString("URL Protocol", p.urlProtocol))
        return false;
    auto icon = registry.open(Hive::ClassesRoot, p.keyName + "\\DefaultIcon", Access::ReadWrite);
    if (!icon || !icon->setString("", p.defaultIcon)) return false;
    auto command = registry.open(Hive::ClassesRoot, p.keyName + "\\shell\\open\\command", Access::ReadWrite);
    return command && command->setString("", p.openCommand);
}

void DeleteProductRegistry(const platform::Registry& registry) {
    // The user's key lies in the user's home: removed by the user.
    platform::runAsInvokingUser(
        [&registry](std::string&) { return registry.deleteTree(Hive::CurrentUser, kUserKey) ? 0 : 1; });
    // The autostart value is deleted only when its key opens, so a missing Run key is not an
    // error.
    if (auto run = registry.open(Hive::LocalMachine, kAutostartKey, Access::Read)) run->deleteValue(kAutostartValue);
    if (registry.open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::Read))
        registry.deleteTree(Hive::LocalMachine, UninstallEntryKeyPath());
    // Unlike the uninstall entry, the URL protocol tree is deleted without first checking that it
    // opens.
    registry.deleteTree(Hive::ClassesRoot, kUrlProtocolKey);
}

namespace {

std::vector<std::string> keyParts(const std::string& keyPath) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : keyPath + "\\") {
        if (c != '\\') {
            cur += c;
        } else if (!cur.empty()) {
            parts.push_back(cur);
            cur.clear();
        }
    }
    return parts;
}

// Rejoins the first `count` parts with single backslashes; for parts {A, B, C}, a count of 2 gives
// A\B. `count` must not exceed parts.size().
std::string joinKey(const std::vector<std::string>& parts, size_t count) {
    std::string key;
    for (size_t i = 0; i < count; ++i) key += (i ? "\\" : "") + parts[i];
    return key;
}

// The folder of a machine key; its names are the store's own spelling only
// for names of letters, digits, blanks and "._-{}" (all the product's keys).
std::optional<fs::path> keyFolder(const platform::Registry& registry, const std::string& keyPath) {
    const fs::path hive = registry.locations().localMachine;
    // A relative hive location would make the folder depend on the working directory, so only an
    // absolute one is used.
    if (hive.empty() || !hive.is_absolute()) return std::nullopt;
    fs::path folder = hive;
    for (const auto& part : keyParts(keyPath)) {
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(" ._-{}", c)) return std::nullopt;
        // keyParts never yields an empty part, so part[0] exists. Rejecting a leading dot keeps
        // "." and "..", which pass the character check, from stepping outside the hive folder.
        if (part[0] == '.') return std::nullopt;
        folder /= part;
    }
    // For example, SOFTWARE\Classes\X maps to <localMachine>/SOFTWARE/Classes/X.
    return folder;
}

// lstat does not follow a link, so a dangling symbolic link counts as present.
bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Each item ends with a newline: {a, b} gives "a\nb\n", which splitLines reads back.
std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += item + "\n";
    return text;
}

// Empty lines are dropped and a last line without a newline is kept, so "a\n\nb" gives {a, b}; an
// empty item written by lines() does not come back.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> items;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!item.empty()) items.push_back(std::move(item));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return items;
}

// A folder or file of the record: root's (this process's) own, not a link,
// and nobody else may write it.
bool ownedAlone(const fs::path& p, bool folder) {
    struct stat st {};
    // Using lstat with the type test rejects a symbolic link standing in for the folder or file.
    // The owner must be the effective user, and the 022 mask forbids group and other write bits.
    return ::lstat(p.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

std::vector<std::string> ProductKeyPaths() {
    // RemoveMadeKeys walks the paths in this order. The protocol key is named by its path under
    // the machine hive because keyFolder maps only machine-hive paths onto folders.
    return {UninstallEntryKeyPath(), std::string("SOFTWARE\\Classes\\") + kUrlProtocolKey, kAutostartKey, kProductKey};
}

bool RecordProductState(const platform::Registry& registry, const char* value, const std::string& text) {
    auto key = registry.open(Hive::LocalMachine, kProductKey, Access::ReadWrite);
    return key && key->setString(value, text);
}

std::optional<std::string> ReadProductState(const platform::Registry& registry, const char* value) {
    // It decides what root deletes: only a key and value nobody else may have written.
    const auto folder = keyFolder(registry, kProductKey);
    if (!folder || !ownedAlone(*folder, true)) return std::nullopt;
    // A value is read from the file "=" plus its name in the key's folder; for example,
    // CreatedKeys comes from <key folder>/=CreatedKeys.
    const fs::path file = *folder / (std::string("=") + value);
    if (!ownedAlone(file, false)) return std::nullopt;
    // At most 65536 bytes are asked for. An empty file counts as a missing value, so ReadMade sees
    // "" either way.
    auto text = platform::readOwnFile(file, 65536);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

void DeleteProductStateKey(const platform::Registry& registry) { registry.deleteTree(Hive::LocalMachine, kProductKey); }

void NoteStoreBefore(const platform::Registry& registry, MadeRecord& made) {
    // The old list is dropped so that a repeated call starts over; storeFolder and
    // userFoldersBefore are overwritten below as well.
    made.keys.clear();
    for (const auto& path : ProductKeyPaths()) {
        const auto parts = keyParts(path);
        // Prefixes are tried from the shortest, and the first one whose folder is missing is
        // recorded. For example, with hive/SOFTWARE present and hive/SOFTWARE/A missing,
        // SOFTWARE\A\B records SOFTWARE\A. A path whose keys all exist records nothing, and a top
        // reached from two paths is kept once.
        for (size_t n = 1; n <= parts.size(); ++n) {
            const auto folder = keyFolder(registry, joinKey(parts, n));
            if (folder && !present(*folder)) {
                const std::string top = joinKey(parts, n);
                if (std::find(made.keys.begin(), made.keys.end(), top) == made.keys.end()) made.keys.push_back(top);
                break;
            }
        }
    }
    // RemoveMadeKeys later removes empty folders from the hive location up to this level.
    made.storeFolder = FirstMissingLevel(registry.locations().localMachine.string());
    // The user's folders, looked at as the user.
    const std::vector<fs::path> makers = UserMakerFolders();
    // The maker folders lie in the user's home, so their existence is checked as the invoking
    // user; each one present comes back as a line of the reply.
    auto r = platform::runAsInvokingUser([&makers](std::string& reply) {
        for (const auto& folder : makers)
            if (present(folder)) reply += folder.string() + "\n";
        return 0;
    });
    // A failed run records no folders, the same as none existing.
    made.userFoldersBefore = r.code == 0 ? splitLines(r.reply) : std::vector<std::string>{};
}

void NoteMenuBefore(const platform::Registry& registry, MadeRecord& made) {
    const fs::path applications = registry.locations().applications;
    // With no applications location nothing is noted, and menuFolder and menuCache keep their
    // earlier contents.
    if (applications.empty()) return;
    made.menuFolder = FirstMissingLevel(applications.string());
    const fs::path cache = applications / kMenuCacheName;
    // The cache path is stored only while the cache is missing, so an empty value means a cache
    // was already there and must stay.
    made.menuCache = present(cache) ? "" : cache.string();
}

bool RecordMade(const platform::Registry& registry, const MadeRecord& made) {
    const std::pair<const char*, std::string> values[] = {
        {kCreatedKeysValue, lines(made.keys)},
        {kCreatedStoreFolderValue, made.storeFolder},
        {kCreatedMenuFolderValue, made.menuFolder},
        {kCreatedMenuCacheValue, made.menuCache},
        {kUserFoldersBeforeValue, lines(made.userFoldersBefore)},
    };
    // Empty fields are not written, which leaves the value absent. The call is placed before && ok
    // so that every value is still tried after a failure.
    bool ok = true;
    for (const auto& [name, text] : values)
        if (!text.empty()) ok = RecordProductState(registry, name, text) && ok;
    return ok;
}

bool RecordAddedMember(const platform::Registry& registry, MadeRecord& made, const std::string& group, const std::string& user) {
    // The record may hold the members of an earlier run (an upgrade by another user).
    if (auto before = ReadProductState(registry, kAddedMembersValue);
        before && made.addedMembers.empty() && ReadProductState(registry, kMemberGroupValue) == group)
        made.addedMembers = splitLines(*before);
    made.memberGroup = group;
    if (std::find(made.addedMembers.begin(), made.addedMembers.end(), user) == made.addedMembers.end())
        made.addedMembers.push_back(user);
    // The group is written before the members, and the members are not written if the group fails.
    return RecordProductState(registry, kMemberGroupValue, group) &&
           RecordProductState(registry, kAddedMembersValue, lines(made.addedMembers));
}

MadeRecord ReadMade(const platform::Registry& registry) {
    MadeRecord made;
    // Any value that fails ReadProductState's checks reads as "" and so becomes an empty part.
    auto value = [&registry](const char* name) { return ReadProductState(registry, name).value_or(""); };
    made.keys = splitLines(value(kCreatedKeysValue));
    made.storeFolder = value(kCreatedStoreFolderValue);
    made.menuFolder = value(kCreatedMenuFolderValue);
    made.menuCache = value(kCreatedMenuCacheValue);
    made.memberGroup = value(kMemberGroupValue);
    made.addedMembers = splitLines(value(kAddedMembersValue));
    made.userFoldersBefore = splitLines(value(kUserFoldersBeforeValue));
    return made;
}

void RemoveMadeKeys(const platform::Registry& registry, const MadeRecord& made) {
    // Only along the product's own key paths, from each up to the key the
    // installation made, nearest first, while they are empty.
    for (const auto& path : ProductKeyPaths()) {
        const auto parts = keyParts(path);
        for (const auto& top : made.keys) {
            const auto topParts = keyParts(top);
            // Only a recorded top that is a prefix of this path, part for part, is used.
            // SOFTWARE\A applies to SOFTWARE\A\B but not to SOFTWARE\AB, and a top longer than the
            // path is skipped.
            if (topParts.empty() || topParts.size() > parts.size() ||
                !std::equal(topParts.begin(), topParts.end(), parts.begin()))
                continue;
            const auto from = keyFolder(registry, path), to = keyFolder(registry, top);
            // Both ends must map to folders; removal climbs from the path's own folder to the
            // top's folder.
            if (from && to) RemoveEmptyFoldersUpTo(from->string(), to->string());
        }
    }
    // An empty storeFolder means the hive folder already existed, so no folder above it is
    // removed.
    if (!made.storeFolder.empty())
        RemoveEmptyFoldersUpTo(registry.locations().localMachine.string(), made.storeFolder);
}

void RemoveMadeMenuCache(const platform::Registry& registry, const MadeRecord& made) {
    const fs::path applications = registry.locations().applications;
    if (applications.empty()) return;
    const fs::path cache = applications / kMenuCacheName;
    // The cache goes only while it describes nothing but itself: no entry
    // of anyone else's is left in the folder.
    if (made.menuCache == cache.string()) {
        std::error_code ec;
        bool alone = true;
        // Any entry with another name makes `alone` false, and a listing error leaves ec set,
        // which skips the deletion.
        for (fs::directory_iterator it(applications, ec), end; !ec && it != end; it.increment(ec))
            alone = alone && it->path().filename() == kMenuCacheName;
        struct stat st {};
        // Only a regular file of that name is unlinked, never a link or folder.
        if (!ec && alone && ::lstat(cache.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(cache.c_str());
    }
    // The applications folder is a system folder the removal guards: its
    // levels go here, empty ones only, up to the one the installation made.
    const fs::path top = fs::path(made.menuFolder).lexically_normal();
    const fs::path rel = applications.lexically_normal().lexically_relative(top);
    // The climb runs only when menuFolder is an absolute path other than the root and the
    // applications folder lies at or below it. For example, top /usr/local/share with applications
    // at /usr/local/share/applications gives rel "applications", while an unrelated top gives a
    // rel starting with "..".
    if (made.menuFolder.empty() || !top.is_absolute() || !top.has_relative_path() || rel.empty() ||
        *rel.begin() == "..")
        return;
    // Missing levels are skipped. The first existing level RemoveEmptyFolder fails on stops the
    // climb, so nothing above a kept folder is removed; reaching `top` ends it.
    for (fs::path f = applications.lexically_normal();; f = f.parent_path()) {
        if (present(f) && !RemoveEmptyFolder(f.string())) return;
        if (f == top) return;
    }
}

std::vector<fs::path> UserMakerFolders() {
    return {platform::knownFolder(platform::KnownFolder::RoamingAppData) / "Ardenta",
            platform::knownFolder(platform::KnownFolder::LocalAppData) / "Ardenta"};
}
