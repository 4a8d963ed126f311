/*
 * Tests qualifyHostName, which completes a short host name from a hosts file given as a path, and
 * computerFqdn, which is read with that same file.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/HostName.h"
#include "test_support/TempDir.h"

TEST(HostName, QualifiesFromTheHostsFileOnly) {
    TempDir dir;
    auto hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n"
                            "# 10.0.0.9 box.commented.example box\n"
                            "127.0.1.1\tbox.lan.example box  # trailing comment\n"
                            "10.0.0.2 boxer.other.example boxer\n";
    // The short name must match a whole alias on a live line. The commented line is skipped, box
    // is found despite the tab and trailing comment, and bo, a prefix of both, stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"box", "box.lan.example"},
        {"boxer", "boxer.other.example"},
        {"already.qualified", "already.qualified"},
        {"lonely", "lonely"},
        {"bo", "bo"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(platform::qualifyHostName(name, hosts), expected) << name;
    // A missing hosts file is no error; the name comes back unchanged.
    EXPECT_EQ(platform::qualifyHostName("box", dir.path() / "missing"), "box");
    auto own = platform::computerFqdn(hosts);
    ASSERT_TRUE(own);
    // The machine's own name varies from host to host, so only that some name is found is checked.
    EXPECT_FALSE(own->empty());
}
