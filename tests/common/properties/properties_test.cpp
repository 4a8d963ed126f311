/*
 * Tests the key=value reader: parseProperties on text, readPropertiesFile and its error messages,
 * and ProgramSettings reading from the file it is given.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "test_support/TempDir.h"

TEST(Properties, SplitsAtFirstEqualsAndTrimsNothing) {
    // Each line splits at its first '=' with no trimming, and one trailing \r is dropped. A line
    // without '=' is ignored, and a repeated key keeps its last value.
    auto m = parseProperties("a=1\nb = two=2\nno equals\n=empty key\nc=\r\na=last\n");
    EXPECT_EQ(m["a"], "last");
    EXPECT_EQ(m["b "], " two=2");
    EXPECT_EQ(m[""], "empty key");
    EXPECT_EQ(m["c"], "");
    EXPECT_EQ(m.count("no equals"), 0u);
}

TEST(ProgramSettings, ReadsTheFileItIsPointedAt) {
    TempDir dir;
    auto file = dir.path() / "QuonService.properties";
    std::ofstream(file) << "cloud.key=abc\r\nempty=\n";
    ProgramSettings s(file);
    EXPECT_EQ(s.get("cloud.key"), "abc");
    EXPECT_EQ(s.get("empty"), "");
    EXPECT_EQ(s.get("missing"), std::nullopt);
    // After useFile points at a missing file, lookups give nullopt rather than throwing.
    s.useFile(dir.path() / "absent.properties");
    EXPECT_EQ(s.get("cloud.key"), std::nullopt);
    EXPECT_EQ(ProgramSettings::inFolder(dir.path()).get("cloud.key"), "abc");  // the program folder's file
}

TEST(Properties, ReadFileErrors) {
    TempDir dir;
    auto expectError = [](const std::filesystem::path& p, const char* text) {
        try {
            readPropertiesFile(p);
            ADD_FAILURE() << p;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectError(dir.path() / "missing.properties", "Config file not found");
    // A directory exists but is refused with a message of its own.
    expectError(dir.path(), "Path is not a regular file");
    std::ofstream(dir.path() / "ok.properties") << "ENVIRONMENT=STAGING\r\n";
    EXPECT_EQ(readPropertiesFile(dir.path() / "ok.properties")["ENVIRONMENT"], "STAGING");
}
