// Secret files of the product group: who can read them, with and without the group.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/ProductGroup.h"
#include "test_support/ChildProcess.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"

namespace fs = std::filesystem;

namespace {

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Owner ownerOf(const fs::path& p) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// 0 when the child could read the whole file and found `expected`.
int readsAs(const fs::path& file, const std::string& expected) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 10 : 11;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n >= 0 && std::string(buf, static_cast<size_t>(n)) == expected ? 0 : 12;
}

// A private folder other users can pass through (mkdtemp makes it 0700).
struct SharedDir : TempDir {
    SharedDir() { fs::permissions(path(), fs::perms(0755)); }
};

}  // namespace

TEST(ProductGroup, WithoutTheGroupASecretIsItsOwnersAloneWhateverItWas) {
    SharedDir dir;
    auto file = dir.path() / "secret";
    std::ofstream(file) << "token";
    for (mode_t before : {0777, 0644, 0000, 04755}) {
        SCOPED_TRACE(before);
        ASSERT_EQ(chmod(file.c_str(), before), 0);
        auto mode = platform::restrictSecretFile(file, kNoSuchGroup);
        ASSERT_TRUE(mode);
        EXPECT_EQ(*mode, platform::SecretMode::OwnerOnly);
        EXPECT_EQ(ownerOf(file).mode, 0600u);
        if (geteuid() == 0) {
            EXPECT_EQ(ownerOf(file).uid, 0u);
        }
    }
    if (geteuid() == 0) {
        int rc = runInChild([&] { return readsAs(file, "token"); }, true);
        if (rc != kChildCannotDrop) {
            EXPECT_EQ(rc, 10);
        }
    }
}

TEST(ProductGroup, RefusesWhatIsNoRegularFile) {
    SharedDir dir;
    std::ofstream(dir.path() / "target") << "x";
    ASSERT_EQ(chmod((dir.path() / "target").c_str(), 0644), 0);
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");

    errno = 0;
    EXPECT_FALSE(platform::restrictSecretFile(dir.path() / "missing", kNoSuchGroup));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(platform::restrictSecretFile(dir.path() / "link", kNoSuchGroup));  // never followed
    EXPECT_EQ(ownerOf(dir.path() / "target").mode, 0644u);
    EXPECT_FALSE(platform::restrictSecretFile(dir.path() / "folder", kNoSuchGroup));
    EXPECT_EQ(errno, EINVAL);
}

TEST(ProductGroup, AccountNamesThatReachTheToolsAreChecked) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"quon", true}, {"_quon", true}, {"quon-users.2", true}, {"Quon", true},
        {"", false}, {"-o", false}, {"--help", false}, {"1quon", false}, {"a b", false},
        {"a;b", false}, {"a/b", false}, {"x\n", false}, {"caf\xC3\xA9", false},
        {"abcdefghijklmnopqrstuvwxyzabcdef", true}, {"abcdefghijklmnopqrstuvwxyzabcdefg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isValidAccountName(c.name), c.valid) << c.name;
    std::string error;
    EXPECT_FALSE(platform::createGroup("-o", &error));
    EXPECT_EQ(error, "invalid group name");
    EXPECT_FALSE(platform::addUserToGroup("nobody", "--gid", &error));
    EXPECT_FALSE(platform::addUserToGroup("-r", "quon", &error));
    EXPECT_EQ(error, "invalid user name");
}

// The group made and a user added as the installer does; a secret of the group
// is readable by a member and by nobody else.
TEST(ProductGroup, MembersReadTheSecretOthersDoNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and run children as nobody";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    EXPECT_TRUE(platform::createGroup(group.name));  // again: already there
    EXPECT_EQ(platform::groupId(group.name), group.gid);
    EXPECT_FALSE(platform::groupHasMember(group.name, "nobody"));

    SharedDir dir;
    auto file = dir.path() / "secret";
    std::ofstream(file) << "token";
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);  // someone else's file is taken over
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    auto mode = platform::restrictSecretFile(file, group.name);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, platform::SecretMode::Group);
    Owner o = ownerOf(file);
    EXPECT_EQ(o.uid, 0u);
    EXPECT_EQ(o.gid, group.gid);
    EXPECT_EQ(o.mode, 0640u);

    int outside = runInChild([&] { return readsAs(file, "token"); }, true);
    if (outside == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
    EXPECT_EQ(outside, 10);
    EXPECT_EQ(runInChild([&] { return readsAs(file, "token"); }, true, {group.gid}), 0);

    // Membership as the installer gives it: in the group file, taken up at login.
    std::string error;
    ASSERT_TRUE(platform::addUserToGroup("nobody", group.name, &error)) << error;
    EXPECT_TRUE(platform::groupHasMember(group.name, "nobody"));
    EXPECT_TRUE(platform::addUserToGroup("nobody", group.name));  // again: no change
    int atLogin = runInChild([&] {
        if (initgroups("nobody", 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return kChildCannotDrop;
        return readsAs(file, "token");
    });
    EXPECT_EQ(atLogin, 0);
    EXPECT_FALSE(platform::addUserToGroup("no-such-user-quon", group.name, &error));
    EXPECT_NE(error.find("usermod"), std::string::npos) << error;

    ASSERT_TRUE(platform::deleteGroup(group.name, &error)) << error;
    EXPECT_FALSE(platform::groupId(group.name));
    EXPECT_TRUE(platform::deleteGroup(group.name));  // already gone
}

// Files carrying a group are found below the places given, a link by its own
// group and never by where it leads; a look that would go past its limit
// answers that it does not know.
TEST(ProductGroup, FilesCarryingAGroupAreFoundWithoutFollowingLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files a group of another's";
    constexpr gid_t kGid = 54321;  // no group needs to exist for a file to carry the number
    TempDir dir;
    const fs::path place = dir.path() / "place", outside = dir.path() / "outside";
    fs::create_directories(place / "a" / "b");
    fs::create_directories(outside);
    std::ofstream(place / "a" / "b" / "file") << "x";
    std::ofstream(outside / "carries") << "x";
    ASSERT_EQ(::chown((outside / "carries").c_str(), 0, kGid), 0);
    fs::create_directory_symlink(outside, place / "a" / "to-outside");

    EXPECT_EQ(platform::filesCarryGroup(kGid, {place}, 1000), false) << "the link's target is not looked into";
    EXPECT_EQ(platform::filesCarryGroup(kGid, {dir.path() / "missing"}, 1000), false);
    EXPECT_EQ(platform::filesCarryGroup(kGid, {place, outside}, 1000), true);
    EXPECT_EQ(platform::filesCarryGroup(kGid, {place}, 2), std::nullopt) << "more entries than the limit";

    ASSERT_EQ(::lchown((place / "a" / "to-outside").c_str(), 0, kGid), 0);
    EXPECT_EQ(platform::filesCarryGroup(kGid, {place}, 1000), true) << "a link carrying the group";
    ASSERT_EQ(::lchown((place / "a" / "to-outside").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((place / "a" / "b").c_str(), 0, kGid), 0);
    EXPECT_EQ(platform::filesCarryGroup(kGid, {place}, 1000), true) << "a folder carrying the group";
}
