// Install, its undo and Uninst as root for an invoking user ("nobody") over a
// private test root: what lies in the user's home is made and removed as that
// user, so links and settings the user planted there lead nowhere outside
// it; and both take back only what the installation made (keys, folders,
// the desktop database's cache, group and memberships), from a record that
// only root may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/ProductGroup.h"
#include "setup/common/InstallFlow.h"
#include "setup/install/AppConfigDb.h"
#include "setup/uninstall/UninstallWorker.h"
#include "test_support/FileTree.h"
#include "test_support/TestGroup.h"

#include "InstallWorkerFixture.h"
#include "../InstallTestHost.h"
#include "../UninstallTestHost.h"

namespace install_worker_test {
namespace {

constexpr uid_t kNobody = 65534;


uid_t ownerOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void giveToUser(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
    if (fs::is_directory(fs::symlink_status(p))) {
        for (auto& e : fs::recursive_directory_iterator(p)) {
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
        }
    }
}

class UserPaths : public InstallRoot {
protected:
    void SetUp() override {
        InstallRoot::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "the setup programs run as root for their user";
        ASSERT_TRUE(group.ok()) << group.error;
        // Below a test root only the test's own group is ever used.
        ::setenv(kTestProductGroupVariable, group.name.c_str(), 1);
        ::setenv("SUDO_UID", "65534", 1);  // started by "nobody"
        home = root / "home";
        fs::create_directories(home / ".config");
        fs::create_directories(home / ".local" / "share");
        giveToUser(home);
    }
    void TearDown() override {
        ::unsetenv("SUDO_UID");
        ::unsetenv(kTestProductGroupVariable);
        InstallRoot::TearDown();
    }

