/*
 * Tests for MachineProtector, which turns a byte string plus an entropy string into a blob that
 * only the same key file and entropy turn back. Every protector here works on a key file inside a
 * TempDir. The test-root test also protects through the default key file, but only while
 * QUON_TEST_ROOT points that file into a TempDir. The tests expect protect to create a 32-byte key
 * on first use and unprotect only to read one. Around that they check round trips, damaged or
 * foreign blobs, key files of the wrong size or kind, processes racing to make the key, and a key
 * readable by the product group.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProductGroup.h"
#include "platform/Protect.h"
#include "test_support/ChildProcess.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"

namespace fs = std::filesystem;
using platform::MachineProtector;

namespace {

// Builds the 256 values 0 to 255 once each, so one case holds every possible byte, including NUL
// and bytes above 0x7F.
std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// Returns only the permission bits, with the file type masked off, and 0 when stat fails, so a
// missing file never matches an expected mode.
mode_t modeOf(const fs::path& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(MachineProtector, RoundTripsAnyBytesAndCreatesTheKeyForItsOwnerAloneWithoutTheGroup) {
    TempDir dir;
    auto keyFile = dir.path() / "etc" / "ardenta" / "machine.key";
    MachineProtector p(keyFile, kNoSuchGroup);
    // With umask 0, any mode taken from the umask would come out as 0666 or 0777, so finding 0600
    // and 0755 below shows the protector sets those modes itself.
    mode_t old = umask(0);  // the umask decides nothing
    auto first = p.protect("warm-up", "entropy");
    umask(old);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::file_size(keyFile), 32u);
    EXPECT_EQ(modeOf(keyFile), 0600u);
    // Both folders made on the way to the key, etc/ardenta, are expected to be 0755, so others can
    // reach the key while its own mode decides who reads it.
    EXPECT_EQ(modeOf(keyFile.parent_path()), 0755u);
    EXPECT_EQ(modeOf(keyFile.parent_path().parent_path()), 0755u);

    const std::string cases[] = {"", "a", allBytes(), std::string("nul\0inside", 10),
                                 "Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC", std::string(100000, 'x')};
    for (const auto& plain : cases) {
        for (std::string entropy : {std::string(), std::string("\0\x01\xFF", 3), std::string(32, '\x7F')}) {
            auto blob = p.protect(plain, entropy);
            ASSERT_TRUE(blob) << plain.size();
            // The overhead is a fixed 31 bytes whatever the length: the 100000-byte case must give
            // a 100031-byte blob.
            EXPECT_EQ(blob->size(), plain.size() + 31);
            // Values of four bytes or fewer are skipped because so short a run could turn up in
            // the blob's bytes by chance.
            if (plain.size() > 4) {
                EXPECT_EQ(std::string(blob->begin(), blob->end()).find(plain), std::string::npos);
            }
            auto back = p.unprotect(*blob, entropy);
            ASSERT_TRUE(back) << plain.size();
            EXPECT_EQ(*back, plain);
        }
    }
    // A fresh nonce each time: the same value never gives the same blob.
    EXPECT_NE(p.protect("same", "e"), p.protect("same", "e"));
}

TEST(MachineProtector, OtherKeyOtherEntropyOrDamageReadAsNothing) {
    TempDir dir;
    MachineProtector mine(dir.path() / "a" / "machine.key");
    MachineProtector other(dir.path() / "b" / "machine.key");
    auto blob = mine.protect("client-id-0123456789", "storage key");
    ASSERT_TRUE(blob);
    // The second protector's key only exists after its first protect, so this call is needed
    // before its unprotect can say anything about a foreign blob.
    ASSERT_TRUE(other.protect("x", "y"));  // gives the other machine its own key

    EXPECT_FALSE(other.unprotect(*blob, "storage key"));
    EXPECT_FALSE(mine.unprotect(*blob, "storage kez"));
    EXPECT_FALSE(mine.unprotect(*blob, ""));
    EXPECT_FALSE(mine.unprotect(std::vector<uint8_t>{}, "storage key"));
    // Each byte is flipped in a copy and each shorter prefix is tried, from the empty one up to
    // one byte short, so every position and every cut must fail to open.
    for (size_t i = 0; i < blob->size(); ++i) {
        auto bad = *blob;
        bad[i] ^= 0x01;
        EXPECT_FALSE(mine.unprotect(bad, "storage key")) << "flipped byte " << i;
        EXPECT_FALSE(mine.unprotect(std::span(blob->data(), i), "storage key")) << "cut at " << i;
    }
    auto longer = *blob;
    longer.push_back(0);
    EXPECT_FALSE(mine.unprotect(longer, "storage key"));
    // Only after all the damaged copies does the untouched blob open, showing the failures came
    // from the damage and not from the protector.
    EXPECT_EQ(mine.unprotect(*blob, "storage key"), "client-id-0123456789");
}

TEST(MachineProtector, UnprotectNeverMakesAKeyAndAWrongLengthKeyIsKeptAside) {
    TempDir dir;
    // Unprotect does not create a key: there is nothing it could open.
    auto missing = dir.path() / "missing" / "machine.key";
    // Forty bytes of 1 stand in for a blob; with no key file, unprotect must fail without creating
    // the file or its folder.
    EXPECT_FALSE(MachineProtector(missing).unprotect(std::vector<uint8_t>(40, 1), "e"));
    EXPECT_FALSE(fs::exists(missing));

    // A key file of the wrong length opens nothing; protecting keeps it aside
    // (never deleted) and makes a new key.
    for (size_t size : {0u, 31u, 33u}) {
        SCOPED_TRACE(size);
        auto folder = dir.path() / ("bad" + std::to_string(size));
        fs::create_directories(folder);
        auto keyFile = folder / "machine.key";
        std::ofstream(keyFile, std::ios::binary) << std::string(size, 'k');
        MachineProtector p(keyFile);
        EXPECT_FALSE(p.unprotect(std::vector<uint8_t>(40, 1), "e"));
        // A failed unprotect leaves a bad key file exactly as it was.
        EXPECT_EQ(readWholeFile(keyFile), std::string(size, 'k'));
        auto blob = p.protect("v", "e");
        ASSERT_TRUE(blob);
        EXPECT_EQ(p.unprotect(*blob, "e"), "v");
        EXPECT_EQ(fs::file_size(keyFile), 32u);
        std::vector<fs::path> aside;
        // Files kept aside are found by the prefix machine.key.bad-, and exactly one such file
        // must hold the old bytes unchanged.
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind("machine.key.bad-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readWholeFile(aside[0]), std::string(size, 'k'));
    }
    // A key that cannot be read is no reason to replace it.
    fs::create_directories(dir.path() / "folder-key" / "machine.key");
    // A folder in the key's place cannot be read as a key, and protect must fail and leave that
    // folder where it is.
    EXPECT_FALSE(MachineProtector(dir.path() / "folder-key" / "machine.key").protect("v", "e"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder-key" / "machine.key"));
    // A key folder that cannot be made.
    std::ofstream(dir.path() / "file") << "x";
    // The key's folder would lie under a regular file, so it cannot be created and protect fails.
    EXPECT_FALSE(MachineProtector(dir.path() / "file" / "machine.key").protect("v", "e"));
}

// Eight processes make the key at the same moment; if each wrote its own key, blobs sealed under
// an overwritten key would no longer open below.
TEST(MachineProtector, ProcessesRacingOnFirstUseShareOneKey) {
    TempDir dir;
    auto keyFile = dir.path() / "ardenta" / "machine.key";
    constexpr int kChildren = 8;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child closes its copy of the write end; the read below only sees end of file
            // once every write end is closed, the parent's included.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // released together when the parent closes the pipe
            auto blob = MachineProtector(keyFile).protect("child " + std::to_string(i), "e");
            // A failed protect shows up as exit status 1, which the parent checks for each child.
            if (!blob) _exit(1);
            std::ofstream(dir.path() / ("blob" + std::to_string(i)), std::ios::binary)
                .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One protector opened after the race must open every child's blob, which holds only if all
    // eight used the same key.
    MachineProtector p(keyFile);
    for (int i = 0; i < kChildren; ++i) {
        auto bytes = readWholeFile(dir.path() / ("blob" + std::to_string(i)));
        EXPECT_EQ(p.unprotect(std::vector<uint8_t>(bytes.begin(), bytes.end()), "e"), "child " + std::to_string(i));
    }
    // No temporary key files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(keyFile.parent_path()), fs::directory_iterator()), 1);
}

TEST(MachineProtector, AMemberOfTheProductGroupUnprotectsAnotherUserCannot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and run a child as another user";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    TempDir dir;
    // The TempDir is widened to 0755 so a child running as another user can reach the key file
    // beneath it.
    fs::permissions(dir.path(), fs::perms(0755));
    auto keyFile = dir.path() / "ardenta" / "machine.key";
    auto blob = MachineProtector(keyFile, group.name).protect("session-token", "entropy");
    ASSERT_TRUE(blob);
    struct stat st{};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group.gid);
    auto unprotectAsNobody = [&] {
        // Returns 2 if the child is still root, so a child that failed to change user cannot pass
        // by reading the key as root.
        if (geteuid() == 0) return 2;
        auto back = MachineProtector(keyFile).unprotect(*blob, "entropy");
        return back == "session-token" ? 0 : 1;
    };
    int outside = runInChild(unprotectAsNobody, true);
    if (outside == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
    EXPECT_EQ(outside, 1);
    // Outside the group the child gets 1, a failed unprotect; with the group's id passed as well
    // it gets 0, the session token back.
    EXPECT_EQ(runInChild(unprotectAsNobody, true, {group.gid}), 0);
}

// Under a test root the default key file is the root's: programs a test
// installs and starts there keep off the machine's key.
TEST(MachineProtector, TheDefaultKeyFileLiesBelowTheTestRoot) {
    TempDir root;
    // The variable is set only while the default path is read and the protect runs, and it is
    // removed before the default is read again.
    setenv("QUON_TEST_ROOT", root.path().c_str(), 1);
    const auto file = platform::defaultMachineKeyFile();
    const auto blob = platform::MachineProtector(file, kNoSuchGroup).protect("v", "e");
    unsetenv("QUON_TEST_ROOT");
    const auto outside = platform::defaultMachineKeyFile();
    EXPECT_EQ(file, root.path() / "etc/ardenta/machine.key");
    ASSERT_TRUE(blob);
    EXPECT_TRUE(fs::exists(root.path() / "etc/ardenta/machine.key"));
    // With the variable unset, the default must equal the plain constant, so the override leaves
    // nothing behind.
    EXPECT_EQ(outside, fs::path(platform::kDefaultMachineKeyFile));
}
