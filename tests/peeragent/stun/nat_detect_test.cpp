// NAT-type detection against the stand-in server on 127.0.0.1 / 127.0.0.2.
// Here the mapped address is always our own, so these are the verdicts
// without a NAT; the NAT verdicts run in a namespace (nat_branch_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/Stun.h"
#include "StunStandIn.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

StunDetectOptions fastOptions(int feedbackPort) {
    StunDetectOptions o;
    STUN_detect_options_default(&o);
    o.feedbackPort = feedbackPort;
    o.waitMs = 300;
    return o;
}

struct VerdictCase {
    const char* name;
    const char* script;
    int natType;  // P2P_NAT_TYPE number with the hairpin flag
    const char* feedback;
    bool singleAddress = false;  // the server has 127.0.0.1 only
    int testI2Requests = -1;     // -1: any number
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class LoopbackVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(LoopbackVerdict, ThroughTheStandIn) {
    const VerdictCase& c = GetParam();
    StunStandIn server;
    StunStandInConfig cfg;
    cfg.script = c.script;
    if (c.singleAddress) cfg.addrs = {"127.0.0.1"};
    ASSERT_TRUE(server.start(cfg)) << "stand-in STUN server did not start";

    StunAddr4 addr{static_cast<uint16_t>(server.port()), kLoopback};
    StunDetectOptions opts = fastOptions(server.feedbackPort());
    int preserve = -1, hairpin = -1;
    StunAddr4 mapped{};
    int verdict = STUN_nat_type_detect(&addr, 0, &preserve, &hairpin, 0, &mapped, &opts);
    EXPECT_EQ(STUN_nat_type_from_verdict(verdict, hairpin), c.natType) << "verdict " << verdict;

    auto fb = server.feedback();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].value("text", ""), c.feedback);
    if (c.natType != P2P_NAT_TYPE_BLOCKED) {
        // Our own address, and the verdict leaves from the first socket.
        EXPECT_EQ(mapped.addr, kLoopback);
        EXPECT_EQ(preserve, 1);
        char text[STUN_ADDR_TEXT_SIZE];
        STUN_addr_text(&mapped, text);
        EXPECT_EQ(fb[0].value("source", ""), text);
    } else {
        EXPECT_EQ(mapped.addr, 0u);
        // Three rounds, then the verdict; test I(2) needs an answer to test I.
        EXPECT_EQ(server.requests(STUN_TEST_I), 3);
        EXPECT_EQ(server.requests(STUN_TEST_I2), 0);
    }
    if (c.testI2Requests >= 0) {
        EXPECT_EQ(server.requests(STUN_TEST_I2), c.testI2Requests);
    }
}

