// File utilities: MD5 of a file, removal in the download folder, the log
// bundle and URL decoding.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "common/Crypto.h"
#include "platform/ProductGroup.h"
#include "service/core/http/FileUtils.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"

namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first, so a test can place a file at a nested path such as
// logs/… or files/temp/… in one call; binary mode keeps every byte as given, which the MD5 cases
// rely on.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh TempDir and passes its path as the base folder, so no test sees another's
// files.
class FileUtilsTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(FileUtilsTest, Md5OfAFile) {
    // Across the 64 KiB block size, so several blocks and a short last one.
    std::string big(2 * 65536 + 7, '\0');
    // The pattern makes the bytes differ within and across 64 KiB blocks. For example, at i = 512
    // the value is 512*31 + 1 = 15873, and its low 8 bits are 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
    write(dir_.path() / "empty", "");
    write(dir_.path() / "abc", "abc");
    write(dir_.path() / "block", std::string(65536, 'b'));
    write(dir_.path() / "big", big);
    fs::create_directories(dir_.path() / "folder");
    struct Case {
        std::string name, expected;
    };
    // The digests for "empty" and "abc" are fixed. The larger cases are hashed in memory with
    // crypto::md5, so reading the file in blocks must give the same result. A missing path and a
    // folder both give an empty string.
    const Case cases[] = {
        {"empty", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"block", crypto::hex(*crypto::md5(std::string(65536, 'b')))},
        {"big", crypto::hex(*crypto::md5(big))},
        {"missing", ""},
        {"folder", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calculateFileMD5(dir_.path() / c.name), c.expected);
    }
}

TEST_F(FileUtilsTest, RemoveUpgradeFileRemovesOnlyRegularFiles) {
    // The download folder is "files" relative to the base, so the files set up below live under
    // dir/files.
    EXPECT_EQ(makeFilesPath(), "files");
    fs::path files = dir_.path() / "files";
    write(files / "temp" / "Quon setup.exe", "x");
    write(files / "temp" / "other", "y");
    fs::create_directories(files / "temp" / "sub");
    struct Case {
        std::string relative;
        bool result;
    };
    // Every case is expected to return true: an empty path, a missing file, a directory and a
    // second removal alike. A doubled slash still names the same file, and a leading slash still
    // resolves under files.
    const Case cases[] = {
        {"", true},
        {"temp//Quon setup.exe", true},
        {"temp//Quon setup.exe", true},  // already gone
        {"temp/missing", true},
        {"temp/sub", true},
        {"/temp/other", true},  // stays below the download folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(removeUpgradeFile(dir_.path(), c.relative), c.result);
    }
    // Only regular files are gone afterwards; the "temp/sub" directory was reported as done but is
    // still there.
    EXPECT_FALSE(fs::exists(files / "temp" / "Quon setup.exe"));
    EXPECT_FALSE(fs::exists(files / "temp" / "other"));
    EXPECT_TRUE(fs::is_directory(files / "temp" / "sub"));
}

// The time is built from local calendar fields through mktime. With tm_isdst = -1, mktime decides
// daylight time itself, so the bundle name shows these same digits in any time zone.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(FileUtilsTest, LogBundleCopiesTheNewestLogs) {
    auto when = localTime(2025, 3, 7, 14, 25, 1);
    // Without a logs folder, no bundle is made and the base folder stays empty.
    EXPECT_EQ(createLogBundle(dir_.path(), when), "");  // no logs folder
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    fs::path logs = dir_.path() / "logs";
    // The expected picks are the client_ and PeerAgent_ logs whose names sort last, plus
    // tools.log. The archived tools_ log, the capitalised Client_ name, the folder and the link
    // are all left out.
    write(logs / "client_20250306_101010.log", "old client");
    write(logs / "client_20250307_090000.log", "new client");
    write(logs / "PeerAgent_20250301.log", "old agent");
    write(logs / "PeerAgent_20250302.log", "new agent");
    write(logs / "tools.log", "service");
    write(logs / "tools_20250301.log", "archived");
    write(logs / "Client_99999999.log", "wrong case");
    fs::create_directories(logs / "client_99999999_folder");
    // A link that sorts last must not carry a file from outside logs into the bundle.
    write(dir_.path() / "secret", "outside");
    fs::create_symlink(dir_.path() / "secret", logs / "client_99999999_link.log");

    std::string bundle = createLogBundle(dir_.path(), when);
    // The name is relative to the base: logs/Quon_Desktop_log_ followed by the local date and time
    // of `when`.
    ASSERT_EQ(bundle, "logs/Quon_Desktop_log_20250307_142501");
    fs::path folder = dir_.path() / bundle;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"client_20250307_090000.log", "PeerAgent_20250302.log", "tools.log"}));
    EXPECT_EQ(readWholeFile(folder / "client_20250307_090000.log"), "new client");
    EXPECT_EQ(readWholeFile(folder / "tools.log"), "service");

    // A second bundle in the same second reuses the folder and replaces the copies.
    write(logs / "tools.log", "service, later");
    EXPECT_EQ(createLogBundle(dir_.path(), when), bundle);
    EXPECT_EQ(readWholeFile(folder / "tools.log"), "service, later");
}

