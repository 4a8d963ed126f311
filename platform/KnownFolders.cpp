/*
 * Resolves per-user and system folders from the environment, the effective uid and the password
 * database, each replaceable through FolderSources. A test-root variable moves system paths and
 * the home folder under that root. When root runs with PKEXEC_UID or SUDO_UID naming another
 * account, invokingUser selects that account and the per-user XDG variables are ignored.
 * knownFolder builds on homeFolder, and runtimeFolder picks the XDG runtime folder, root's lock
 * folder or a private temp folder. makeUserFolders creates folders through the invoking user when
 * elevated.
 */
#include "platform/KnownFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <vector>

#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "platform/SafeFiles.h"
#include "platform/UserDirs.h"

namespace platform {
namespace {

std::optional<std::string> envValue(const FolderSources& s, const std::string& name) {
    // An injected lookup replaces the process environment entirely.
    if (s.environment) return s.environment(name);
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> absoluteEnv(const FolderSources& s, const std::string& name) {
    auto v = envValue(s, name);
    // Only absolute values count. Normalising and then dropping a trailing separator turns
    // "/home/a/" into "/home/a", while "/" stays "/".
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    auto p = std::filesystem::path(*v).lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
}

uid_t effectiveUid(const FolderSources& s) { return s.effectiveUid ? *s.effectiveUid : ::geteuid(); }

std::optional<UserAccount> lookUpAccount(const FolderSources& s, uid_t uid) {
    if (s.account) return s.account(uid);
    // When sysconf gives no size, 16384 is used. The buffer doubles on ERANGE while under 1 MiB;
    // past that the lookup gives up.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found) return std::nullopt;
    UserAccount a;
    a.uid = found->pw_uid;
    a.gid = found->pw_gid;
    a.name = found->pw_name ? found->pw_name : "";
    // A home that is not absolute stays empty, so callers fall back.
    if (found->pw_dir && found->pw_dir[0] == '/') a.home = found->pw_dir;
    return a;
}

std::optional<uid_t> parseUid(const std::optional<std::string>& text) {
    // Only up to 10 digits are allowed. Zero is refused, so root can never be the invoking user,
    // and so are values of 0xFFFFFFFF or more.
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    unsigned long v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v >= 0xFFFFFFFFul) return std::nullopt;
    return static_cast<uid_t>(v);
}

std::filesystem::path homeFolder(const FolderSources& s) {
    // The order is: test root, then the invoking user's home, HOME, the password database, and
    // finally "/".
    if (auto root = testRoot(s)) return *root / "home";
    if (auto user = invokingUser(s); user && !user->home.empty()) return user->home;
    if (auto home = absoluteEnv(s, "HOME")) return *home;
    if (auto a = lookUpAccount(s, effectiveUid(s)); a && !a->home.empty()) return a->home;
    return "/";
}

// Per-user XDG values count only in a plain run: under a test root or when
// elevated they would name someone else's folders.
bool userEnvironmentTrusted(const FolderSources& s) { return !testRoot(s) && !invokingUser(s); }

std::optional<std::filesystem::path> xdgFolder(const FolderSources& s, const std::string& name) {
    if (!userEnvironmentTrusted(s)) return std::nullopt;
    return absoluteEnv(s, name);
}

// `p` with its links resolved as far as it exists; nullopt when that fails.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return r.lexically_normal();
}

bool resolvesInside(const std::filesystem::path& p, const std::filesystem::path& home) {
    auto rp = resolved(p), rh = resolved(home);
    if (!rp || !rh) return false;
    // lexically_relative gives "." for home itself and a leading ".." outside it, and both are
    // refused. With home /home/a, /home/a/Desk gives "Desk" and is accepted, while /home/b gives
    // "../b".
    auto rel = rp->lexically_relative(*rh);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

std::optional<std::filesystem::path> testRoot(const FolderSources& sources) {
    auto root = absoluteEnv(sources, kTestRootVariable);
    // A test root of "/" counts as none.
    if (!root || *root == "/") return std::nullopt;
    return root;
}

std::filesystem::path systemPath(const std::filesystem::path& absolute, const FolderSources& sources) {
    auto root = testRoot(sources);
    if (!root) return absolute;
    // With root /t, "/tmp" becomes "/t/tmp".
    return *root / absolute.relative_path();
}

std::optional<UserAccount> invokingUser(const FolderSources& sources) {
    // Only an effective uid of 0 looks further, and PKEXEC_UID takes precedence over SUDO_UID.
    if (effectiveUid(sources) != 0) return std::nullopt;
    auto uid = parseUid(envValue(sources, "PKEXEC_UID"));
    if (!uid) uid = parseUid(envValue(sources, "SUDO_UID"));
    if (!uid) return std::nullopt;
    auto account = lookUpAccount(sources, *uid);
    if (!account || account->home.empty()) return std::nullopt;
    return account;
}

std::filesystem::path knownFolder(KnownFolder folder, const FolderSources& sources) {
    auto home = homeFolder(sources);
    switch (folder) {
        case KnownFolder::RoamingAppData:
            return xdgFolder(sources, "XDG_CONFIG_HOME").value_or(home / ".config");
        case KnownFolder::LocalAppData:
            return xdgFolder(sources, "XDG_DATA_HOME").value_or(home / ".local" / "share");
        case KnownFolder::Temp:
            if (testRoot(sources)) return systemPath("/tmp", sources);
            return absoluteEnv(sources, "TMPDIR").value_or("/tmp");
        case KnownFolder::Profile:
            return home;
        case KnownFolder::Desktop:
            // The user's own settings file is read as the user (desktopFolderOf), never by root.
            if (invokingUser(sources)) return home / "Desktop";
            return desktopFolderOf(home, knownFolder(KnownFolder::RoamingAppData, sources));
        case KnownFolder::SystemApplications:
            return systemPath("/usr/local/share/applications", sources);
        case KnownFolder::SystemFonts:
            return systemPath("/usr/local/share/fonts", sources);
    }
    return home;
}

std::filesystem::path desktopFolderOf(const std::filesystem::path& home, const std::filesystem::path& configFolder) {
    auto text = readFile(configFolder / "user-dirs.dirs");
    // A file over 64 KiB is ignored. The named folder is used only when it resolves, links
    // included, strictly inside home; otherwise home/Desktop is used.
    auto named = text && text->size() <= 65536 ? desktopDirFromUserDirs(*text, home) : std::nullopt;
    if (named && resolvesInside(*named, home)) return *named;
    return home / "Desktop";
}

std::filesystem::path productFolder(KnownFolder base, const FolderSources& sources) {
    return knownFolder(base, sources) / "Ardenta" / "Quon";
}

std::filesystem::path rootLockFolderPath(const FolderSources& sources) { return systemPath(kRootLockFolder, sources); }

std::optional<std::filesystem::path> rootLockFolder(const FolderSources& sources) {
    if (effectiveUid(sources) != 0) return std::nullopt;
    const auto dir = rootLockFolderPath(sources);
    if (!makeFolders(dir.parent_path())) return std::nullopt;
    // A new folder gets chmod so the umask does not narrow it; then the folder, new or old, is
    // checked.
    if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
    struct stat st{};
    // Someone else's folder, a link or a folder others may write: not root's alone.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> runtimeFolder(const FolderSources& sources) {
    uid_t uid = effectiveUid(sources);
    if (testRoot(sources)) {
        // Under a test root, a non-root user gets a private "<root>/run/user/<uid>".
        if (uid == 0) return rootLockFolder(sources);
        auto dir = systemPath("/run/user", sources);
        if (!makeFolders(dir)) return std::nullopt;
        dir /= std::to_string(uid);
        if (!makePrivateFolder(dir)) return std::nullopt;
        return dir;
    }
    // XDG_RUNTIME_DIR is taken unless running elevated on behalf of another account.
    if (auto xdg = absoluteEnv(sources, "XDG_RUNTIME_DIR"); xdg && !invokingUser(sources)) return *xdg;
    if (uid == 0) return rootLockFolder(sources);
    // Otherwise a private per-uid folder inside Temp is used.
    auto dir = knownFolder(KnownFolder::Temp, sources) / ("quon-" + std::to_string(uid));
    if (!makePrivateFolder(dir)) return std::nullopt;
    return dir;
}

bool makeUserFolders(const std::filesystem::path& dir, const FolderSources& sources) {
    if (!invokingUser(sources)) return makeFolders(dir);
    // makeFolders runs through runAsInvokingUser with a 30-second limit, and a result code of 0
    // means success.
    return runAsInvokingUser([&dir](std::string&) { return makeFolders(dir) ? 0 : 1; },
                             std::chrono::seconds(30), sources)
               .code == 0;
}

}  // namespace platform
