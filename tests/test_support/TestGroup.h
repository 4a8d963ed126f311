#pragma once
// A group made for one test (root only) with platform::createGroup and removed
// at its end; the product group is pointed at it meanwhile.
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
    std::string previous;

    TestGroup() : name("quontest" + std::to_string(getpid())), previous(platform::productGroup()) {
        platform::deleteGroup(name);  // left over by an earlier run that was killed
        if (platform::createGroup(name, &error)) gid = platform::groupId(name).value_or(0);
        platform::setProductGroup(name);
    }
    ~TestGroup() {
        platform::setProductGroup(previous);
        platform::deleteGroup(name);
    }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;
    bool ok() const { return gid != 0; }
};

// A group name that does not exist, for the product group of tests without one.
inline constexpr const char* kNoSuchGroup = "quon-no-such-group";
