#include "test_support/PollUntil.h"

#include <thread>

namespace testsupport {

bool pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
