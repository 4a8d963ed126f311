#pragma once
// The one polling loop behind the test helpers' waits (waitUntil, eventually, ...).
#include <chrono>
#include <functional>

namespace testsupport {

// True as soon as pred() holds, false when it still does not after `limit`;
// pred() is asked every `step`.
bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step);

}  // namespace testsupport
