#pragma once
// What the listener says about failing accepts (descriptors run out), bounded:
// any local user can make accepts fail and succeed again hundreds of times a
// second, and a line each time would turn the log over within hours. Per
// minute at most: the first failure as one line, the first recovery as one
// line, and, in the next minute that sees a failure, how many more failures
// the minute before had.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace web::detail {

class AcceptFailureLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};

    // A new failure (the first of an episode of failing accepts): the lines
    // to write now, if any.
    std::vector<std::string> failed(Clock::time_point now, const std::string& why) {
        std::vector<std::string> lines;
        if (!open_ || now - windowStart_ >= kWindow) {
            if (counted_ > 0)
                lines.push_back("Accepting a connection failed " + std::to_string(counted_) + " more times in the last minute");
            open_ = true;
            windowStart_ = now;
            counted_ = 0;
            recoveryTold_ = false;
            lines.push_back("Accepting a connection failed: " + why);
        } else {
            ++counted_;
        }
        return lines;
    }

    // Accepts work again after a failure: the line to write, if any.
    std::optional<std::string> recovered(Clock::time_point) {
        // Told once per window: the next told failure opens a new one.
        if (recoveryTold_) return std::nullopt;
        recoveryTold_ = true;
        return std::string("Accepting connections again");
    }

private:
    bool open_ = false;
    Clock::time_point windowStart_{};
    std::uint64_t counted_ = 0;  // failures of the window not written
    bool recoveryTold_ = false;
};

}  // namespace web::detail
