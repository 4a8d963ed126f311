#pragma once
// The product group: the local users allowed to read the product's secrets
// (the client database, the machine key, QuonService.properties). Those files
// belong to root and this group with mode 0640, so the desktop program of a
// group member reads the session token and no other local user does. On a
// machine without the group they are 0600: readable by root only.
//
// The installer creates the group and adds the installing user:
//   std::string error;
//   if (!createGroup(group, &error) || !addUserToGroup(user, group, &error)) ...
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The product group unless the setting "files.group" names another.
inline constexpr const char* kDefaultProductGroup = "quon";

// The id of group `name`; nullopt when there is no such group.
std::optional<gid_t> groupId(const std::string& name);

enum class SecretMode {
    Group,      // 0640, group = the product group `group` (owner root when running as root)
    OwnerOnly,  // 0600: the group does not exist or the file could not be given to it
};

// Restricts an open regular file as described above. The file is made 0600
// before it changes group, so it is never readable by more users than the
// result says. nullopt (errno set) when not even 0600 could be set.
std::optional<SecretMode> restrictSecretFile(int fd, const std::string& group);
// The same by path; a symbolic link is refused, never followed. nullopt with
// errno ENOENT for a missing file.
std::optional<SecretMode> restrictSecretFile(const std::filesystem::path& file, const std::string& group);

// True for names groupadd/useradd accept: starts with a letter or '_', then
// letters, digits, '_', '-' or '.', at most 32 characters.
bool isValidAccountName(const std::string& name);

// Installer side (root only). Creates the system group `name` unless it
// exists; true when it exists afterwards. `error` (optional) says why not.
[[nodiscard]] bool createGroup(const std::string& name, std::string* error = nullptr);
// Adds `user` to `group` as a supplementary group (effective at the user's
// next login); true when the group lists the user afterwards.
[[nodiscard]] bool addUserToGroup(const std::string& user, const std::string& group, std::string* error = nullptr);
// Removes `user` from the supplementary members of `group`; true when the
// group does not list the user afterwards.
bool removeUserFromGroup(const std::string& user, const std::string& group, std::string* error = nullptr);
// Removes the group; true when it does not exist afterwards.
bool deleteGroup(const std::string& name, std::string* error = nullptr);
// True when the group file lists `user` as a member of `group`.
bool groupHasMember(const std::string& group, const std::string& user);
// The users the group file lists as members of `group`.
std::vector<std::string> groupMembers(const std::string& group);
// The accounts whose primary group is `gid`.
std::vector<std::string> accountsWithPrimaryGroup(gid_t gid);

// Whether a file, folder or link below one of `places` (each walked within
// its own file system, links not followed; missing places passed over)
// carries `gid` as its group. Stops at the first; nullopt when more than
// `limit` entries would have to be looked at, or a folder cannot be read.
std::optional<bool> filesCarryGroup(gid_t gid, const std::vector<std::filesystem::path>& places,
                                    std::size_t limit);

}  // namespace platform
