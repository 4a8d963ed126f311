#pragma once
// Polling a condition with a deadline, for tests that wait on what a child
// process or another thread does.
#include <chrono>
#include <thread>

// True as soon as pred() holds; false when it still does not after `limit`.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}
