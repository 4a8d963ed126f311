// The local supervisor starts a program only while its manager can see it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/ServiceSupervisor.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

TEST(ServiceSupervisor, StartsNoProgramWhoseStatusCannotBeWritten) {
    TempDir dir;
    const fs::path marker = dir.path() / "started";
    platform::ServiceConfig config;
    config.name = "QuonTestService";
    config.program = "/bin/sh";
    config.arguments = {"-c", "touch '" + marker.string() + "'"};
    config.restartDelay = std::chrono::milliseconds(0);
    ASSERT_TRUE(platform::writeServiceConfig(dir.path(), config));
    // A folder in the status file's place: the status write fails.
    const fs::path status = platform::serviceFile(dir.path(), config.name, ".status");
    fs::create_directories(status / "held");

    platform::ServiceSupervisor supervisor(dir.path(), config.name);
    EXPECT_EQ(supervisor.run(), 1);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::is_directory(status / "held"));
}
