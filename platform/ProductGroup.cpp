/*
 * Manages the local group that gates read access to secret files. Groups and members are looked up
 * through the reentrant libc account calls, changed by running the system account tools, and
 * applied to secret files through owner, group and mode. createGroup, addUserToGroup,
 * removeUserFromGroup and deleteGroup each validate names first. Each returns at once when the
 * state already holds, so a repeat call succeeds without running a tool. After the tool runs, each
 * reads the group database again, so the result reflects the state afterwards rather than the
 * tool's exit code. filesCarryGroup walks file trees with fts to tell whether a group id is still
 * used on disk.
 */
#include "platform/ProductGroup.h"

#include <fcntl.h>
#include <fts.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/Process.h"

namespace platform {
namespace {

// Bounds every account tool run; a run that exceeds it is reported as "timed out".
constexpr auto kToolTimeout = std::chrono::seconds(30);

// The account tools live in sbin, which a service's PATH may lack.
std::string accountTool(const char* name) {
    // The first candidate executable by us wins, with sbin searched before bin. An empty string
    // means none was found.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Success needs the tool started, not timed out, and exit code 0. Otherwise `error` becomes
// "<tool> <why>" plus ": <stderr>" with trailing line breaks removed, e.g. "groupdel exit code 8:
// ...".
bool runTool(const char* name, const std::vector<std::string>& args, std::string* error) {
    std::string tool = accountTool(name);
    if (tool.empty()) {
        if (error) *error = std::string(name) + " not found";
        return false;
    }
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProcess(argv, kToolTimeout);
    if (r.started && !r.timedOut && r.exitCode == 0) return true;
    if (error) {
        std::string why = !r.started ? "could not be started" : r.timedOut ? "timed out" : "exit code " + std::to_string(r.exitCode);
        std::string detail = r.err;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        *error = std::string(name) + " " + why + (detail.empty() ? "" : ": " + detail);
    }
    return false;
}

// Lets a failure path set the message and return false in one expression.
bool setError(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// getgrnam_r reports ERANGE when the buffer is too small. The buffer then doubles from 1 KiB, e.g.
// 1024 to 2048 to 4096 for a large entry, until 1 MiB. Past that, ERANGE falls through and is
// reported as no group.
std::optional<gid_t> groupId(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::vector<char> buf(1024);
    for (;;) {
        group gr{};
        group* found = nullptr;
        int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

// Uses the same buffer growth as groupId. Only gr_mem is listed, so users whose primary group this
// is do not appear. A missing group or failed lookup gives an empty list.
std::vector<std::string> groupMembers(const std::string& groupName) {
    std::vector<char> buf(1024);
    for (;;) {
        group gr{};
        group* found = nullptr;
        int rc = ::getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        std::vector<std::string> members;
        if (rc != 0 || !found) return members;
        for (char** m = found->gr_mem; m && *m; ++m) members.emplace_back(*m);
        return members;
    }
}

// Exact, case-sensitive comparison of user names.
bool groupHasMember(const std::string& groupName, const std::string& user) {
    for (const auto& member : groupMembers(groupName))
        if (member == user) return true;
    return false;
}

// setpwent rewinds the passwd enumeration and endpwent closes it. That enumeration is process-wide
// state, so other getpwent users running at the same time would disturb this loop. The loop ends
// at the end of the database or on any error other than a retryable ERANGE.
std::vector<std::string> accountsWithPrimaryGroup(gid_t gid) {
    std::vector<std::string> names;
    std::vector<char> buf(16384);
    ::setpwent();
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) break;
        if (found->pw_gid == gid && found->pw_name) names.emplace_back(found->pw_name);
    }
    ::endpwent();
    return names;
}

// The order matters. fstat first rejects anything but a regular file with EINVAL. The mode is set
// to 0600 before the group changes. Only after fchown succeeds is 0640 set. If fchown works but
// 0640 fails, the file keeps the new group at 0600 and OwnerOnly is reported. As root the owner
// also becomes root; otherwise the owner is left as is.
std::optional<SecretMode> restrictSecretFile(int fd, const std::string& group) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (::fchmod(fd, 0600) != 0) return std::nullopt;
    bool root = ::geteuid() == 0;
    auto gid = groupId(group);
    if (gid && ::fchown(fd, root ? 0 : static_cast<uid_t>(-1), *gid) == 0 && ::fchmod(fd, 0640) == 0)
        return SecretMode::Group;
    // No group (or it cannot be given): root's alone when we are root.
    if (root && st.st_uid != 0 && ::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return std::nullopt;
    return SecretMode::OwnerOnly;
}

std::optional<SecretMode> restrictSecretFile(const std::filesystem::path& file, const std::string& group) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    auto mode = restrictSecretFile(fd, group);
    // close may overwrite errno, so the value left by restrictSecretFile is saved and restored for
    // the caller.
    int err = errno;
    ::close(fd);
    errno = err;
    return mode;
}

// "_svc-1.x" passes. "1abc" and "-x" fail the first-character test, so no name handed to a tool
// can start with '-'. The 0x80 bound rejects non-ASCII letters even when the locale's isalnum
// would accept them.
bool isValidAccountName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    auto c0 = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(c0) || c0 == '_')) return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (!(c < 0x80 && (std::isalnum(c) || c == '_' || c == '-' || c == '.'))) return false;
    }
    return true;
}

