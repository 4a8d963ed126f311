#pragma once
// A group made for one test (root only) with platform::createGroup and removed
// at its end; the test names it as its product group where it needs one.
//
//   if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group";
//   TestGroup group;  ASSERT_TRUE(group.ok()) << group.error;
#include <unistd.h>

#include <string>

#include "platform/ProductGroup.h"

struct TestGroup {
    std::string name;
    gid_t gid = 0;
    std::string error;

    TestGroup() : name("quontest" + std::to_string(getpid())) {
        platform::deleteGroup(name);  // left over by an earlier run that was killed
        if (platform::createGroup(name, &error)) gid = platform::groupId(name).value_or(0);
    }
    ~TestGroup() { platform::deleteGroup(name); }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;
    bool ok() const { return gid != 0; }
};

// A group name that does not exist, for the product group of tests without one.
inline constexpr const char* kNoSuchGroup = "quon-no-such-group";
