/*
 * Guarded file-system helpers: removing a tree without following links, opening a folder through
 * steps that only root or the effective user control, making private folders, copying files and
 * trees by writing aside and renaming, and vetting a program path. removeTree first refuses
 * anything isProtectedFolder flags, then reaches the top of the tree through openOwnedFolder, and
 * finally walks down and deletes by descriptor through the recursive removeEntry.
 * checkProgramTrust resolves a path the way the kernel does, following links itself, and applies
 * entryProblem to every folder, link and final file it meets. No function here keeps state between
 * calls; protectedFolders reads the environment afresh on every call.
 */
#include "platform/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// "/a/b/" -> "/a/b"; "/a/./c/../b" -> "/a/b".
fs::path normalPath(const fs::path& p) {
    // Purely lexical: the file system is not consulted, so links and ".." across links are not
    // resolved here. The root "/" keeps its trailing slash.
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
}

// True when `a` is `b` or a folder above it.
bool holds(const fs::path& a, const fs::path& b) {
    // Compares whole path elements, so "/a/b" holds "/a/b/c" but not "/a/bc". Both paths are
    // expected to be normalized.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi)
        if (bi == b.end() || *ai != *bi) return false;
    return true;
}

bool inside(const fs::path& p, const fs::path& root) { return holds(root, p); }

// Owns a descriptor and closes it on scope exit; setting fd to -1 hands ownership to the caller.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Removes entry `name` of the folder `dirFd`, never following a link.
bool removeEntry(int dirFd, const std::string& name, const fs::path& shown,
                 const std::function<void(const fs::path&)>& onFile) {
    struct stat st{};
    // An entry that is already gone counts as removed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // Links, files and devices are unlinked themselves, so a link to a folder never leads the
    // removal outside.
    if (!S_ISDIR(st.st_mode)) {
        if (onFile) onFile(shown);
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened{};
    // Swapped for something else between the look and the open: leave it.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // All names are collected before anything is deleted, so the directory stream is not read
    // while it changes.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    bool ok = true;
    // The recursive call comes first in the &&, so every entry is attempted even after one has
    // failed.
    for (const auto& n : names) ok = removeEntry(::dirfd(dir), n, shown / n, onFile) && ok;
    ::closedir(dir);
    // The folder itself goes last, once it is empty; a concurrent removal (ENOENT) still counts as
    // success.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    return ok;
}

// Fixed system folders, plus home and XDG folders from the environment (absolute ones only), the
// invoking user's home and the known folders. The list is rebuilt on every call, so changes to the
// environment are seen.
std::vector<fs::path> protectedFolders() {
    std::vector<fs::path> list = {
        "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib32", "/lib64", "/libx32", "/media", "/mnt", "/opt",
        "/proc", "/root", "/run", "/sbin", "/srv", "/sys", "/tmp", "/usr", "/var", "/usr/bin", "/usr/sbin",
        "/usr/lib", "/usr/libexec", "/usr/include", "/usr/share", "/usr/local", "/usr/local/bin", "/usr/local/lib",
        "/usr/local/share", "/usr/share/applications", "/usr/share/fonts", "/usr/local/share/applications",
        "/usr/local/share/fonts", "/var/lib", "/var/log", "/var/tmp", "/var/cache", "/etc/xdg", "/etc/xdg/autostart",
        "/run/lock", "/run/user",
    };
    auto add = [&](const char* value) {
        if (value && value[0] == '/') list.emplace_back(value);
    };
    add(std::getenv("HOME"));
    add(std::getenv("XDG_RUNTIME_DIR"));
    add(std::getenv("XDG_CONFIG_HOME"));
    add(std::getenv("XDG_DATA_HOME"));
    if (auto user = invokingUser()) list.push_back(user->home);
    for (auto k : {KnownFolder::RoamingAppData, KnownFolder::LocalAppData, KnownFolder::Temp, KnownFolder::Profile,
                   KnownFolder::Desktop, KnownFolder::SystemApplications, KnownFolder::SystemFonts})
        list.push_back(knownFolder(k));
    return list;
}

}  // namespace

// True for a listed folder or any folder above one, since holds(p, guarded) asks whether p
// contains it. "/usr" and "/home/u" are protected, while "/opt/app" passes unless it holds a known
// folder. Empty and relative paths count as protected.
bool isProtectedFolder(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return true;
    fs::path p = normalPath(path);
    if (p == p.root_path()) return true;
    if (p.parent_path() == "/home") return true;  // someone's home folder
    for (const auto& guarded : protectedFolders())
        if (holds(p, normalPath(guarded))) return true;
    return false;
}

