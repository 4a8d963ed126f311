#pragma once
// Runs a piece of a test in a forked child, optionally as the unprivileged user
// "nobody" (when the test runs as root), to see what another process or another
// user of this machine gets. The child's result is its exit code.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

inline constexpr int kChildCannotDrop = 77;

// Returns fn's result (0..255) as seen by the parent, or -1 when the child did
// not end normally. With asOtherUser and root, the child drops to uid/gid
// 65534 (with `supplementaryGroups` as its only supplementary groups) first
// and answers kChildCannotDrop when it cannot.
int runInChild(const std::function<int()>& fn, bool asOtherUser = false,
               const std::vector<gid_t>& supplementaryGroups = {});
