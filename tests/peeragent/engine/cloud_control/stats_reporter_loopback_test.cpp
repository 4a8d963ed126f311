// The statistics reporter with a statistics host on 127.0.0.1: the queued text
// arrives as one "POST /stat" request; over TLS the host is verified.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/Properties.h"
#include "peeragent/engine/Engine.h"
#include "peeragent/engine/StatsReporter.h"
#include "peeragent/engine/EngineSettings.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestTlsServer.h"

namespace {

using namespace std::chrono_literals;

// Fixture with one engine per test whose statistics reporter is configured, started and stopped
// through the engine's feedback object.
class StatsReporterLoopback : public ::testing::Test {
protected:
    // Every test ends by stopping the reporter; the TLS test has already stopped it after each
    // case, so a second stop must still return 0.
    void TearDown() override { EXPECT_EQ(p2p_feedback_exit(e->feedback.get()), 0); }

    // An empty path; only the TLS test points it at a properties file, after the engine already
    // holds its address.
    ProgramSettings tlsSettings{std::filesystem::path()};  // pointed at a file by the test
    // Declared after tlsSettings, so the settings are built first and destroyed last, outliving
    // the engine.
    std::unique_ptr<p2p_engine, P2PEngineFree> owned{p2p_engine_new(nullptr, nullptr, &tlsSettings)};
    p2p_engine* e = owned.get();
};

// Reads from fd until `want` bytes arrived or 10 s passed.
std::string readAtLeast(int fd, size_t want) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + 10s;
    // Returns early with fewer than `want` bytes on timeout, peer close or error; the caller's
    // equality check then fails.
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms poll lets the 10 s deadline be checked even when nothing arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST_F(StatsReporterLoopback, QueuedTextIsPostedToThePlainStatisticsHost) {
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // The expected request line is "POST /stat", so the "/ignored" path in stat_host has no
    // effect; stat_ssl 0 selects plain HTTP.
    std::string conf = "{\"stat_host\":\"http://" + host +
                       "/ignored\",\"stat_ssl\":0,\"token\":\"tok-1\",\"client_type\":\"agent/2.0\"}";
    ASSERT_EQ(p2p_config(e->settings.get(), conf.c_str()), 0);
    ASSERT_EQ(p2p_feedback_init(e->feedback.get()), 0);
    EXPECT_EQ(p2p_feedback_is_running(e->feedback.get()), 1);
    // Initialising a running reporter again is not an error.
    EXPECT_EQ(p2p_feedback_init(e->feedback.get()), 0);  // already running
    char text[] = "{\"event\":\"punch\"}";
    ASSERT_EQ(feedback_queue_enqueue(e->feedback.get(), text, 1), 0);

    pollfd p{listener, POLLIN, 0};
    // Waits up to 10 s for the reporter to connect after the enqueue.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // Content-Length 17 is the byte count of {"event":"punch"}; the User-Agent ends with
    // client_type and X-Token carries token.
    std::string expected = "POST /stat HTTP/1.1\r\nUser-Agent: Z2O-Rodidev/agent/2.0\r\nHost: " + host +
                           "\r\nConnection: keep-alive\r\nContent-Type: application/json; charset=utf-8\r\n"
                           "Content-Length: 17\r\nX-Token: tok-1\r\n\r\n{\"event\":\"punch\"}";
    EXPECT_EQ(readAtLeast(conn, expected.size()), expected);
    close(conn);
    close(listener);
}

TEST_F(StatsReporterLoopback, TlsStatisticsHostIsVerified) {
    TempDir dir;
    TestCa ca;
    TestCa stranger("Stranger CA");
    ca.writeCert(dir.path() / "ca.pem");
    // The CA file is named relative to the properties file's directory.
    std::ofstream(dir.path() / "QuonService.properties") << "tls.extraCaFile=ca.pem\n";
    tlsSettings.useFile(dir.path() / "QuonService.properties");

    struct Case {
        const char* what;
        testca::Leaf leaf;
        bool handshakeOk;
    } cases[] = {
        {"trusted", ca.issue({"localhost"}, {"127.0.0.1"}), true},
        {"untrusted", stranger.issue({"localhost"}, {"127.0.0.1"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestTlsServer server(c.leaf);
        std::string conf = "{\"stat_host\":\"127.0.0.1:" + std::to_string(server.port()) + "\",\"stat_ssl\":1}";
        ASSERT_EQ(p2p_config(e->settings.get(), conf.c_str()), 0);
        ASSERT_EQ(p2p_feedback_init(e->feedback.get()), 0);
        auto result = server.nextResult();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->handshakeOk, c.handshakeOk);
        // Stopping between cases lets the next init start a fresh connection to that case's
        // server.
        EXPECT_EQ(p2p_feedback_exit(e->feedback.get()), 0);
    }
}

}  // namespace