namespace {

// A folder on the way to what a delete may touch: only root or this process's
// user choose what it holds (owned by one of them; group and others may not
// write it, unless it is sticky, where an entry stays its own owner's).
bool soleOwners(const struct stat& st) {
    // The owner must be root or the effective user, and group and others must not be able to
    // write, unless the sticky bit is set.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens the folder at `dirFd`/`name` (".." included) without following a
// link; -1 (errno EPERM) when it is not a folder of sole owners.
int openOwnedStep(int dirFd, const char* name) {
    // The checks run on the opened descriptor, so the folder that was checked is the one that is
    // held.
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !soleOwners(st)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

// Walks from "/" one element at a time with openat, checking every folder, ".." included. Links
// are resolved here rather than by the kernel: the target's elements are pushed in front of what
// is left, and an absolute target restarts from "/". For example, with /srv pointing to "mnt/srv",
// "/srv/data" walks mnt, srv, data from "/". The caller owns the returned descriptor.
int openOwnedFolder(const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) {
        errno = EINVAL;
        return -1;
    }
    Fd at(openOwnedStep(AT_FDCWD, "/"));
    if (at.fd < 0) return -1;
    std::deque<std::string> parts;
    for (const auto& part : folder.relative_path()) parts.push_back(part.string());
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        if (name.empty() || name == ".") continue;
        struct stat st{};
        if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            // In a folder of sole owners a link is theirs too; one of anybody
            // else's (possible in a sticky folder) is not followed.
            if (++links > 40 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
                errno = links > 40 ? ELOOP : EPERM;
                return -1;
            }
            // The buffer is one byte larger than the reported size (4096 when the size is 0), so a
            // target that fills it is taken as truncated or changed and refused.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlinkat(at.fd, name.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
                errno = EPERM;
                return -1;
            }
            target.resize(static_cast<size_t>(n));
            const fs::path to(target);
            std::vector<std::string> front;
            for (const auto& part : to.relative_path()) front.push_back(part.string());
            parts.insert(parts.begin(), front.begin(), front.end());
            if (to.is_absolute()) {
                int top = openOwnedStep(AT_FDCWD, "/");
                if (top < 0) return -1;
                ::close(at.fd);
                at.fd = top;
            }
            continue;
        }
        int next = openOwnedStep(at.fd, name.c_str());
        if (next < 0) return -1;
        ::close(at.fd);
        at.fd = next;
    }
    const int fd = at.fd;
    at.fd = -1;
    return fd;
}

// Both paths must be absolute, and the target must be the root or lie inside it. The folder opened
// through the owned walk is the root, or its parent when the root itself is the target; below that
// point every step uses O_NOFOLLOW. For root /r and target /r/a/b/c, it opens /r, then a and b,
// then removes c.
RemoveResult removeTree(const fs::path& target, const fs::path& root,
                        const std::function<void(const fs::path&)>& onFile) {
    if (target.empty() || root.empty() || !target.is_absolute() || !root.is_absolute()) return RemoveResult::Refused;
    fs::path t = normalPath(target), r = normalPath(root);
    if (!inside(t, r) || isProtectedFolder(t)) return RemoveResult::Refused;

    // The top (the root, or the folder holding it when it is the target) is
    // reached through folders only root or this user choose; below the root
    // no link is followed on the way down.
    Fd parent(openOwnedFolder(t == r ? r.parent_path() : r));
    // Nothing to reach means nothing to delete, so the result is Removed; an ownership or loop
    // refusal gives Refused.
    if (parent.fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? RemoveResult::Removed
               : errno == EPERM || errno == ELOOP  ? RemoveResult::Refused
                                                   : RemoveResult::Failed;
    if (t != r) {
        fs::path rel = t.lexically_relative(r);
        std::vector<std::string> parts;
        for (const auto& part : rel) parts.push_back(part.string());
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            int next = ::openat(parent.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    // ENOTDIR is also what a link gives with O_NOFOLLOW | O_DIRECTORY.
                    struct stat st{};
                    if (::fstatat(parent.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                        return RemoveResult::Refused;
                    return RemoveResult::Removed;
                }
                return errno == ELOOP ? RemoveResult::Refused : RemoveResult::Failed;
            }
            ::close(parent.fd);
            parent.fd = next;
        }
    }
    return removeEntry(parent.fd, t.filename().string(), t, onFile) ? RemoveResult::Removed : RemoveResult::Failed;
}

// mkdir is subject to the umask, so a new folder is given its mode explicitly. An existing one
// must be a real folder owned by the effective user, and is tightened to exactly 0700, which also
// clears the special bits. Parent folders are not created.
bool makePrivateFolder(const fs::path& dir) {
    if (dir.empty()) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return ::chmod(dir.c_str(), 0700) == 0;
    if (errno != EEXIST) return false;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ours && (st.st_mode & 07777) != 0700) ours = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ours;
}