// Without a NAT the hairpin test reaches our own socket, hence +16.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, LoopbackVerdict,
    ::testing::Values(
        VerdictCase{"open", "{}", 16, "2,feedback yo"},
        VerdictCase{"firewall", R"({"2": {"answer": false}})", 26, "8,feedback yo"},
        VerdictCase{"blocked", R"({"*": {"answer": false}})", 12, "3,feedback yo"},
        VerdictCase{"optional_attribute_skipped",
                    R"({"*": {"extra_attrs": [{"type": 32808, "value": "00000000"}]}})", 16, "2,feedback yo"},
        VerdictCase{"attribute_0x0020_rejects_test_I",
                    R"({"1": {"extra_attrs": [{"type": 32, "value": "0001d4c37f000001"}]}})", 12, "3,feedback yo"},
        // Forged or misdirected answers must not turn a firewall into "open".
        VerdictCase{"forged_id_for_test_II", R"({"2": {"forge_id": true}})", 26, "8,feedback yo"},
        VerdictCase{"test_II_answered_from_the_asked_address", R"({"2": {"answer_from": "same"}})", 26,
                    "8,feedback yo"},
        VerdictCase{"forged_id_for_test_I", R"({"1": {"forge_id": true}})", 12, "3,feedback yo"},
        VerdictCase{"test_II_answered_too_late", R"({"2": {"delay_ms": 4000}})", 26, "8,feedback yo"},
        // Error responses answer nothing, even from the right address with a mapping in them.
        VerdictCase{"error_response_to_test_II", R"({"2": {"error": 420, "error_mapped": true}})", 26,
                    "8,feedback yo"},
        VerdictCase{"error_response_to_test_I", R"({"1": {"error": 400, "error_mapped": true}})", 12,
                    "3,feedback yo"},
        // One IP: CHANGED-ADDRESS names the asked IP, so test I(2) is not sent, and
        // the change-IP answer from the asked address does not count.
        VerdictCase{"single_address_server", "{}", 26, "8,feedback yo", true, 0},
        VerdictCase{"single_address_server_refusing_change_requests",
                    R"({"2": {"error": 420}, "3": {"error": 420}})", 26, "8,feedback yo", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NatTypeAsync, DetectsThroughTheService) {
    StunStandIn server;
    ASSERT_TRUE(server.start({}));
    std::unique_ptr<p2p_engine, P2PEngineFree> engine(p2p_engine_new(nullptr, nullptr, nullptr));
    engine->natType->detect = fastOptions(server.feedbackPort());

    std::promise<int> result;
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(STUN_get_nat_type_async(engine->natType.get(), host.c_str(), 0, 10,
                  [](p2p_settings*, int type, void* arg) { static_cast<std::promise<int>*>(arg)->set_value(type); },
                  &result),
              0);
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), 16);
    auto fb = server.feedback();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].value("text", ""), "2,feedback yo");
}

TEST(NatTypeGet, BadServerTextsFail) {
    EXPECT_EQ(STUN_get_nat_type(nullptr, 0, nullptr), -1);
    EXPECT_EQ(STUN_get_nat_type("0.0.0.0", 0, nullptr), -1);
    EXPECT_EQ(STUN_get_nat_type("127.0.0.1:80", 0, nullptr), -1);
    EXPECT_EQ(STUN_get_nat_type("1.2.3", 0, nullptr), -1);
}

}  // namespace

namespace {

// Datagrams that answer nothing of ours, sent to both detection sockets all
// the while, do not stretch the waits: three rounds end the detection on time.
TEST(NatDetectWaits, AreDeadlinesThatStrayDatagramsDoNotStretch) {
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    getsockname(server, reinterpret_cast<sockaddr*>(&at), &len);

    // Every source that asks gets a stray datagram every 10 ms, never an answer.
    std::atomic<bool> stop{false};
    std::thread sprayer([&] {
        std::vector<sockaddr_in> sources;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop && std::chrono::steady_clock::now() < end) {
            pollfd p{server, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                char buf[600];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                if (recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) break;
                bool known = false;
                for (const auto& s : sources) known = known || (s.sin_port == from.sin_port);
                if (!known) sources.push_back(from);
            }
            for (const auto& s : sources)
                sendto(server, "stray", 5, 0, reinterpret_cast<const sockaddr*>(&s), sizeof s);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    StunAddr4 addr{ntohs(at.sin_port), kLoopback};
    StunDetectOptions opts = fastOptions(ntohs(at.sin_port));
    int preserve = -1, hairpin = -1;
    StunAddr4 mapped{};
    auto started = std::chrono::steady_clock::now();
    int verdict = STUN_nat_type_detect(&addr, 0, &preserve, &hairpin, 0, &mapped, &opts);
    auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    sprayer.join();
    close(server);

    EXPECT_EQ(STUN_nat_type_from_verdict(verdict, hairpin), P2P_NAT_TYPE_BLOCKED);
    // Sent at once (first wait 0), then twice after 300 ms each; with the sends'
    // pauses well under 1.2 s, where a stretched wait would last the 10 s of strays.
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::milliseconds(1200));
}

}  // namespace
