// The engine's random numbers: ranges hold under concurrent use, and two
// processes started together (or forked from one that has drawn) differ.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peeragent/engine/Random.h"
#include "peeragent/engine/StunMessage.h"

namespace {

TEST(EngineRandom, RangesHoldFromManyThreads) {
    struct Range {
        int lo, hi;
    };
    const std::vector<Range> ranges = {{1024, 65534}, {0x4000, 0x7FFF}, {7, 7}, {0, 1}};
    std::vector<std::thread> threads;
    std::array<int, 4> outside{};
    std::array<std::set<int>, 4> seen;
    for (size_t r = 0; r < ranges.size(); ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < 20000; ++i) {
                int v = randomInRange(ranges[r].lo, ranges[r].hi);
                if (v < ranges[r].lo || v > ranges[r].hi) ++outside[r];
                seen[r].insert(v);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t r = 0; r < ranges.size(); ++r) {
        EXPECT_EQ(outside[r], 0) << ranges[r].lo << ".." << ranges[r].hi;
        // Both ends are reachable in the small ranges; the wide ones spread out.
        if (ranges[r].hi - ranges[r].lo < 2) {
            EXPECT_EQ(seen[r].size(), static_cast<size_t>(ranges[r].hi - ranges[r].lo + 1));
        } else {
            EXPECT_GT(seen[r].size(), 5000u);
        }
    }
    EXPECT_EQ(randomInRange(5, 3), 5);
}

// 16 bytes a child draws first, through the transaction id of a request.
std::array<uint8_t, STUN_TID_SIZE> drawInChild() {
    int fds[2];
    std::array<uint8_t, STUN_TID_SIZE> id{};
    if (pipe(fds) != 0) return id;
    pid_t pid = fork();
    if (pid == 0) {
        StunMessage m;
        STUN_build_request_simple(&m, nullptr, 0, 0, 0);
        ssize_t n = write(fds[1], m.header.id, STUN_TID_SIZE);
        _exit(n == STUN_TID_SIZE ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], id.data(), id.size());
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != STUN_TID_SIZE || !WIFEXITED(status) || WEXITSTATUS(status) != 0) id.fill(0);
    return id;
}

TEST(EngineRandom, ForkedChildrenDrawDifferentIds) {
    // Within one second a clock seed would repeat; a copied state would too.
    randomInRange(0, 1);
    auto a = drawInChild();
    auto b = drawInChild();
    std::array<uint8_t, STUN_TID_SIZE> zero{};
    ASSERT_NE(a, zero);
    ASSERT_NE(b, zero);
    EXPECT_NE(a, b);
    StunMessage m;
    STUN_build_request_simple(&m, nullptr, 0, 0, 0);
    EXPECT_NE(memcmp(m.header.id, a.data(), STUN_TID_SIZE), 0);
}

}  // namespace
