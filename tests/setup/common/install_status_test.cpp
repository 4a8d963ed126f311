#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "setup/common/SetupContext.h"

namespace {

// Text number i: a run of one letter whose length also follows from i, so a
// text copied while it was being replaced shows as a mixed or wrong-length run.
std::string textOf(int i) { return std::string(static_cast<size_t>(100 + i % 300), static_cast<char>('a' + i % 26)); }

bool isWrittenText(const std::string& t) {
    if (t.empty()) return true;
    for (char c : t)
        if (c != t[0]) return false;
    int letter = t[0] - 'a';
    int length = static_cast<int>(t.size()) - 100;
    return letter >= 0 && letter < 26 && length >= 0 && length < 300;
}

}  // namespace

TEST(SetupRoutinesStatus, IsReadWholeWhileTheWorkerWritesIt) {
    InstallStatus status;
    status.Set(0, "");
    EXPECT_EQ(status.Status(), "");

    constexpr int kWrites = 20000;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 1; i <= kWrites; ++i) status.Set(i % 101, textOf(i));
        done = true;
    });
    int reads = 0, torn = 0, outOfRange = 0;
    while (!done.load() || reads == 0) {
        std::string t = status.Status();
        int p = status.Progress();
        if (!isWrittenText(t)) ++torn;
        if (p < 0 || p > 100) ++outOfRange;
        ++reads;
    }
    worker.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(status.Status(), textOf(kWrites));
    EXPECT_EQ(status.Progress(), kWrites % 101);

    status.Set(100, "");
    EXPECT_EQ(status.Status(), "");
    EXPECT_EQ(status.Progress(), 100);
}
