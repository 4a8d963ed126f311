/*
 * Checks how known folders are found. FolderSources wraps the environment, the effective uid and
 * an account lookup, so each rule can be tried on a made-up machine without touching the real one.
 * The table test runs every folder and the registry locations through plain, elevated and
 * test-root runs. The remaining tests cover the Desktop folder read from user-dirs.dirs and kept
 * inside the home once links are resolved, the runtime folder, root's lock folder, and an elevated
 * run creating the user's folders as that user. Tests that set variables in the real environment
 * read what they need and put the values back before checking.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using platform::FolderSources;
using platform::KnownFolder;

namespace {

using Env = std::map<std::string, std::string>;

// Accounts of a made-up machine: root, ann (1234) and bob (1500).
FolderSources sourcesFor(const Env& env, uid_t euid) {
    FolderSources s;
    // The map is captured by value, so the lambda stays valid after sourcesFor returns. A missing
    // name reads as nullopt, unlike an empty value.
    s.environment = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    s.effectiveUid = euid;
    s.account = [](uid_t uid) -> std::optional<platform::UserAccount> {
        // Any other uid has no account; the unknown SUDO_UID case relies on this.
        if (uid == 0) return platform::UserAccount{0, 0, "root", "/root"};
        if (uid == 1234) return platform::UserAccount{1234, 1234, "ann", "/home/ann"};
        if (uid == 1500) return platform::UserAccount{1500, 100, "bob", "/srv/bob"};
        return std::nullopt;
    };
    return s;
}

// Holds one expected path per folder and registry location, plus the uid expected as the invoking
// user, or nullopt when the run counts as not elevated.
struct MappingCase {
    const char* what;
    Env env;
    uid_t euid;
    const char* roaming;
    const char* local;
    const char* temp;
    const char* profile;
    const char* desktop;
    const char* applications;
    const char* fonts;
    const char* hkcu;
    const char* hklm;
    std::optional<uid_t> invoker;
};

}  // namespace

TEST(PlatformKnownFolders, MapEachFolderForPlainElevatedAndTestRootRuns) {
    // XDG values and TMPDIR count only when absolute, and a trailing slash is dropped, as
    // /cfg/ann/ shows. An elevated run takes the invoker's account home and ignores root's XDG
    // values. A test root puts the home at home below it and the system folders below it as well.
    const MappingCase cases[] = {
        {"plain, no XDG values", {{"HOME", "/home/ann"}}, 1234, "/home/ann/.config", "/home/ann/.local/share", "/tmp",
         "/home/ann", "/home/ann/Desktop", "/usr/local/share/applications", "/usr/local/share/fonts",
         "/home/ann/.config/ardenta/registry", "/etc/ardenta/registry", std::nullopt},
        {"plain, XDG values and TMPDIR",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg/ann/"}, {"XDG_DATA_HOME", "/data/ann"}, {"TMPDIR", "/scratch"}},
         1234, "/cfg/ann", "/data/ann", "/scratch", "/home/ann", "/home/ann/Desktop", "/usr/local/share/applications",
         "/usr/local/share/fonts", "/cfg/ann/ardenta/registry", "/etc/ardenta/registry", std::nullopt},
        {"relative XDG values are ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}, {"TMPDIR", "tmp"}}, 1234,
         "/home/ann/.config", "/home/ann/.local/share", "/tmp", "/home/ann", "/home/ann/Desktop",
         "/usr/local/share/applications", "/usr/local/share/fonts", "/home/ann/.config/ardenta/registry",
         "/etc/ardenta/registry", std::nullopt},
        {"no HOME: the account's home", {}, 1500, "/srv/bob/.config", "/srv/bob/.local/share", "/tmp", "/srv/bob",
         "/srv/bob/Desktop", "/usr/local/share/applications", "/usr/local/share/fonts",
         "/srv/bob/.config/ardenta/registry", "/etc/ardenta/registry", std::nullopt},
        {"sudo from ann: ann's folders, root's XDG values ignored",
         {{"HOME", "/root"}, {"SUDO_UID", "1234"}, {"XDG_CONFIG_HOME", "/root/.config"}}, 0, "/home/ann/.config",
         "/home/ann/.local/share", "/tmp", "/home/ann", "/home/ann/Desktop", "/usr/local/share/applications",
         "/usr/local/share/fonts", "/home/ann/.config/ardenta/registry", "/etc/ardenta/registry", 1234u},
        {"pkexec from bob wins over SUDO_UID", {{"HOME", "/root"}, {"PKEXEC_UID", "1500"}, {"SUDO_UID", "1234"}}, 0,
         "/srv/bob/.config", "/srv/bob/.local/share", "/tmp", "/srv/bob", "/srv/bob/Desktop",
         "/usr/local/share/applications", "/usr/local/share/fonts", "/srv/bob/.config/ardenta/registry",
         "/etc/ardenta/registry", 1500u},
        {"SUDO_UID without root rights is no elevation", {{"HOME", "/home/ann"}, {"SUDO_UID", "1500"}}, 1234,
         "/home/ann/.config", "/home/ann/.local/share", "/tmp", "/home/ann", "/home/ann/Desktop",
         "/usr/local/share/applications", "/usr/local/share/fonts", "/home/ann/.config/ardenta/registry",
         "/etc/ardenta/registry", std::nullopt},
        {"SUDO_UID of root, of no account, or not a number: root's own",
         {{"HOME", "/root"}, {"SUDO_UID", "0"}, {"PKEXEC_UID", "77x"}}, 0, "/root/.config", "/root/.local/share",
         "/tmp", "/root", "/root/Desktop", "/usr/local/share/applications", "/usr/local/share/fonts",
         "/root/.config/ardenta/registry", "/etc/ardenta/registry", std::nullopt},
        {"unknown SUDO_UID", {{"HOME", "/root"}, {"SUDO_UID", "4242"}}, 0, "/root/.config", "/root/.local/share",
         "/tmp", "/root", "/root/Desktop", "/usr/local/share/applications", "/usr/local/share/fonts",
         "/root/.config/ardenta/registry", "/etc/ardenta/registry", std::nullopt},
        {"test root moves everything and ignores XDG values",
         {{"QUON_TEST_ROOT", "/t/r"}, {"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"TMPDIR", "/scratch"}},
         1234, "/t/r/home/.config", "/t/r/home/.local/share", "/t/r/tmp", "/t/r/home", "/t/r/home/Desktop",
         "/t/r/usr/local/share/applications", "/t/r/usr/local/share/fonts", "/t/r/home/.config/ardenta/registry",
         "/t/r/etc/ardenta/registry", std::nullopt},
        {"test root in an elevated run", {{"QUON_TEST_ROOT", "/t/r"}, {"SUDO_UID", "1234"}}, 0, "/t/r/home/.config",
         "/t/r/home/.local/share", "/t/r/tmp", "/t/r/home", "/t/r/home/Desktop", "/t/r/usr/local/share/applications",
         "/t/r/usr/local/share/fonts", "/t/r/home/.config/ardenta/registry", "/t/r/etc/ardenta/registry", 1234u},
    };
    // SCOPED_TRACE attaches the case name to every failure in this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = sourcesFor(c.env, c.euid);
        EXPECT_EQ(platform::knownFolder(KnownFolder::RoamingAppData, s), c.roaming);
        EXPECT_EQ(platform::knownFolder(KnownFolder::LocalAppData, s), c.local);
        EXPECT_EQ(platform::knownFolder(KnownFolder::Temp, s), c.temp);
        EXPECT_EQ(platform::knownFolder(KnownFolder::Profile, s), c.profile);
        EXPECT_EQ(platform::knownFolder(KnownFolder::Desktop, s), c.desktop);
        EXPECT_EQ(platform::knownFolder(KnownFolder::SystemApplications, s), c.applications);
        EXPECT_EQ(platform::knownFolder(KnownFolder::SystemFonts, s), c.fonts);
        // The product folder is two fixed levels below the roaming folder.
        EXPECT_EQ(platform::productFolder(KnownFolder::RoamingAppData, s), fs::path(c.roaming) / "Ardenta" / "Quon");
        auto invoker = platform::invokingUser(s);
        EXPECT_EQ(invoker ? std::optional<uid_t>(invoker->uid) : std::nullopt, c.invoker);

        // The registry's user hive follows the user's folders.
        auto loc = platform::defaultRegistryLocations(s);
        EXPECT_EQ(loc.currentUser, c.hkcu);
        EXPECT_EQ(loc.localMachine, c.hklm);
        // The user autostart folder follows the roaming folder, so it moves to the invoker in an
        // elevated run.
        EXPECT_EQ(loc.userAutostart, fs::path(c.roaming) / "autostart");
        EXPECT_EQ(loc.applications, c.applications);
        // currentUserToInvoker is set exactly when an invoking user was found.
        EXPECT_EQ(loc.currentUserToInvoker, c.invoker.has_value());
    }
}

TEST(PlatformKnownFolders, DesktopFolderComesFromUserDirs) {
    TempDir dir;
    // XDG_CONFIG_HOME points at a temporary folder, where user-dirs.dirs is looked for.
    auto s = sourcesFor({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", dir.path().string()}}, 1234);
    const std::pair<std::string, std::string> cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/ann/Schreibtisch"},
        {"# comment\nXDG_DESKTOP_DIR=\"/home/ann/desk\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/ann/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/ann/Desktop"},   // the home itself: keep the default
        {"XDG_DESKTOP_DIR=\"relative\"\n", "/home/ann/Desktop"},  // not a path the file format allows
        {"XDG_DESKTOP_DIR=$HOME/unquoted\n", "/home/ann/Desktop"},
        // Outside the home: the home's own Desktop.
        {"XDG_DESKTOP_DIR=\"/etc/systemd/system/cron.service.d\"\n", "/home/ann/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/../bob/Desktop\"\n", "/home/ann/Desktop"},
    };
    // The file is rewritten for each case, and $HOME is taken from the HOME value. The value
    // counts only when quoted, absolute or based on $HOME, and strictly inside the home; otherwise
    // the home's Desktop is used.
    for (const auto& [text, expected] : cases) {
        std::ofstream(dir.path() / "user-dirs.dirs", std::ios::trunc) << text;
        EXPECT_EQ(platform::knownFolder(KnownFolder::Desktop, s), expected) << text;
    }
    // An elevated run does not read the user's file: the home's Desktop.
    EXPECT_EQ(platform::knownFolder(KnownFolder::Desktop,
                                    sourcesFor({{"HOME", "/root"}, {"SUDO_UID", "1234"}}, 0)),
              "/home/ann/Desktop");
}

// "Inside the home" holds once links are resolved: a desktop reached through
// a link that leads out of the home is not taken, one that stays inside is.
TEST(PlatformKnownFolders, DesktopFolderMustStayInsideTheHomeOnceResolved) {
    TempDir dir;
    const fs::path home = dir.path() / "home", config = home / ".config", outside = dir.path() / "system";
    fs::create_directories(config);
    fs::create_directories(outside / "autostart");
    fs::create_directories(home / "inner" / "Desk");
    // Away leads out of the home, and Work stays inside it.
    fs::create_directory_symlink(outside / "autostart", home / "Away");
    fs::create_directory_symlink(home / "inner", home / "Work");
    const std::pair<std::string, fs::path> cases[] = {
        {"$HOME/Away", home / "Desktop"},
        {"$HOME/Away/deeper", home / "Desktop"},
        {"$HOME/Work/Desk", home / "Work" / "Desk"},
        {"$HOME/Work/New", home / "Work" / "New"},  // not there yet: its existing part is resolved
    };
    for (const auto& [named, expected] : cases) {
        std::ofstream(config / "user-dirs.dirs", std::ios::trunc) << "XDG_DESKTOP_DIR=\"" << named << "\"\n";
        // desktopFolderOf takes the home and config folders directly. The expected paths keep the
        // link name Work, so a path whose resolved form stays inside the home is returned
        // unresolved.
        EXPECT_EQ(platform::desktopFolderOf(home, config), expected) << named;
    }
}

TEST(PlatformKnownFolders, TestRootReachesProgramsThroughTheEnvironment) {
    TempDir dir;
    // The real variable is saved, set to a temporary folder for three calls without explicit
    // sources, then put back before the checks.
    const char* old = getenv(platform::kTestRootVariable);
    std::string saved = old ? old : "";
    setenv(platform::kTestRootVariable, dir.path().c_str(), 1);
    auto roaming = platform::knownFolder(KnownFolder::RoamingAppData);
    auto runtime = platform::runtimeFolder();
    auto registry = platform::defaultRegistryLocations();
    if (old) setenv(platform::kTestRootVariable, saved.c_str(), 1);
    else unsetenv(platform::kTestRootVariable);

    EXPECT_EQ(roaming, dir.path() / "home" / ".config");
    EXPECT_EQ(registry.localMachine, dir.path() / "etc" / "ardenta" / "registry");
    EXPECT_EQ(registry.machineAutostart, dir.path() / "etc" / "xdg" / "autostart");
    // The call creates the runtime folder: mode 0755 for root, 0700 for others.
    ASSERT_TRUE(runtime);
    const bool root = geteuid() == 0;
    EXPECT_EQ(*runtime, root ? dir.path() / "run" / "quon" : dir.path() / "run" / "user" / std::to_string(geteuid()));
    struct stat st{};
    ASSERT_EQ(lstat(runtime->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, root ? 0755u : 0700u);
}

TEST(PlatformKnownFolders, RuntimeFolderWithoutXdgRuntimeDir) {
    TempDir dir;
    // Without XDG_RUNTIME_DIR the runtime folder is made as quon-<uid> in TMPDIR; when it is set,
    // its value is used as it is.
    auto s = sourcesFor({{"TMPDIR", dir.path().string()}}, 1234);
    auto made = platform::runtimeFolder(s);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir.path() / "quon-1234");
    EXPECT_EQ(platform::runtimeFolder(sourcesFor({{"XDG_RUNTIME_DIR", "/run/user/1234"}}, 1234)), "/run/user/1234");
    // A planted name in the shared temporary folder is refused.
    fs::create_directory_symlink(dir.path(), dir.path() / "quon-1500");
    // quon-1500 is a link to the temporary folder itself, so the call refuses it instead of
    // following it.
    EXPECT_EQ(platform::runtimeFolder(sourcesFor({{"TMPDIR", dir.path().string()}}, 1500)), std::nullopt);
}

// Root's locks live in a folder only root may write ("/run/quon", here below
// a test root): made 0755 when missing; refused when it is a link, another
// user's, or writable by others, so nobody can plant a lock there.
TEST(PlatformKnownFolders, RootLockFolderIsRootsAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folder";
    TempDir dir;
    const auto s = sourcesFor({{"QUON_TEST_ROOT", dir.path().string()}}, 0);
    const fs::path folder = dir.path() / "run" / "quon";
    // rootLockFolderPath only names the folder. rootLockFolder also makes and checks it, and
    // returns nullopt for an effective uid other than root.
    EXPECT_EQ(platform::rootLockFolderPath(s), folder);
    EXPECT_EQ(platform::rootLockFolder(sourcesFor({{"QUON_TEST_ROOT", dir.path().string()}}, 1234)), std::nullopt);
    EXPECT_FALSE(fs::exists(folder)) << "only root makes it";
    ASSERT_EQ(platform::rootLockFolder(s), folder);
    struct stat st{};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    // An existing folder that passes the checks is returned again.
    EXPECT_EQ(platform::rootLockFolder(s), folder) << "taken again";

    // Each spoiling step is undone before the next, so each refusal has a single cause.
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(platform::rootLockFolder(s), std::nullopt) << "others may write it";
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::rootLockFolder(s), std::nullopt) << "another user's";
    fs::remove(folder);
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", folder);
    EXPECT_EQ(platform::rootLockFolder(s), std::nullopt) << "a link";
}

// An elevated run leaves the user's files to the user: folders made for the
// user are made by the user (so a link to a system folder meets the user's
// rights), and the user's registry hive is not opened by root at all.
TEST(PlatformKnownFolders, ElevatedRunLeavesTheUsersFilesToTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path home = dir.path() / "home", system = dir.path() / "system";
    fs::create_directories(home);
    fs::create_directories(system);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    // A link inside the user's home to a root-made folder the user may not write.
    fs::create_directory_symlink(system, home / "link");
    const char* oldSudo = getenv("SUDO_UID");
    const char* oldPk = getenv("PKEXEC_UID");
    std::string savedSudo = oldSudo ? oldSudo : "", savedPk = oldPk ? oldPk : "";
    setenv("SUDO_UID", "65534", 1);  // nobody
    unsetenv("PKEXEC_UID");
    auto nobody = platform::invokingUser();

    // makeUserFolders creates the missing levels as the invoker, so the owner checks at the end
    // see 65534.
    bool made = platform::makeUserFolders(home / "a" / "b");
    bool throughLink = platform::makeUserFolders(home / "link" / "planted");
    platform::RegistryLocations loc;
    loc.localMachine = dir.path() / "hklm";
    loc.currentUser = home / "hkcu";
    loc.machineAutostart = dir.path() / "xdg-machine";
    loc.userAutostart = home / "xdg-user";
    // With currentUserToInvoker set in an elevated run, root does not open the CurrentUser hive:
    // both the read-write and the read open fail, and no hive folder appears.
    loc.currentUserToInvoker = true;
    const platform::Registry registry(loc);
    auto key = registry.open(platform::Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC",
                             platform::RegistryKey::Access::ReadWrite);
    auto read = registry.open(platform::Hive::CurrentUser, "Software", platform::RegistryKey::Access::Read);

    // SUDO_UID is put back before any check, so a failing assertion cannot leave it changed.
    if (oldSudo) setenv("SUDO_UID", savedSudo.c_str(), 1);
    else unsetenv("SUDO_UID");
    if (oldPk) setenv("PKEXEC_UID", savedPk.c_str(), 1);

    ASSERT_TRUE(nobody);
    EXPECT_TRUE(made);
    EXPECT_FALSE(throughLink) << "the user may not write the system folder";
    EXPECT_FALSE(fs::exists(system / "planted"));
    EXPECT_FALSE(key);
    EXPECT_FALSE(read);
    EXPECT_FALSE(fs::exists(home / "hkcu"));
    // An owner of -1 stands for a path that lstat cannot reach.
    auto owner = [](const fs::path& p) {
        struct stat st{};
        return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    };
    EXPECT_EQ(owner(home / "a"), 65534u);
    EXPECT_EQ(owner(home / "a" / "b"), 65534u);
}