// If groupadd fails but the group exists anyway, the result is true while `error` still holds the
// tool's message.
bool createGroup(const std::string& name, std::string* error) {
    if (!isValidAccountName(name)) return setError(error, "invalid group name");
    if (groupId(name)) return true;
    if (!runTool("groupadd", {"--system", name}, error)) {
        // Another installer may have made it meanwhile.
        return groupId(name).has_value();
    }
    return groupId(name) ? true : setError(error, "group not found after groupadd");
}

// The group must exist before usermod runs. "-a -G" appends the group instead of replacing the
// user's supplementary list.
bool addUserToGroup(const std::string& user, const std::string& group, std::string* error) {
    if (!isValidAccountName(user)) return setError(error, "invalid user name");
    if (!isValidAccountName(group)) return setError(error, "invalid group name");
    if (!groupId(group)) return setError(error, "no group " + group);
    if (groupHasMember(group, user)) return true;
    if (!runTool("usermod", {"-a", "-G", group, user}, error)) return false;
    return groupHasMember(group, user) ? true : setError(error, "user not listed in the group after usermod");
}

// A group that does not exist lists no one, so the call returns true without running gpasswd.
bool removeUserFromGroup(const std::string& user, const std::string& group, std::string* error) {
    if (!isValidAccountName(user)) return setError(error, "invalid user name");
    if (!isValidAccountName(group)) return setError(error, "invalid group name");
    if (!groupHasMember(group, user)) return true;
    if (!runTool("gpasswd", {"-d", user, group}, error)) return false;
    return !groupHasMember(group, user) ? true : setError(error, "user still listed in the group after gpasswd");
}

bool deleteGroup(const std::string& name, std::string* error) {
    if (!isValidAccountName(name)) return setError(error, "invalid group name");
    if (!groupId(name)) return true;
    // A groupdel failure still counts as success when the group is gone afterwards.
    if (!runTool("groupdel", {name}, error)) return !groupId(name);
    return !groupId(name) ? true : setError(error, "group still present after groupdel");
}

// Only absolute places that lstat can see are walked; if none remain, the result is false without
// any walk. FTS_PHYSICAL does not follow links, FTS_NOCHDIR keeps the working folder, and FTS_XDEV
// stays on each place's file system. `found` remains nullopt unless the walk ends normally (false)
// or meets a match (true).
std::optional<bool> filesCarryGroup(gid_t gid, const std::vector<std::filesystem::path>& places,
                                    std::size_t limit) {
    std::vector<std::string> names;
    for (const auto& place : places) {
        struct stat st {};
        if (place.is_absolute() && ::lstat(place.c_str(), &st) == 0) names.push_back(place.string());
    }
    if (names.empty()) return false;
    std::vector<char*> argv;
    for (auto& name : names) argv.push_back(name.data());
    argv.push_back(nullptr);
    FTS* walk = ::fts_open(argv.data(), FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!walk) return std::nullopt;
    std::optional<bool> found;
    std::size_t seen = 0;
    for (;;) {
        // Cleared so that a null from fts_read with errno 0 means the end of the walk, not a
        // failure.
        errno = 0;
        FTSENT* e = ::fts_read(walk);
        if (!e) {
            if (errno == 0) found = false;  // walked to the end
            break;
        }
        if (e->fts_info == FTS_DP) continue;                                  // a folder's second visit
        if (e->fts_info == FTS_NS && e->fts_errno == ENOENT) continue;  // gone meanwhile
        // Every counted entry, starting places included, uses up the limit. With limit 2, a third
        // entry without a match gives nullopt. Post-order visits and entries that vanished are not
        // counted.
        if (++seen > limit || e->fts_info == FTS_DNR || e->fts_info == FTS_ERR || e->fts_info == FTS_NS) break;
        if (e->fts_statp->st_gid == gid) {
            found = true;
            break;
        }
    }
    ::fts_close(walk);
    return found;
}

}  // namespace platform
