#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "service/app/ServiceMain.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/ServiceProgram.h"

namespace fs = std::filesystem;

// The whole service built in this process, twice over the same program folder:
// each run builds its own parts, serves, and lets everything go at its stop, so
// that the second run starts as the first did (no part outlives its run).
TEST(ServiceRuntime, TwoRunsInOneProcessEachServeAndStopCleanly) {
    ServiceProgram f;
    ProgramSettings::instance().useFile(f.settingsFile());
    const fs::path cwd = fs::current_path();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int port = freePortPair();
        ASSERT_NE(port, 0);
        ServiceHost host(false);
        std::promise<int> listening;
        RunOptions options;
        options.programFolder = f.dir.path();
        options.handleSignals = false;
        options.onListening = [&listening](int apiPort, int) { listening.set_value(apiPort); };
        std::future<int> result = std::async(std::launch::async, [&] {
            return runServer(host, {"QuonService", "-p", std::to_string(port)}, options);
        });
        std::future<int> ready = listening.get_future();
        // Ready, or a start that ended (its code is then the failure).
        ASSERT_TRUE(eventually(
            [&] {
                return ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                       result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(90)));
        if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            host.requestStop();
            FAIL() << "no start; ended with " << result.get() << "\n" << f.log();
        }
        const int apiPort = ready.get();
        EXPECT_EQ(apiPort, port);
        HttpsTestClient client(static_cast<uint16_t>(apiPort));
        auto page = client.request("GET", "/index.html");
        ASSERT_TRUE(page) << f.log();
        EXPECT_EQ(page->status, 200);
        // The gate is bound to this run's token: no cookie, no entry.
        auto route = client.request("GET", "/api/v1/vpn/getConnectionStatus");
        ASSERT_TRUE(route);
        EXPECT_EQ(route->status, 401);
        host.requestStop();
        EXPECT_EQ(result.get(), 0) << f.log();
    }
    const std::string log = f.log();
    size_t ready = 0;
    for (size_t at = log.find("[Main] Service ready"); at != std::string::npos; at = log.find("[Main] Service ready", at + 1))
        ++ready;
    EXPECT_EQ(ready, 2u) << log;
    fs::current_path(cwd);
}
