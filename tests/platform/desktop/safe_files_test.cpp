/*
 * Covers the platform's guarded file helpers on real temporary trees. A guarded delete stays
 * inside its root, removes links as links and refuses system, home and temporary folders. Private
 * folders are made with mode 0700, or accepted only when an existing folder can be proved to be
 * ours. A tree copy keeps modes and links into an existing destination. There are also checks for
 * a free-space query and a report naming what is wrong with a folder meant for root alone. The
 * cases that give files to another user run only as root and skip otherwise.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SafeFiles.h"
#include "platform/SystemFacts.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using platform::RemoveResult;

namespace {

// Takes lstat, so a link reports its own mode rather than its target's. Keeps the permission,
// setuid, setgid and sticky bits, or gives 0 when the path cannot be examined.
mode_t modeOf(const fs::path& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// root/ with a tree to delete and, beside root, a folder that links point at.
class PlatformSafeFiles : public ::testing::Test {
protected:
    // The tree holds a hidden folder, a link to the outside folder, and a link to a file there.
    // root/link is a link directly under root. Every link points outside root, so any write
    // through a link would show in outside.
    void SetUp() override {
        root = dir.path() / "root";
        outside = dir.path() / "outside";
        fs::create_directories(root / "tree" / "sub" / ".cache");
        fs::create_directories(outside);
        std::ofstream(root / "tree" / "a") << "a";
        std::ofstream(root / "tree" / "sub" / "b") << "b";
        std::ofstream(root / "tree" / "sub" / ".cache" / "c") << "c";
        std::ofstream(outside / "precious") << "keep";
        fs::create_directory_symlink(outside, root / "tree" / "to-outside");
        fs::create_symlink(outside / "precious", root / "tree" / "sub" / "file-link");
        fs::create_directory_symlink(outside, root / "link");
    }
    TempDir dir;
    fs::path root, outside;
};

}  // namespace

TEST_F(PlatformSafeFiles, GuardedDeleteRemovesLinksAsLinks) {
    // The callback receives each entry as it is removed; only file names are kept.
    std::vector<std::string> seen;
    EXPECT_EQ(platform::removeTree(root / "tree", root, [&](const fs::path& p) { seen.push_back(p.filename()); }),
              RemoveResult::Removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
    EXPECT_EQ(readWholeFile(outside / "precious"), "keep");
    EXPECT_TRUE(fs::is_directory(outside));
    std::sort(seen.begin(), seen.end());
    // Folders (sub, .cache, tree) are not reported. Files and both links are, the links by their
    // own names.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "file-link", "to-outside"}));

    // A link given as the target, or the root itself, goes; what it names stays.
    EXPECT_EQ(platform::removeTree(root / "link", root), RemoveResult::Removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    // A target that does not exist counts as removed.
    EXPECT_EQ(platform::removeTree(root / "missing" / "deeper", root), RemoveResult::Removed);
    // The root itself may be the target.
    EXPECT_EQ(platform::removeTree(root, root), RemoveResult::Removed);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(readWholeFile(outside / "precious"), "keep");
}

TEST_F(PlatformSafeFiles, GuardedDeleteRefusesWhatItMustNotTouch) {
    // HOME may be unset; /root stands in then.
    const char* home = getenv("HOME");
    // Each case pairs a target with the root it must stay within.
    const std::pair<std::string, std::pair<fs::path, fs::path>> refused[] = {
        {"empty path", {"", root}},
        {"relative path", {"root/tree", root}},
        {"relative root", {root / "tree", "root"}},
        {"the file system root", {"/", "/"}},
        {"the home folder", {home ? fs::path(home) : fs::path("/root"), "/"}},
        {"a home folder under /home", {"/home/someone", "/home"}},
        {"a system folder", {"/usr", "/"}},
        {"a folder above system folders", {"/usr/local", "/usr"}},
        {"the temporary folder", {"/tmp", "/tmp"}},
        {"the system applications folder", {"/usr/local/share/applications", "/usr/local/share"}},
        {"outside its root", {outside, root}},
        {"dot-dot out of its root", {root / ".." / "outside", root}},
        {"the root's parent", {dir.path(), root}},
        {"through a link inside the root", {root / "link" / "precious", root}},
        {"through a link deeper inside", {root / "tree" / "to-outside" / "precious", root}},
    };
    for (const auto& [what, paths] : refused)
        EXPECT_EQ(platform::removeTree(paths.first, paths.second), RemoveResult::Refused) << what;
    // The refused cases left everything in place, both inside root and outside it.
    EXPECT_EQ(readWholeFile(outside / "precious"), "keep");
    EXPECT_EQ(readWholeFile(root / "tree" / "a"), "a");
    EXPECT_TRUE(fs::is_directory("/usr/local"));
}

// The top of a delete is reached only through folders root or this user
// chooses: a link another user planted on the way (in a home, in a folder
// others may write, in a sticky folder) is not followed, so the root tree it
// names stays; a link of root's own in root's folder is followed.
TEST_F(PlatformSafeFiles, GuardedDeleteReachesItsTopOnlyThroughTheOwnersFolders) {
    // Root is needed to give folders and links to another user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own folders of another user";
    ::chmod(dir.path().c_str(), 0755);
    const fs::path system = dir.path() / "system";
    fs::create_directories(system / "Quon");
    std::ofstream(system / "Quon" / "unit.conf") << "root's";
    // Makes a folder with the given mode and plants in it a link to system, owned by linkOwner.
    // Returns the path through that link to the folder under system.
    auto linkIn = [&](const fs::path& folder, mode_t mode, uid_t linkOwner) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), mode);
        fs::create_directory_symlink(system, folder / "Ardenta");
        ::lchown((folder / "Ardenta").c_str(), linkOwner, linkOwner);
        return folder / "Ardenta" / "Quon";
    };
    const fs::path home = dir.path() / "home";
    // The link is planted before the home is handed to the other user, while the folder is still
    // ours to write.
    const fs::path inHome = linkIn(home, 0755, 65534);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::pair<const char*, fs::path> planted[] = {
        {"in another user's home", inHome},
        {"in a folder others may write", linkIn(dir.path() / "open", 0777, 0)},
        {"another user's link in a sticky folder", linkIn(dir.path() / "sticky", 01777, 65534)},
    };
    for (const auto& [what, target] : planted) {
        // Refused whether the target serves as its own root or the link's folder is the root, and
        // openOwnedFolder returns -1 for the same path.
        EXPECT_EQ(platform::removeTree(target, target), RemoveResult::Refused) << what;
        EXPECT_EQ(platform::removeTree(target, target.parent_path()), RemoveResult::Refused) << what;
        EXPECT_EQ(platform::openOwnedFolder(target), -1) << what;
    }
    EXPECT_EQ(readWholeFile(system / "Quon" / "unit.conf"), "root's");

    // Root's own link in root's folder leads where root chose.
    const fs::path own = linkIn(dir.path() / "own", 0755, 0);
    const int fd = platform::openOwnedFolder(own);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(platform::removeTree(own, own), RemoveResult::Removed);
    EXPECT_FALSE(fs::exists(system / "Quon"));
    // A missing root with a missing target counts as removed.
    EXPECT_EQ(platform::removeTree(dir.path() / "missing" / "x", dir.path() / "missing"), RemoveResult::Removed);
}

TEST_F(PlatformSafeFiles, PrivateFoldersAreNewOrProvablyOurs) {
    auto made = platform::makePrivateTempFolder(dir.path(), "Ardenta_Quon_");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->filename().string().rfind("Ardenta_Quon_", 0), 0u);
    EXPECT_EQ(modeOf(*made), 0700u);
    // A prefix holding a slash is refused rather than making a folder elsewhere.
    EXPECT_EQ(platform::makePrivateTempFolder(dir.path(), "a/b"), std::nullopt);

    auto fixed = dir.path() / "Ardenta_Quon_Desktop_TEMP";
    ASSERT_TRUE(platform::makePrivateFolder(fixed));
    EXPECT_EQ(modeOf(fixed), 0700u);
    // Loosened to 0744, then tightened back to 0700 because the folder is ours.
    fs::permissions(fixed, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(platform::makePrivateFolder(fixed));  // ours: made private again
    EXPECT_EQ(modeOf(fixed), 0700u);

    // Names planted by someone else: a link to another folder, a file.
    auto planted = dir.path() / "planted";
    // A link in place of the folder is refused, and the folder it names keeps its mode.
    fs::create_directory_symlink(outside, planted);
    mode_t before = modeOf(outside);
    EXPECT_FALSE(platform::makePrivateFolder(planted));
    EXPECT_EQ(modeOf(outside), before);
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(platform::makePrivateFolder(dir.path() / "file"));
    // A missing parent is refused, not created.
    EXPECT_FALSE(platform::makePrivateFolder(dir.path() / "no" / "parent"));

    // A folder owned by another user is refused; only root can create that case.
    if (geteuid() == 0) {
        auto foreign = dir.path() / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::makePrivateFolder(foreign));
    }
}

TEST_F(PlatformSafeFiles, CopyTreeCopiesFilesModesAndLinksAsLinks) {
    auto src = dir.path() / "src";
    auto dst = dir.path() / "dst";
    fs::create_directories(src / "wireGuard");
    std::ofstream(src / "Quon") << "program";
    fs::permissions(src / "Quon", fs::perms(0750));
    std::ofstream(src / "wireGuard" / "wg") << "wg";
    // One relative link and one absolute link; both must arrive as links with their targets
    // unchanged.
    fs::create_symlink("wireGuard/wg", src / "relative-link");
    fs::create_symlink(outside / "precious", src / "absolute-link");
    fs::create_directories(dst);
    // The destination already exists, with an older copy of one file and a file absent from the
    // source. The copy overwrites the first and keeps the second.
    std::ofstream(dst / "Quon") << "older program";
    std::ofstream(dst / "kept") << "not in the source";

    ASSERT_TRUE(platform::copyTree(src, dst));
    EXPECT_EQ(readWholeFile(dst / "Quon"), "program");
    EXPECT_EQ(modeOf(dst / "Quon"), 0750u);
    EXPECT_EQ(readWholeFile(dst / "wireGuard" / "wg"), "wg");
    EXPECT_EQ(readWholeFile(dst / "kept"), "not in the source");
    ASSERT_TRUE(fs::is_symlink(dst / "relative-link"));
    EXPECT_EQ(fs::read_symlink(dst / "relative-link"), "wireGuard/wg");
    ASSERT_TRUE(fs::is_symlink(dst / "absolute-link"));
    EXPECT_EQ(fs::read_symlink(dst / "absolute-link"), outside / "precious");
    // Copying again meets links already at the destination. The file absolute-link names stays
    // unchanged, so the links are replaced, not written through.
    EXPECT_TRUE(platform::copyTree(src, dst));  // again over itself: links replaced
    EXPECT_EQ(readWholeFile(outside / "precious"), "keep");

    // Into itself, or through a planted link at a folder level: refused, nothing outside written.
    EXPECT_FALSE(platform::copyTree(src, src / "wireGuard" / "copy"));
    EXPECT_FALSE(fs::exists(src / "wireGuard" / "copy"));
    auto trap = dir.path() / "trap";
    fs::create_directories(trap);
    // trap/wireGuard is a link to outside, standing where the source has a folder. Copying into it
    // would write outside, so the copy is refused and outside/wg never appears.
    fs::create_directory_symlink(outside, trap / "wireGuard");
    EXPECT_FALSE(platform::copyTree(src, trap));
    EXPECT_FALSE(fs::exists(outside / "wg"));
}

TEST(PlatformFreeBytes, ReportsTheFileSystemOfAFolder) {
    TempDir dir;
    auto free = platform::freeBytes(dir.path());
    ASSERT_TRUE(free);
    // A real folder reports a positive count, while a missing path or an empty path gives no
    // value.
    EXPECT_GT(*free, 0u);
    EXPECT_EQ(platform::freeBytes(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(platform::freeBytes(""), std::nullopt);
}

// What is wrong with a folder that should be root's alone, in words naming it.
TEST_F(PlatformSafeFiles, RootOnlyFolderFaultNamesWhatIsWrong) {
    // Root is needed to own folders as root and as another user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own folders for root and for another user";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // Empty means the folder is root's alone and no fault is expected.
        const char* says;  // empty: root's alone
    };
    const std::vector<Case> cases = {
        {"root's, 0755", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0755)); }, ""},
        {"the user's", [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0755));
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }, "belongs to user 65534, not to root"},
        {"a link to root's folder", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
         "is a symbolic link"},
        {"0777", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0777)); },
         "may be written by every user (mode 0777)"},
        {"group-writable", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0775)); },
         "may be written by its group (mode 0775)"},
        {"a file", [](const fs::path& p) { std::ofstream(p) << ""; }, "is not a folder"},
        {"missing", [](const fs::path&) {}, "cannot be examined: No such file or directory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name, since folders from earlier cases stay.
        const fs::path folder = dir.path() / ("quon" + std::to_string(n++));
        c.make(folder);
        const std::string fault = platform::rootOnlyFolderFault(folder);
        // Checks the first character because says is a C string.
        if (*c.says == '\0') {
            EXPECT_EQ(fault, "");
        } else {
            // Every fault starts with the folder quoted by full path and then holds the case's own
            // words, for example "the folder \"/…/quon4\" may be written by its group (mode
            // 0775)".
            EXPECT_EQ(fault.rfind("the folder \"" + folder.string() + "\" ", 0), 0u) << fault;
            EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
        }
    }
}