std::optional<fs::path> makePrivateTempFolder(const fs::path& parent, const std::string& prefix) {
    // A prefix containing '/' is refused so that the new folder is created directly in `parent`.
    // mkdtemp fills in six random characters and creates the folder with mode 0700.
    if (prefix.find('/') != std::string::npos) return std::nullopt;
    std::string tmpl = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    return fs::path(tmpl);
}

// The source must be a regular file (open follows links). The copy is written to a hidden
// temporary file beside the destination and renamed over it, so readers see either the old file or
// the whole new one. The destination's folder must already exist.
bool copyFile(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string tmpl = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
    int out = ::mkstemp(tmpl.data());
    if (out < 0) return false;
    // The permission bits are copied without setuid, setgid or sticky.
    bool ok = ::fchmod(out, st.st_mode & 0777) == 0;
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = writeAll(out, buf, static_cast<size_t>(n));
    }
    // The result of close is checked as well, since a write error may only show up there; on any
    // failure the temporary file is unlinked.
    ok = (::close(out) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), to.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

namespace {

// An existing destination folder is reused with its mode unchanged, and a non-folder in its place
// fails the copy. Subfolders recurse with their own modes, links are recreated with the same
// target text instead of being followed, and other kinds of entry are skipped.
bool copyFolder(const fs::path& from, const fs::path& to, mode_t mode) {
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
    } else {
        if (errno != ENOENT || ::mkdir(to.c_str(), mode) != 0) return false;
        ::chmod(to.c_str(), mode);
    }
    std::error_code ec;
    fs::directory_iterator it(from, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path src = it->path();
        const fs::path dst = to / src.filename();
        struct stat s{};
        if (::lstat(src.c_str(), &s) != 0) return false;
        if (S_ISDIR(s.st_mode)) {
            if (!copyFolder(src, dst, s.st_mode & 0777)) return false;
        } else if (S_ISREG(s.st_mode)) {
            struct stat d{};
            if (::lstat(dst.c_str(), &d) == 0 && S_ISDIR(d.st_mode)) return false;
            if (!copyFile(src, dst)) return false;
        } else if (S_ISLNK(s.st_mode)) {
            std::string link(static_cast<size_t>(s.st_size > 0 ? s.st_size : 4096) + 1, '\0');
            ssize_t n = ::readlink(src.c_str(), link.data(), link.size());
            if (n < 0 || static_cast<size_t>(n) >= link.size()) return false;
            link.resize(static_cast<size_t>(n));
            struct stat d{};
            if (::lstat(dst.c_str(), &d) == 0) {
                if (S_ISDIR(d.st_mode) || ::unlink(dst.c_str()) != 0) return false;
            }
            if (::symlink(link.c_str(), dst.c_str()) != 0) return false;
        }
    }
    return !ec;
}

}  // namespace

// The source must be a folder. Both paths are resolved through existing links before comparing, so
// copying a folder into itself or below itself (say /a to /a/b) is refused. Only the destination's
// parent folders are created here.
bool copyTree(const fs::path& from, const fs::path& to) {
    struct stat st{};
    if (from.empty() || to.empty() || ::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    fs::path f = fs::weakly_canonical(fs::absolute(from), ec);
    if (ec) return false;
    fs::path t = fs::weakly_canonical(fs::absolute(to), ec);
    if (ec || holds(normalPath(f), normalPath(t))) return false;
    if (!makeFolders(to.parent_path())) return false;
    return copyFolder(from, to, st.st_mode & 0777);
}

namespace {

// The rule for one entry on a program's path; empty when it passes.
std::string entryProblem(const fs::path& at, const struct stat& st, bool file, uid_t self) {
    // The entry must be of the expected kind, owned by root or `self`, and not writable by group
    // or others. A folder may still be group- or world-writable when it is sticky; a file never
    // may.
    const bool kindOk = file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!kindOk) return at.string() + (file ? " is not a regular file" : " is not a folder");
    if (st.st_uid != 0 && st.st_uid != self) return at.string() + " belongs to user " + std::to_string(st.st_uid);
    if (othersWrite && (file || !(st.st_mode & S_ISVTX))) return at.string() + " may be written by its group or others";
    return {};
}

}  // namespace

