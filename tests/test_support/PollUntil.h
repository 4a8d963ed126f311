#pragma once
// The one polling loop behind the test helpers' waits (waitUntil, eventually, ...).
#include <chrono>
#include <functional>

#include <sys/types.h>

namespace testsupport {

// True as soon as pred() holds, false when it still does not after `limit`;
// pred() is asked every `step`.
bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step);

// Ends a child of this process: SIGTERM, then SIGKILL when it is not reaped
// within 5 s. Reaps it either way.
void stopChild(pid_t pid);

}  // namespace testsupport
