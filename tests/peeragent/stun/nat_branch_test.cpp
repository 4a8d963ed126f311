// The NAT verdicts: inside a private namespace the stand-in reports a mapped
// address the machine does not own (198.51.100.7), so detection takes the NAT
// branch; every datagram, the hairpin test's included, stays in the namespace.
#include <string>

#include <gtest/gtest.h>

#include "Netns.h"
#include "StunStandIn.h"
#include "peeragent/engine/Stun.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kForeign = 0xC6336407;  // 198.51.100.7

struct BranchCase {
    const char* name;
    const char* script;  // merged over {"*": {"mapped": "198.51.100.7"}}
    int natType;
    const char* feedback;
    int preservePort;
    int testI2Requests;  // -1: any number
    bool singleAddress = false;  // the server has 127.0.0.1 only
};

void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

class NatBranch : public ::testing::TestWithParam<BranchCase> {};

TEST_P(NatBranch, VerdictThroughTheStandIn) {
    const BranchCase& c = GetParam();
    PrivateNetns ns("stunnat");
    if (auto why = ns.create()) GTEST_SKIP() << *why;

    StunStandIn server;
    StunStandInConfig cfg;
    cfg.netns = ns.name();
    cfg.script = c.script;
    if (c.singleAddress) cfg.addrs = {"127.0.0.1"};
    ASSERT_TRUE(server.start(cfg)) << "stand-in STUN server did not start";

    StunDetectOptions opts;
    STUN_detect_options_default(&opts);
    opts.feedbackPort = server.feedbackPort();
    opts.waitMs = 300;
    StunAddr4 addr{static_cast<uint16_t>(server.port()), kLoopback};
    int verdict = -2, preserve = -1, hairpin = -1;
    StunAddr4 mapped{};
    ASSERT_TRUE(runInNetns(ns.name(), [&] {
        verdict = STUN_nat_type_detect(&addr, 0, &preserve, &hairpin, 0, &mapped, &opts);
    }));
    EXPECT_EQ(STUN_nat_type_from_verdict(verdict, hairpin), c.natType) << "verdict " << verdict;
    EXPECT_EQ(hairpin, 0);
    EXPECT_EQ(preserve, c.preservePort);
    EXPECT_EQ(mapped.addr, kForeign);
    auto fb = server.feedback();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].value("text", ""), c.feedback);
    if (c.testI2Requests >= 0) {
        EXPECT_EQ(server.requests(STUN_TEST_I2), c.testI2Requests);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, NatBranch,
    ::testing::Values(
        BranchCase{"independent_filter", R"({"*": {"mapped": "198.51.100.7"}})", 2, "4,feedback yo", 1, -1},
        BranchCase{"address_dependent_filter", R"({"*": {"mapped": "198.51.100.7"}, "2": {"answer": false}})", 4,
                   "5,feedback yo", 1, -1},
        BranchCase{"port_dependent_filter",
                   R"({"*": {"mapped": "198.51.100.7"}, "2": {"answer": false}, "3": {"answer": false}})", 6,
                   "6,feedback yo", 1, -1},
        BranchCase{"dependent_mapping",
                   R"({"*": {"mapped": "198.51.100.7"}, "10": {"mapped": "198.51.100.7:1"}})", 8, "7,feedback yo",
                   1, -1},
        BranchCase{"answering_test_I_only",
                   R"({"*": {"mapped": "198.51.100.7", "answer": false}, "1": {"answer": true}})", 8,
                   "7,feedback yo", 1, -1},
        // No CHANGED-ADDRESS: test I(2) is never sent, which reads as a dependent mapping.
        BranchCase{"dependent_mapping_without_changed_address",
                   R"({"*": {"mapped": "198.51.100.7"}, "1": {"omit_changed": true}})", 8, "7,feedback yo", 1, 0},
        // Test I(2) answered only from a remapped CHANGED-ADDRESS nobody serves.
        BranchCase{"changed_address_remapped_away",
                   R"({"*": {"mapped": "198.51.100.7"}, "1": {"changed": "127.0.0.3:9"}})", 8, "7,feedback yo", 1,
                   0},
        BranchCase{"port_not_preserved", R"({"*": {"mapped": "198.51.100.7:40000"}})", 2, "4,feedback yo", 0, -1},
        // CHANGED-ADDRESS naming the asked IP: test I(2) there would see test I's
        // mapping whatever the NAT, so it is not sent.
        BranchCase{"changed_address_is_the_asked_ip",
                   R"({"*": {"mapped": "198.51.100.7"}, "1": {"changed": "127.0.0.1"}})", 8, "7,feedback yo", 1, 0},
        BranchCase{"single_address_server", R"({"*": {"mapped": "198.51.100.7"}})", 8, "7,feedback yo", 1, 0,
                   true},
        // Error responses never count, whatever they carry.
        BranchCase{"error_response_to_test_II",
                   R"({"*": {"mapped": "198.51.100.7"}, "2": {"error": 420, "error_mapped": true}})", 4,
                   "5,feedback yo", 1, -1},
        BranchCase{"error_response_to_test_I2",
                   R"({"*": {"mapped": "198.51.100.7"}, "10": {"error": 420, "error_mapped": true}})", 8,
                   "7,feedback yo", 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