    InstallOutcome runInstall() {
        run.ThreadProc([](unsigned, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
        return run.LastOutcome();
    }
    // Uninst's removal, the service stopped before it as the flow does.
    bool uninstall() {
        (void)StopAndDeleteVpnService(ctx.Host(), ctx.Folders);  // whatever a failed test left
        // The uninstaller's host over the same key store; no desktop program to end, no pauses.
        TestUninstallHost removalHost;
        removalHost.Registry() = platform::Registry(loc);
        removalHost.steps = {[] {}, {}, {}, {}, {}, {}, [](std::chrono::milliseconds) {}};
        UninstallRun removal(ctx, removalHost);
        removal.RunSteps({});
        return removal.LastRemovalSucceeded();
    }

    TestGroup group;
    fs::path home;
};

}  // namespace

// The user names a system folder as the desktop, links the desktop to
// another and the product's folders to root's: the installation, its undo,
// the end steps and the removal make, hand over, change and delete nothing
// there. A desktop only the user can fill fails the shortcut step.
TEST_F(UserPaths, NothingOutsideTheHomeIsMadeChangedOrDeletedForTheUser) {
    const fs::path system = root / "system";
    for (const char* d : {"cron.service.d", "autostart", "config/Quon", "data/Quon"}) fs::create_directories(system / d);
    writeFile(system / "cron.service.d" / "Quon.desktop", "root's launcher\n");
    writeFile(system / "autostart" / "other.desktop", "[Desktop Entry]\n");
    writeFile(system / "config" / "Quon" / "Language.ini", "0x0407");
    ::chmod((system / "config" / "Quon" / "Language.ini").c_str(), 0600);
    writeFile(system / "data" / "Quon" / "keep", "root's data");
    writeFile(home / ".config" / "user-dirs.dirs",
              "XDG_DESKTOP_DIR=\"" + (system / "cron.service.d").string() + "\"\n");
    fs::remove_all(home / "Desktop");
    fs::create_directory_symlink(system / "autostart", home / "Desktop");
    fs::create_directory_symlink(system / "config", home / ".config" / "Ardenta");
    fs::create_directory_symlink(system / "data", home / ".local" / "share" / "Ardenta");
    giveToUser(home);
    const auto before = fileTreeOf(system);

    EXPECT_EQ(runInstall(), InstallOutcome::Failed) << "the desktop link leads where the user may not write";
    EXPECT_EQ(run.LastFailure().rfind("error kind 5 ", 0), 0u) << run.LastFailure();
    EXPECT_FALSE(fs::exists(install));
    EXPECT_FALSE(WriteAutoUpgradeSetting(ctx.Choices));
    EXPECT_EQ(ReadLanguageIni(), std::nullopt);
    EXPECT_EQ(fileTreeOf(system), before);

    // With a desktop of the user's own the installation goes through: the
    // launcher lies there, the user's, and nothing went to the named folder.
    fs::remove(home / "Desktop");
    fs::create_directory(home / "Desktop");
    giveToUser(home / "Desktop");
    ASSERT_EQ(runInstall(), InstallOutcome::Succeeded) << run.LastFailure();
    EXPECT_EQ(ownerOf(home / "Desktop" / "Quon.desktop"), kNobody);
    EXPECT_EQ(fileTreeOf(system), before);

    EXPECT_TRUE(uninstall());
    EXPECT_FALSE(fs::exists(home / "Desktop" / "Quon.desktop"));
    EXPECT_EQ(fileTreeOf(system), before);
    EXPECT_TRUE(fs::is_symlink(home / ".config" / "Ardenta")) << "a link is not the product's folder";
    EXPECT_TRUE(fs::is_symlink(home / ".local" / "share" / "Ardenta"));
}

// What was there before the installation survives it and the removal: an
// empty key of another product, the user's empty maker folders, a group
// with another member (the user the installer added leaves it). What the
// installation made goes: its keys and store folders, the desktop
// database's cache and the applications folder it made. The record that
// decides this is root's and nobody else may write it.
TEST_F(UserPaths, InstallAndUninstTakeBackOnlyWhatTheyMade) {
    ASSERT_TRUE(platform::addUserToGroup("daemon", group.name));
    ASSERT_TRUE(host.Registry().open(platform::Hive::LocalMachine, "SOFTWARE\\Ardenta\\OtherProduct",
                                  platform::RegistryKey::Access::ReadWrite));
    for (const fs::path& maker : {home / ".config" / "Ardenta", home / ".local" / "share" / "Ardenta"}) {
        fs::create_directory(maker);
        giveToUser(maker);
    }

    ASSERT_EQ(runInstall(), InstallOutcome::Succeeded) << run.LastFailure();
    EXPECT_TRUE(platform::groupHasMember(group.name, "nobody"));
    const MadeRecord made = ReadMade(host.Registry());
    EXPECT_EQ(made.addedMembers, std::vector<std::string>{"nobody"});
    EXPECT_EQ(made.memberGroup, group.name);
    EXPECT_EQ(made.keys, (std::vector<std::string>{"SOFTWARE\\Microsoft", "SOFTWARE\\Classes", "SOFTWARE\\WOW6432Node",
                                                   "SOFTWARE\\Ardenta\\Quon"}));
    EXPECT_EQ(made.menuFolder, (root / "usr").string());
    if (::access("/usr/bin/update-desktop-database", X_OK) == 0) {
        EXPECT_TRUE(fs::is_regular_file(loc.applications / kMenuCacheName)) << "made by the install";
        EXPECT_EQ(made.menuCache, (loc.applications / kMenuCacheName).string());
    }
    const fs::path members = loc.localMachine / "SOFTWARE" / "Ardenta" / "Quon" / "=AddedMembers";
    struct stat st {};
    ASSERT_EQ(::lstat(members.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u) << "nobody else may write the record";
    EXPECT_EQ(readWholeFile(members), "nobody\n");
    // The desktop program's files meanwhile.
    writeFile(home / ".config" / "Ardenta" / "Quon" / "Language.ini", "0x0409");
    writeFile(home / ".local" / "share" / "Ardenta" / "Quon" / "logs" / "quon.log", "log");
    giveToUser(home / ".config" / "Ardenta");
    giveToUser(home / ".local" / "share" / "Ardenta");

    EXPECT_TRUE(uninstall());
    EXPECT_TRUE(fs::is_directory(loc.localMachine / "SOFTWARE" / "Ardenta" / "OtherProduct"));
    for (const char* gone : {"Microsoft", "Classes", "WOW6432Node", "Ardenta/Quon"})
        EXPECT_FALSE(fs::exists(loc.localMachine / "SOFTWARE" / gone)) << gone;
    EXPECT_TRUE(fs::is_empty(home / ".config" / "Ardenta"));
    EXPECT_TRUE(fs::is_empty(home / ".local" / "share" / "Ardenta"));
    EXPECT_NE(platform::groupId(group.name), std::nullopt);
    EXPECT_TRUE(platform::groupHasMember(group.name, "daemon"));
    EXPECT_FALSE(platform::groupHasMember(group.name, "nobody"));
    EXPECT_FALSE(fs::exists(root / "usr")) << "the applications folder and its cache";

    // A record someone else could have written is not taken: nothing goes by it.
    ASSERT_EQ(runInstall(), InstallOutcome::Succeeded) << run.LastFailure();
    const fs::path key = loc.localMachine / "SOFTWARE" / "Ardenta" / "Quon";
    ASSERT_EQ(::chmod(key.c_str(), 0777), 0);
    EXPECT_TRUE(ReadMade(host.Registry()) == MadeRecord{});
    ASSERT_EQ(::chmod(key.c_str(), 0755), 0);
    ASSERT_EQ(::chown((key / "=CreatedKeys").c_str(), kNobody, kNobody), 0);
    EXPECT_TRUE(ReadMade(host.Registry()).keys.empty());
}

// A group the installer made goes only while nobody but the members it
// added uses it and no file carries it; otherwise it stays and loses the
// members the installer added. Without a record of the members it made,
// every member counts as another user's.
TEST_F(UserPaths, AGroupTheInstallerMadeStaysWhileAnotherUserUsesIt) {
    struct Case {
        const char* what;
        bool recordMembers;
        bool otherJoined;
        bool fileCarries;
        bool groupStays;
    };
    const fs::path carrier = root / "srv" / "shared";
    for (const Case c : {Case{"only the members it added", true, false, false, false},
                         Case{"another user joined", true, true, false, true},
                         Case{"a file carries it", true, false, true, true},
                         Case{"no record of the members it added", false, false, false, true}}) {
        SCOPED_TRACE(c.what);
        TestGroup made;
        ASSERT_TRUE(made.ok()) << made.error;
        ASSERT_TRUE(platform::addUserToGroup("nobody", made.name));
        if (c.otherJoined) {
            ASSERT_TRUE(platform::addUserToGroup("daemon", made.name));
        }
        fs::remove(carrier);
        if (c.fileCarries) {
            writeFile(carrier, "shared");
            ASSERT_EQ(::chown(carrier.c_str(), 0, made.gid), 0);
        }
        DeleteProductStateKey(host.Registry());
        ASSERT_TRUE(RecordProductState(host.Registry(), kCreatedGroupValue, made.name));
        if (c.recordMembers) {
            ASSERT_TRUE(RecordAddedMember(ctx.Host().Registry(), ctx.Made.Record, made.name, "nobody"));
        }
        ctx.Made.Record = {};

        RemoveProductState(ctx.Host(), ctx.Folders);
        EXPECT_EQ(platform::groupId(made.name).has_value(), c.groupStays);
        if (c.groupStays) {
            EXPECT_EQ(platform::groupHasMember(made.name, "nobody"), !c.recordMembers);
            EXPECT_EQ(platform::groupHasMember(made.name, "daemon"), c.otherJoined);
        }
        fs::remove(carrier);
    }
}

}  // namespace install_worker_test
