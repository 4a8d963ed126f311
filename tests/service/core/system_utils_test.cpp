/*
 * Checks that the module path names this test binary, that the exe directory is its parent and
 * that the file version is QUON_VERSION with .0 appended.
 */
#include <regex>

#include <gtest/gtest.h>

#include "service/core/util/SystemUtils.h"

TEST(SystemUtils, PathsAndVersions) {
    EXPECT_EQ(getModulePath().filename(), "service_core_basics_tests");
    EXPECT_EQ(getExeDirectory(), getModulePath().parent_path());
    EXPECT_TRUE(std::regex_match(getWindowsVersionText(), std::regex("Linux Version: .+")));
    EXPECT_EQ(getFileVersionText(), std::string(QUON_VERSION) + ".0");
}
