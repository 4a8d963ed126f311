// readFile, and writeFileAtomic and replaceFile: the caller's mode whatever the umask, whole replacement, no
// temporary file left behind, and a failure that leaves the old file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/FileIo.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Both writers: the durable one and the one that does not wait for the disk.
using Writer = bool (*)(const fs::path&, std::string_view, mode_t);
const struct {
    const char* name;
    Writer write;
} kWriters[] = {{"writeFileAtomic", [](const fs::path& f, std::string_view d, mode_t m) {
                     return platform::writeFileAtomic(f, d, m);
                 }},
                {"replaceFile", &platform::replaceFile}};

TEST(WriteFileAtomic, ModeContentAndNoLeftovers) {
    for (const auto& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        TempDir dir;
        const fs::path file = dir.path() / "service.port";
        mode_t old = ::umask(077);
        struct Case {
            std::string data;
            mode_t mode;
        } cases[] = {{"40123", 0644}, {"a longer second text\n", 0600}, {"", 0640}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.data);
            ASSERT_TRUE(writer.write(file, c.data, c.mode));
            EXPECT_EQ(readWholeFile(file), c.data);
            EXPECT_EQ(modeOf(file), c.mode);
            EXPECT_EQ(entries(dir.path()), 1u);
        }
        ::umask(old);
    }
}

TEST(WriteFileAtomic, FailureLeavesTheOldFile) {
    for (const auto& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        TempDir dir;
        // The target is a folder: the rename fails after the temporary file was written.
        const fs::path folder = dir.path() / "taken";
        fs::create_directories(folder / "inside");
        EXPECT_FALSE(writer.write(folder, "x", 0644));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(entries(dir.path()), 1u);
        // A missing folder: nothing is made.
        EXPECT_FALSE(writer.write(dir.path() / "missing" / "f", "x", 0644));
        EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    }
}

}  // namespace

// Every byte (NULs and more than one read's worth included); nothing for what
// cannot be read.
TEST(ReadFile, WholeContentOrNothing) {
    TempDir dir;
    std::string big(200000, 'x');
    big[0] = '\0';
    big[150000] = '\n';
    ASSERT_TRUE(platform::writeFileAtomic(dir.path() / "big", big, 0644));
    EXPECT_EQ(platform::readFile(dir.path() / "big"), big);
    ASSERT_TRUE(platform::writeFileAtomic(dir.path() / "empty", "", 0644));
    EXPECT_EQ(platform::readFile(dir.path() / "empty"), std::string());
    EXPECT_EQ(platform::readFile(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(platform::readFile(dir.path()), std::nullopt);  // a folder
    if (::geteuid() != 0) {
        ASSERT_TRUE(platform::writeFileAtomic(dir.path() / "closed", "secret", 0000));
        EXPECT_EQ(platform::readFile(dir.path() / "closed"), std::nullopt);
    }
}
