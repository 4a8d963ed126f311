// The log file under the programs' logs: what it counts for each way of
// opening, writes that go on without a file, and a failed open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/FileIo.h"
#include "platform/LocalTime.h"
#include "platform/LogFile.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using platform::LogFile;

namespace {

// A file that is absent or unreadable maps to "<missing>", so it never equals an expected content,
// the empty string included.
std::string contentOf(const fs::path& p) { return platform::readFile(p).value_or("<missing>"); }

}  // namespace

// The way of opening decides whether the five existing bytes are kept and counted: Append keeps
// and counts them (5, then 7), AppendFresh keeps them but counts from 0, and Truncate drops them.
TEST(LogFile, EachOpenCountsWhatItShould) {
    TempDir dir;
    const fs::path file = dir.path() / "x.log";
    ASSERT_TRUE(platform::writeFileAtomic(file, "12345", 0644));
    const struct {
        LogFile::Open how;
        int64_t sizeAfterOpen;
        std::string contentAfterWrite;
    } cases[] = {
        {LogFile::Open::Append, 5, "12345ab"},
        {LogFile::Open::AppendFresh, 0, "12345ab"},
        {LogFile::Open::Truncate, 0, "ab"},
    };
    for (const auto& c : cases) {
        // The file is rewritten each round because the previous case left "12345ab" or "ab"
        // behind.
        ASSERT_TRUE(platform::writeFileAtomic(file, "12345", 0644));
        LogFile log;
        ASSERT_TRUE(log.open(file, 0644, c.how));
        EXPECT_EQ(log.size(), c.sizeAfterOpen);
        EXPECT_TRUE(log.write("ab"));
        EXPECT_EQ(log.size(), c.sizeAfterOpen + 2);
        EXPECT_EQ(contentOf(file), c.contentAfterWrite);
        // full(limit) holds once the count reaches the limit: with Append the count is 7, so
        // full(7) is true and full(8) false.
        EXPECT_TRUE(log.full(c.sizeAfterOpen + 2));
        EXPECT_FALSE(log.full(c.sizeAfterOpen + 3));
    }
}

TEST(LogFile, FailedOpenLeavesNoneAndWritesGoOn) {
    TempDir dir;
    LogFile log;
    ASSERT_TRUE(log.open(dir.path() / "a.log", 0600));
    // The failed open does not keep a.log: the log ends up closed with fd -1, and errno still
    // gives the cause.
    EXPECT_FALSE(log.open(dir.path() / "no" / "b.log", 0600));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(log.fd(), -1);
    EXPECT_TRUE(log.write("lost"));  // counted, written nowhere
    EXPECT_EQ(log.size(), 4);
    // a.log stays empty, so the failed open let go of the first file rather than writing on into
    // it.
    EXPECT_EQ(contentOf(dir.path() / "a.log"), "");

    // Opened aside and swapped in: the owner's file changes only on success.
    LogFile aside;
    ASSERT_TRUE(aside.open(dir.path() / "c.log", 0600, LogFile::Open::Truncate));
    // swap exchanges the file and the count together: log takes c.log's 0, and aside takes the 4
    // counted while it was closed.
    log.swap(aside);
    EXPECT_TRUE(log.isOpen());
    EXPECT_FALSE(aside.isOpen());
    EXPECT_EQ(log.size(), 0);
    EXPECT_EQ(aside.size(), 4);
    EXPECT_TRUE(log.write("kept"));
    EXPECT_EQ(contentOf(dir.path() / "c.log"), "kept");
}

