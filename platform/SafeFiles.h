#pragma once
// Copies, deletes and private folders that cannot be turned against the
// machine: deletes never follow a link and never leave the folder they are
// given, private folders are refused when someone else planted the name.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Copies one file: written aside in the target's folder and renamed over
// `to`, so a program in use is replaced rather than overwritten. Keeps the
// permission bits without set-id bits.
[[nodiscard]] bool copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies what folder `from` holds into folder `to` (created when missing),
// folders recursively, same-named files replaced, links copied as links (a
// link's target is neither read nor checked). Other kinds of entry (fifos,
// sockets, devices) are skipped. A level of `to` that is a link or a file
// where a folder belongs fails the copy, as does a `to` inside `from`. Stops
// at the first failure; what was copied stays.
[[nodiscard]] bool copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

enum class RemoveResult {
    Removed,  // nothing is left of the target (also when there was none)
    Refused,  // the target is not one this routine may delete; nothing was touched
    Failed,   // some entries could not be removed; the others are gone
};

// Deletes `target` with everything in it. `target` must be absolute and be
// `root` or lie inside it (compared lexically: ".." never leads out). The
// root (or the folder holding it, when it is the target) must be reached
// through folders that only root or this process's user choose
// (openOwnedFolder); from there `target` is reached level by level without
// following links, a link at `target` is removed as a link and links inside
// it are removed as links. Refused: an empty or relative path, `/`, system
// folders (/usr, /etc, /var, ...), a home folder, the user's known folders,
// any folder holding one of these, and a root reached through someone else's
// folder or link. `onFile` is called with each file's path before it is
// removed.
RemoveResult removeTree(const std::filesystem::path& target, const std::filesystem::path& root,
                        const std::function<void(const std::filesystem::path&)>& onFile = {});

// Opens the absolute `folder` (O_DIRECTORY) walking from "/" one level at a
// time: each folder on the way belongs to root or this process's user and
// neither its group nor others may write it (unless it is sticky, as /tmp),
// and a link on the way is followed only when it is root's or this user's.
// So nobody else can have chosen where it leads. -1 with errno: ENOENT or
// ENOTDIR when it is missing, EPERM or ELOOP when the way is not trusted.
[[nodiscard]] int openOwnedFolder(const std::filesystem::path& folder);

// True for the folders `removeTree` refuses to delete (see there).
bool isProtectedFolder(const std::filesystem::path& path);

// Creates `dir` as a folder only this user can enter (0700). An existing
// `dir` is accepted only when it is a real folder (not a link) owned by this
// user; its mode is then set to 0700. Its parent must exist.
[[nodiscard]] bool makePrivateFolder(const std::filesystem::path& dir);

// Whether this process may run `program` without another local user choosing
// what runs: the file (links resolved) and every folder above it up to `/`
// belong to root or to this process's user, and neither their group nor others
// may write them (the rule of sshd's StrictModes). A folder others may write
// passes only with the sticky bit (as /tmp): there nobody but an entry's owner
// may rename or remove it, and the entry below is held to the same owners.
// The path is followed as the system resolves it, and every folder a name of
// it is looked up in is held to the same rule, those holding its links (each
// hop of a chain) included: who may write them chooses where a link leads. A
// link itself must belong to root or this process's user.
struct ProgramTrust {
    std::filesystem::path resolved;  // the program's real path: start this one
    std::string problem;             // empty when the program may run
    bool missing = false;            // the program does not exist (problem says so)
    bool trusted() const { return problem.empty(); }
};
ProgramTrust checkProgramTrust(const std::filesystem::path& program);

// What keeps `dir` from being a folder of root's that nobody else may write
// (a missing one, a link, a file, another owner, a group or others who may
// write it), in words naming the folder; empty when it is root's alone.
std::string rootOnlyFolderFault(const std::filesystem::path& dir);

// A new private folder "<parent>/<prefix>XXXXXX" (mkdtemp, 0700).
std::optional<std::filesystem::path> makePrivateTempFolder(const std::filesystem::path& parent,
                                                           const std::string& prefix);

}  // namespace platform
