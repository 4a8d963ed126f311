#pragma once
// Polling a condition with a deadline, for tests that wait on what a child
// process or another thread does.
#include <chrono>
#include <thread>

#include "test_support/PollUntil.h"

// True as soon as pred() holds; false when it still does not after `limit`.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    return testsupport::pollUntil([&pred] { return static_cast<bool>(pred()); }, limit, step);
}
