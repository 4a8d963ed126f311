// The real QuonService with few descriptors (1024, soft and hard) under a crowd
// of authenticated WebSocket clients larger than that: the service stays up,
// and answers again once the crowd has gone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "WsCrowd.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/ServiceProgram.h"
#include "test_support/ServiceProgramStore.h"

using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(ServiceUnderLoad, MoreAuthenticatedWebSocketsThanDescriptorsLeaveTheServiceAnswering) {
    signal(SIGPIPE, SIG_IGN);
    ServiceProgram program;
    ConsoleStart started = startOnFreePorts(program);
    ASSERT_GT(started.pid, 0) << program.log();
    const rlimit few{1024, 1024};
    ASSERT_EQ(prlimit(started.pid, RLIMIT_NOFILE, &few, nullptr), 0);
    std::string token;
    ASSERT_TRUE(eventually([&] { return !(token = readStored(program).token).empty(); })) << program.log();
    const auto port = static_cast<std::uint16_t>(started.port);

    for (const char* path : {"/websocket", "/api/app/quon/veskvpn/ws/status"}) {
        SCOPED_TRACE(path);
        WsCrowd crowd(port, path, token, 1100, 32);
        auto outcome = crowd.wait(240s);
        ASSERT_GE(outcome.upgraded, 0) << "the crowd did not finish";
        ASSERT_TRUE(alive(started.pid)) << program.log();
        // The descriptors were the bound, not the gate: most got in.
        EXPECT_GT(outcome.upgraded, 500) << outcome.refused << " refused, " << outcome.failed << " failed";
        EXPECT_EQ(outcome.refused, 0);
        crowd.release();

        HttpsTestClient client(port, {}, 30000);
        auto r = client.request("GET", "/api/v1/vpn/getOutbound", "", {{"Cookie", "QuonSessionID=" + token}});
        ASSERT_TRUE(r) << client.lastError() << program.log();
        EXPECT_EQ(r->status, 200);
        ASSERT_TRUE(alive(started.pid)) << program.log();
    }

    kill(started.pid, SIGINT);
    EXPECT_EQ(waitExit(started.pid, 60s), 0) << program.log();
}

}  // namespace
