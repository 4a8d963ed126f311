// run.sh's set-up installs only the demo's packages (scripts/setup.sh demo):
// they, what they depend on and a fresh Debian 12's own packages hold every
// system header the product's programs are compiled with, every library the
// demo's programs load and every command run.sh and its stand-ins call
// (tests/demo/demo_packages.py).
#include <string>

#include <gtest/gtest.h>

#include "platform/Process.h"

using namespace std::chrono_literals;

TEST(DemoPackages, TheDemosSetUpHoldsWhatItsBuildAndItsProgramsUse) {
    auto r = platform::runProcess({"/usr/bin/python3", std::string(QUON_SOURCE_DIR) + "/tests/demo/demo_packages.py",
                                   QUON_SOURCE_DIR, QUON_BINARY_DIR},
                                  240s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("checked "), std::string::npos) << r.out << r.err;
}
