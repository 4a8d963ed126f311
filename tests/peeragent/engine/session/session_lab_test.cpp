// A control host that never answers the TCP handshake: inside a private
// network namespace an nftables rule drops the SYN sent to its port, and the
// session reconnects once per connctrl_timeout.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SessionHarness.h"
#include "peeragent/stun/Netns.h"
#include "test_support/Lab.h"
#include "test_support/TempDir.h"

namespace {

// Reopens the log on every call and counts lines containing needle, so it sees lines written since
// the last call; a log not yet created counts as 0.
int countLines(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

class EngineSessionLab : public SessionTest {};

TEST_F(EngineSessionLab, ControlHandshakeNeverCompletesReconnectOncePerTimeout) {
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    PrivateNetns ns("ctl");
    if (auto why = ns.create()) GTEST_SKIP() << *why;

    TempDir dir;
    std::string logPath = (dir.path() / "engine.log").string();
    // Truncating the engine log makes the reconnect and timer lines counted below come only from
    // this test.
    ArdWLogSetFileMode(logPath.c_str(), ARD_WLOG_FILE_TRUNCATE);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE);
    constexpr int kTimeoutMs = 300;
    // Sets the same 300 ms as kTimeoutMs, so the elapsed-time and timer-line checks agree with the
    // engine's timer.
    ASSERT_EQ(p2p_config(e->settings.get(), "{\"connctrl_timeout\":300}"), 0);

    // The ASSERTs inside the lambda leave only the lambda; ran is false when the namespace could
    // not be entered.
    bool ran = runInNetns(ns.name(), [&] {
        TcpListener blackHole;  // in the namespace
        ASSERT_GT(blackHole.port(), 0);
        std::string port = std::to_string(blackHole.port());
        // Runs nft inside the namespace via the ip tool with a 10 s limit; true only when it
        // started and exited 0.
        auto nft = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {findIpTool(), "netns", "exec", ns.name(), "nft"};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = platform::runProcess(argv, std::chrono::seconds(10));
            return r.started && r.exitCode == 0;
        };
        ASSERT_TRUE(nft({"add", "table", "inet", "qsession"}));
        ASSERT_TRUE(nft({"add", "chain", "inet", "qsession", "in", "{", "type", "filter", "hook", "input", "priority",
                         "0", ";", "}"}));
        // Drops only packets to the listener's port whose SYN and ACK bits are SYN alone, so the
        // opening SYN never arrives and each connect attempt times out.
        ASSERT_TRUE(nft({"add", "rule", "inet", "qsession", "in", "tcp", "dport", port, "tcp", "flags", "&", "(syn",
                         "|", "ack)", "==", "syn", "drop"}));

        SessionRun s(e, "127.0.0.1:3478", "127.0.0.1:" + port);
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(s.start(), 0);
        s.run();
        const char* reconnect = "connecting to control timed up, re-connect";
        // Three reconnects at 300 ms each take at least 900 ms, which the elapsed check below
        // relies on.
        ASSERT_TRUE(waitFor([&] { return countLines(logPath, reconnect) >= 3; }, std::chrono::seconds(30)));
        auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(elapsed, std::chrono::milliseconds(3 * kTimeoutMs));
        EXPECT_EQ(s.obj->running.load(), 1) << "reconnects go on without limit";
        EXPECT_EQ(s.obj->failureCode.load(), P2P_STAGE_CONTROL_TCP);
        p2p_session_stop(s.ctx);
        ASSERT_TRUE(s.waitEnd());
        EXPECT_EQ(s.ctx->status.load(), P2P_STATUS_CONNECT_CONTROL);
        EXPECT_EQ(s.ctx->phase.load(), P2P_PHASE_DISCOVERY);
        // The first connect, then one per time-out.
        EXPECT_EQ(countLines(logPath, "timer(300 ms) added for connecting control"),
                  countLines(logPath, reconnect) + 1);
        // No SYN got through, so the listener never had a connection to accept.
        EXPECT_EQ(blackHole.acceptAll(), 0);
    });
    ASSERT_TRUE(ran) << "cannot enter the namespace";
}

}  // namespace
