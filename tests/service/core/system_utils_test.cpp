#include <regex>

#include <gtest/gtest.h>

#include "service/core/util/SystemUtils.h"

TEST(SystemUtils, PathsAndVersions) {
    EXPECT_EQ(getModulePath().filename(), "service_core_basics_tests");
    EXPECT_EQ(getExeDirectory(), getModulePath().parent_path());
    EXPECT_TRUE(std::regex_match(getWindowsVersionText(), std::regex("Linux Version: .+")));
    EXPECT_EQ(getFileVersionText(), std::string(QUON_VERSION) + ".0");
}

TEST(SystemUtils, Utf8ToUtf16) {
    EXPECT_EQ(utf8ToUtf16(""), u"");
    EXPECT_EQ(utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(utf8ToUtf16("Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80"), u"Gr\u00FC\u00DF\u20AC\U0001F600");
    EXPECT_EQ(utf8ToUtf16("bad\xFF"), u"");
    EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"");  // overlong
}