// The copies are as readable as the logs: by their owner and the logs' group.
TEST_F(FileUtilsTest, LogBundleCopiesKeepTheGroupOfTheLogs) {
    // Creating a group and changing a file's group need root, so the test is skipped without it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    fs::path logs = dir_.path() / "logs";
    write(logs / "tools.log", "service");
    // The log is given the test group. The copy must keep that group id and mode 0640; the 07777
    // mask drops the file type bits before the mode is compared.
    ASSERT_TRUE(platform::restrictSecretFile(logs / "tools.log", group.name));
    std::string bundle = createLogBundle(dir_.path(), localTime(2025, 3, 7, 14, 25, 1));
    ASSERT_FALSE(bundle.empty());
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / bundle / "tools.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileUtilsTest, LogBundleWithFewLogsAndUnsafeFolders) {
    fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    auto first = localTime(2025, 1, 2, 3, 4, 5);
    // An empty logs folder still gives a bundle, and that bundle is empty.
    std::string empty = createLogBundle(dir_.path(), first);
    ASSERT_EQ(empty, "logs/Quon_Desktop_log_20250102_030405");
    EXPECT_TRUE(fs::is_empty(dir_.path() / empty));

    write(logs / "tools.log", "service");
    std::string toolsOnly = createLogBundle(dir_.path(), first + std::chrono::seconds(1));
    ASSERT_EQ(toolsOnly, "logs/Quon_Desktop_log_20250102_030406");
    EXPECT_EQ(readWholeFile(dir_.path() / toolsOnly / "tools.log"), "service");

    // A bundle name taken by a link to a folder outside logs is refused.
    fs::create_directories(dir_.path() / "elsewhere");
    // A link to a folder outside logs already holds the name for 03:04:07. The call must return an
    // empty string and write nothing through the link.
    fs::create_directory_symlink(dir_.path() / "elsewhere", logs / "Quon_Desktop_log_20250102_030407");
    EXPECT_EQ(createLogBundle(dir_.path(), first + std::chrono::seconds(2)), "");
    EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(FileUtilsTest, OneLogBundleAtATime) {
    fs::path logs = dir_.path() / "logs";
    // A 100000-byte log checks that the copy is whole and not cut short.
    write(logs / "tools.log", std::string(100000, 's'));
    write(logs / "PeerAgent_20250302.log", "agent");
    auto first = localTime(2025, 1, 2, 3, 4, 5);
    std::string earlier = createLogBundle(dir_.path(), first);
    ASSERT_FALSE(earlier.empty());
    // Not bundles, or not bundles of ours to remove: they stay.
    fs::create_directories(dir_.path() / "elsewhere");
    write(dir_.path() / "elsewhere" / "keep", "x");
    fs::create_directory_symlink(dir_.path() / "elsewhere", logs / "Quon_Desktop_log_link");
    write(logs / "Quon_Desktop_log_file", "a file of that name");
    fs::create_directories(logs / "other_folder");

    std::string later;
    // Bundles are made at seconds 6 through 10. Only the last one, 03:04:05 + 5 s = 03:04:10,
    // remains; earlier bundles are removed.
    for (int i = 1; i <= 5; ++i) later = createLogBundle(dir_.path(), first + std::chrono::seconds(i));
    ASSERT_EQ(later, "logs/Quon_Desktop_log_20250102_030410");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) names.insert(e.path().filename().string());
    // The names left show that the link, the plain file and the unrelated folder sharing the
    // prefix were not removed.
    EXPECT_EQ(names, (std::set<std::string>{"tools.log", "PeerAgent_20250302.log", "Quon_Desktop_log_20250102_030410",
                                            "Quon_Desktop_log_link", "Quon_Desktop_log_file", "other_folder"}));
    EXPECT_EQ(readWholeFile(dir_.path() / later / "tools.log").size(), 100000u);
    // The file behind the link is intact, so removing old bundles did not follow links.
    EXPECT_EQ(readWholeFile(dir_.path() / "elsewhere" / "keep"), "x");
}

// A plus becomes a space, but "%2B" becomes a literal plus. A percent sign decodes the next two
// characters; "a%%41" decodes "%4" (0*16+4) to \x04 and leaves "1". Fewer than two characters
// after it leave the text unchanged.
TEST(UrlDecode, DecodesPlusAndPercentGroups) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"a+b%20c", "a b c"},
        {"%2F%2f", "//"},
        {"%e4%b8%ad", "\xE4\xB8\xAD"},
        {"%E4%B8%AD.exe", "\xE4\xB8\xAD.exe"},
        {"%00x", std::string("\0x", 2)},
        {"%GG", "\x10"},     // G counts 16: 16*16+16 kept to 8 bits
        {"%zz", "S"},        // z counts 35: 595 & 0xFF = 83
        {"%-1", "\x01"},     // other characters count 0
        {"100%", "100%"},    // too short: kept
        {"%4", "%4"},
        {"a%%41", "a\x04" "1"},
        {"https://cdn.example/Quon%20setup.exe?sig=a%2Bb", "https://cdn.example/Quon setup.exe?sig=a+b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(urlDecode(c.in), c.out);
    }
}

}  // namespace
