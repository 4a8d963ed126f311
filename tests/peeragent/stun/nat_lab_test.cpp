// Detection through real nftables NATs: the client namespace sits behind natc
// in each mode of testbed/lab/nat.sh, the stand-in STUN server runs in inet on
// 203.0.113.100 / .101 x 3478 / 3479 with its verdict listener on 8089.
#include <string>

#include <gtest/gtest.h>

#include "Netns.h"
#include "StunStandIn.h"
#include "peeragent/engine/Stun.h"
#include "test_support/Lab.h"

namespace {

constexpr uint32_t kClientIp = 0xC6120114;  // 198.18.1.20
constexpr uint32_t kNatWanIp = 0xC6336402;  // 198.51.100.2

struct LabCase {
    const char* name;
    const char* mode;
    bool hairpin;
    bool returnRoute;    // no NAT: inet needs a route back to the client
    int natType;         // with the hairpin flag
    const char* feedback;  // nullptr: the NAT drops it
    const char* script = "{}";   // the stand-in's per-test scripting
    bool singleAddress = false;  // the server has 203.0.113.100 only
    int testI2Requests = -1;     // -1: any number
};

void PrintTo(const LabCase& c, std::ostream* os) { *os << c.name; }

class NatLab : public ::testing::TestWithParam<LabCase> {};

TEST_P(NatLab, DetectsTheNatMode) {
    const LabCase& c = GetParam();
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    lab::Lab net;
    ASSERT_TRUE(net.up()) << net.lastError();
    ASSERT_TRUE(net.nat("natc", "c-wan", "198.18.1.20", c.mode, c.hairpin)) << net.lastError();
    if (c.returnRoute) {
        auto r = net.exec("inet", {"ip", "route", "add", "198.18.1.0/24", "via", "198.51.100.2"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    StunStandIn server;
    StunStandInConfig cfg;
    cfg.netns = net.ns("inet");
    cfg.addrs = {"203.0.113.100", "203.0.113.101"};
    if (c.singleAddress) cfg.addrs = {"203.0.113.100"};
    cfg.script = c.script;
    cfg.port = 3478;
    cfg.altPort = 3479;
    cfg.feedbackPort = STUN_FEEDBACK_PORT;
    ASSERT_TRUE(server.start(cfg)) << "stand-in STUN server did not start";

    // Default timing and ports: default options, server text without a port.
    StunAddr4 addr{};
    ASSERT_EQ(STUN_parse_server_name("203.0.113.100", &addr), 1);
    int verdict = -2, preserve = -1, hairpin = -1;
    StunAddr4 mapped{};
    ASSERT_TRUE(runInNetns(net.ns("client"), [&] {
        verdict = STUN_nat_type_detect(&addr, 0, &preserve, &hairpin, 0, &mapped, nullptr);
    }));
    EXPECT_EQ(STUN_nat_type_from_verdict(verdict, hairpin), c.natType) << "verdict " << verdict;

    if (c.natType != P2P_NAT_TYPE_BLOCKED) {
        EXPECT_EQ(mapped.addr, c.returnRoute ? kClientIp : kNatWanIp);
    }
    if (c.feedback) {
        auto fb = server.feedback();
        ASSERT_EQ(fb.size(), 1u);
        EXPECT_EQ(fb[0].value("text", ""), c.feedback);
    } else {
        EXPECT_TRUE(server.feedback(std::chrono::milliseconds(300)).empty());
    }
    if (c.testI2Requests >= 0) {
        EXPECT_EQ(server.requests(STUN_TEST_I2), c.testI2Requests);
    }
}

// Without a NAT the hairpin test reaches the client's own socket: +16.
INSTANTIATE_TEST_SUITE_P(
    Modes, NatLab,
    ::testing::Values(LabCase{"open", "open", false, true, 16, "2,feedback yo"},
                      LabCase{"full_cone", "fc", false, false, 2, "4,feedback yo"},
                      LabCase{"address_restricted", "arc", false, false, 4, "5,feedback yo"},
                      LabCase{"port_restricted", "prc", false, false, 6, "6,feedback yo"},
                      LabCase{"symmetric", "sym", false, false, 8, "7,feedback yo"},
                      LabCase{"firewall", "fw", false, true, 26, "8,feedback yo"},
                      LabCase{"blocked", "blocked", false, false, 12, nullptr},
                      LabCase{"port_restricted_hairpin", "prc", true, false, 22, "6,feedback yo"},
                      LabCase{"full_cone_hairpin", "fc", true, false, 18, "4,feedback yo"},
                      // A server with one address cannot show a dependent mapping: test I(2)
                      // to the address of test I sees the same mapping behind any NAT. It
                      // is not sent, and a NAT reads as dependent mapping.
                      LabCase{"symmetric_single_address", "sym", false, false, 8, "7,feedback yo", "{}", true, 0},
                      LabCase{"full_cone_single_address_refusing_change_requests", "fc", false, false, 8,
                              "7,feedback yo", R"({"2": {"error": 420}, "3": {"error": 420}})", true, 0},
                      LabCase{"symmetric_changed_address_is_the_asked_one", "sym", false, false, 8,
                              "7,feedback yo", R"({"1": {"changed": "203.0.113.100:3478"}})", false, 0},
                      LabCase{"full_cone_changed_address_is_the_asked_one", "fc", false, false, 8,
                              "7,feedback yo", R"({"1": {"changed": "203.0.113.100:3478"}})", false, 0},
                      // An error response from the other IP passes the cone NAT but answers nothing.
                      LabCase{"full_cone_error_response_to_test_II", "fc", false, false, 4, "5,feedback yo",
                              R"({"2": {"error": 420, "error_mapped": true}})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