// The folder's entries by their own kind; removal that never leaves the
// folder, empties a file before it goes (a reader holding it keeps no blocks)
// unless another name still holds it; a rename that never replaces.
TEST(LogFolder, ListsRemovesAndRenamesWithinTheFolder) {
    TempDir dir, outside;
    const fs::path logs = dir.path() / "logs";
    std::ofstream(outside.path() / "target") << "outside";
    platform::LogFolder folder;
    ASSERT_TRUE(folder.open(logs));
    std::ofstream(logs / "held.log") << std::string(100000, 'h');
    std::ofstream(logs / "linked.log") << "two names";
    fs::create_hard_link(logs / "linked.log", outside.path() / "second name");
    fs::create_directories(logs / "bundle" / "inner");
    std::ofstream(logs / "bundle" / "inner" / "a.log") << "12345";
    fs::create_symlink(outside.path(), logs / "bundle" / "inner" / "away");
    fs::create_symlink(outside.path() / "target", logs / "link");

    std::vector<platform::LogFolder::Entry> entries;
    ASSERT_TRUE(folder.list(entries));
    std::map<std::string, std::pair<platform::LogFolder::Entry::Kind, int64_t>> seen;
    for (const auto& e : entries) seen[e.name] = {e.kind, e.bytes};
    using Kind = platform::LogFolder::Entry::Kind;
    // bundle counts the 5 bytes of inner/a.log but nothing behind the away link, and link is a
    // Link of 0 bytes, not its 7-byte target.
    EXPECT_EQ(seen, (std::map<std::string, std::pair<Kind, int64_t>>{{"held.log", {Kind::File, 100000}},
                                                                      {"linked.log", {Kind::File, 9}},
                                                                      {"bundle", {Kind::Folder, 5}},
                                                                      {"link", {Kind::Link, 0}}}));

    // The file is held open so that after removal fstat shows both no names left and a size of 0,
    // which means it was emptied before it was unlinked.
    const int reader = ::open((logs / "held.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // An absent name counts as removed, and bundle goes with everything inside it.
    for (const char* name : {"held.log", "linked.log", "bundle", "link", "missing"}) EXPECT_TRUE(folder.remove(name)) << name;
    struct stat st {};
    ASSERT_EQ(::fstat(reader, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 0);
    ::close(reader);
    // linked.log had a second name, so it kept its content, and link went without touching its
    // target.
    EXPECT_EQ(contentOf(outside.path() / "second name"), "two names");
    EXPECT_EQ(contentOf(outside.path() / "target"), "outside");
    EXPECT_TRUE(fs::is_empty(logs));

    std::ofstream(logs / "a") << "a";
    std::ofstream(logs / "b") << "b";
    // The rename refuses an existing name with EEXIST instead of replacing it.
    EXPECT_FALSE(folder.rename("a", "b"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(contentOf(logs / "b"), "b");
    EXPECT_TRUE(folder.rename("a", "c"));
    EXPECT_EQ(contentOf(logs / "c"), "a");

    // Files are made in the folder opened, whatever later takes its name.
    fs::rename(logs, dir.path() / "moved");
    // The old path now leads outside through a link, while the folder handle still refers to the
    // moved folder.
    fs::create_directory_symlink(outside.path(), logs);
    LogFile file;
    ASSERT_TRUE(file.open(folder, "new.log", 0600));
    EXPECT_TRUE(fs::exists(dir.path() / "moved" / "new.log"));
    EXPECT_FALSE(fs::exists(outside.path() / "new.log"));
    // A link in place of the folder is refused; in place of a file too.
    platform::LogFolder viaLink;
    EXPECT_FALSE(viaLink.open(logs));
    EXPECT_EQ(errno, ELOOP);
    fs::create_symlink(outside.path() / "target", dir.path() / "moved" / "planted.log");
    // A link planted under a file's name is refused in the same way, and its target keeps its
    // content.
    EXPECT_FALSE(file.open(folder, "planted.log", 0600));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(contentOf(outside.path() / "target"), "outside");
}

TEST(LocalTime, FormatsTheLocalTime) {
    const std::time_t when = 1700000000;
    const std::tm tm = platform::localTime(when);
    char expected[32];
    // The expected text comes from strftime over localTime, so the check holds in any time zone.
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(platform::localTimeText(when, "%Y-%m-%d %H:%M:%S"), expected);
    EXPECT_EQ(platform::localTimeText(std::chrono::system_clock::from_time_t(when), "%Y-%m-%d %H:%M:%S"), expected);
    char small[4];
    // Four bytes cannot hold a ten-character date and its NUL, so 0 is returned.
    EXPECT_EQ(platform::formatLocalTime(small, sizeof small, when, "%Y-%m-%d"), 0u);  // does not fit
}