// Succeeds only when every step passes, and then `resolved` holds the real path. On failure
// `problem` says why, and `missing` is set when the cause was a missing entry.
ProgramTrust checkProgramTrust(const fs::path& program) {
    ProgramTrust trust;
    const uid_t self = ::geteuid();
    std::error_code aec;
    const fs::path given = fs::absolute(program, aec);
    if (aec || program.empty()) {
        trust.problem = program.string() + ": " + (aec ? aec.message() : std::strerror(ENOENT));
        trust.missing = !aec;
        return trust;
    }
    // The path is walked name by name as the kernel resolves it, links followed
    // here: each folder a name is looked up in, each link on the way (every hop
    // of a chain) and the file at the end meet the rule. Whoever may write a
    // folder that holds a link chooses where it leads; `at` is always a real
    // path, so ".." after a link leaves the folder the link led to.
    std::vector<std::string> names;  // still to walk, the next one last
    // Elements are pushed in reverse, so the next one to walk sits at the back.
    auto push = [&names](const fs::path& path) {
        std::vector<std::string> parts;
        for (const auto& part : path.relative_path())
            if (!part.empty() && part != ".") parts.push_back(part.string());
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    push(given);
    fs::path at = "/";
    struct stat st{};
    if (::lstat("/", &st) != 0) {
        trust.problem = std::string("/: ") + std::strerror(errno);
        return trust;
    }
    // The root folder has to pass the rule before any name is looked up in it.
    trust.problem = entryProblem(at, st, false, self);
    if (!trust.problem.empty()) return trust;
    constexpr int kMaxLinks = 40;  // as the kernel's limit
    int links = 0;
    bool atFile = false;  // `at` was checked as the program file
    while (!names.empty()) {
        const std::string name = names.back();
        names.pop_back();
        // `at` is always a real path, so ".." simply drops its last element.
        if (name == "..") {
            at = at.parent_path();
            atFile = false;
            continue;
        }
        const fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            const int err = errno;
            trust.missing = err == ENOENT;
            trust.problem = program.string() + ": " + std::strerror(err);
            return trust;
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != self) {
                trust.problem = next.string() + " belongs to user " + std::to_string(st.st_uid);
                return trust;
            }
            // Some file systems report a size of 0 for links, hence PATH_MAX as the fallback.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= target.size()) {
                trust.problem = program.string() + ": " + std::strerror(n < 0 ? errno : ELOOP);
                return trust;
            }
            target.resize(static_cast<size_t>(n));
            // A relative target continues from the folder that holds the link; an absolute one
            // restarts from "/".
            if (target[0] == '/') at = "/";
            push(target);
            continue;
        }
        // Only the last name is checked as a file; every name before it must be a folder.
        atFile = names.empty();
        trust.problem = entryProblem(next, st, atFile, self);
        if (!trust.problem.empty()) return trust;
        at = next;
    }
    // A path that ends in ".." or at "/" never reaches a file, so it fails here.
    if (!atFile) {
        trust.problem = at.string() + " is not a regular file";
        return trust;
    }
    trust.resolved = at;
    return trust;
}

// An empty result means the folder passes: it exists, is not a link, is a folder, belongs to root
// and is not writable by group or others. Unlike soleOwners, the sticky bit earns no exception
// here.
std::string rootOnlyFolderFault(const std::filesystem::path& dir) {
    const std::string name = "the folder \"" + dir.string() + "\" ";
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return name + "cannot be examined: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return name + "is a symbolic link, not a folder of root's";
    if (!S_ISDIR(st.st_mode)) return name + "is not a folder";
    if (st.st_uid != 0) return name + "belongs to user " + std::to_string(st.st_uid) + ", not to root";
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return name + "may be written by " + ((st.st_mode & 002) != 0 ? "every user" : "its group") + " (mode " +
               mode + ")";
    }
    return {};
}

}  // namespace platform
