// The service link against the real QuonService: it passes the session-cookie
// gate with the token from the client database (and is refused without it),
// and after the service restarts on another port it reconnects with the new
// port and token, subscribes again and asks the window to move the page.
#include <signal.h>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "shell/ClientDatabase.h"
#include "shell/LocalSettings.h"
#include "test_support/ServiceProgram.h"
#include "ServiceLinkFixture.h"

namespace fs = std::filesystem;
using namespace linktest;

namespace {

struct StopAtEnd {
    pid_t pid;
    ~StopAtEnd() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        waitExit(pid);
    }
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool allSubscribed(const std::string& serviceLog, size_t times) {
    for (const std::string t : desktop::kServiceLinkTopics)
        if (occurrences(serviceLog, R"(Websocket recevie message {"method":"subscribe","topic":")" + t + "\"}") < times)
            return false;
    return true;
}

TEST(ServiceLinkService, PassesTheGateAndFollowsARestartOnAnotherPort) {
    ServiceProgram f;
    ConsoleStart first = startOnFreePorts(f);
    ASSERT_GT(first.pid, 0) << f.log();
    StopAtEnd stopFirst{first.pid};
    // A console start writes no port file; a service start would.
    std::ofstream(f.dir.path() / "service.port") << first.port;

    LinkBench bench;
    desktop::ClientDatabase db(f.database(), StorageProtection::inFolder(f.dir.path()), bench.logger);
    auto token = [&db] {
        for (const auto& e : db.queryClientCache({"frontend_context"})) return e.value;
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return token().size() == 32; })) << f.log();
    const std::string firstToken = token();

    // The bench's folder holds the port file the link reads; the service's, its certificate.
    std::ofstream(bench.folder() / "service.port") << first.port;
    // As the program does before the link starts: the port, and the token the page is given.
    desktop::readServicePort(bench.folder(), bench.session, bench.logger);
    bench.session.setToken(firstToken);

    // Without the cookie the gate refuses the upgrade.
    {
        auto refused = bench.link(bench.options(std::make_shared<FakeLinkClock>(true), f.dir.path() / "QuonService.crt",
                                                [] { return std::string("not-the-token-not-the-token-0000"); }));
        EXPECT_FALSE(refused->start());
        EXPECT_EQ(bench.count("WebSocket connection failed, attempting reconnect"), 3u);
        EXPECT_NE(bench.log().find("401"), std::string::npos) << bench.log();
    }

    auto clock = std::make_shared<FakeLinkClock>(false);
    auto window = std::make_shared<RecordingWindow>(/*webView=*/true);
    auto link = bench.link(bench.options(clock, f.dir.path() / "QuonService.crt", token));
    link->setWindow(window);
    ASSERT_TRUE(link->start()) << bench.log();
    ASSERT_TRUE(eventually([&] { return allSubscribed(f.log(), 1); })) << f.log();
    EXPECT_EQ(window->portChanges, 0);

    // The service stops; the link waits 500 ms before its first reconnect attempt.
    const size_t waitsBefore = clock->waits().size();
    kill(first.pid, SIGINT);
    EXPECT_EQ(waitExit(first.pid), 0);
    stopFirst.pid = -1;
    ASSERT_TRUE(clock->waitUntilWaiting(waitsBefore + 1)) << bench.log();
    EXPECT_EQ(clock->waits().back(), 500ms);

    // It comes back on another port, with a new token.
    ConsoleStart second;
    for (int i = 0; i < 5 && (second.pid <= 0 || second.port == first.port); ++i) {
        if (second.pid > 0) {
            kill(second.pid, SIGINT);
            waitExit(second.pid);
        }
        second = startOnFreePorts(f);
    }
    ASSERT_GT(second.pid, 0) << f.log();
    ASSERT_NE(second.port, first.port);
    StopAtEnd stopSecond{second.pid};
    ASSERT_TRUE(eventually([&] { return token().size() == 32 && token() != firstToken; })) << f.log();
    std::ofstream(bench.folder() / "service.port") << second.port;

    clock->elapse();
    ASSERT_TRUE(eventually([&] { return bench.count("[WebSocket] Reconnection successful") == 1; })) << bench.log();
    EXPECT_EQ(bench.count("[WebSocket] Reconnect attempt 1/3"), 1u);
    EXPECT_EQ(bench.count("Attempting to connect to WebSocket server.... " + std::to_string(second.port)), 1u);
    EXPECT_TRUE(eventually([&] { return allSubscribed(f.log(), 1); })) << f.log();  // the new run's log
    EXPECT_EQ(window->portChanges, 1);
    EXPECT_FALSE(link->reconnecting());
    EXPECT_EQ(bench.session.port(), second.port);

    // The goodbye: the service answers errcode 0 and renews its token.
    EXPECT_TRUE(link->sendCloseAndWait()) << bench.log();
    EXPECT_TRUE(eventually([&] { return token() != firstToken; }));
    link->stop();
}

}  // namespace
