#include <atomic>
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
        // The client side on a thread of its own; the run on this one, as a
        // program's main thread runs it (the crash handler's signal stack
        // belongs to the thread that installs it).
        std::atomic<bool> ended{false};
        std::thread client([&] {
            std::future<int> ready = listening.get_future();
            auto isReady = [&ready] { return ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
            eventually([&] { return isReady() || ended.load(); }, std::chrono::seconds(90));
            if (isReady()) {
                const int apiPort = ready.get();
                EXPECT_EQ(apiPort, port);
                HttpsTestClient https(static_cast<uint16_t>(apiPort));
                auto page = https.request("GET", "/index.html");
                EXPECT_TRUE(page && page->status == 200);
                // The gate is bound to this run's token: no cookie, no entry.
                auto route = https.request("GET", "/api/v1/vpn/getConnectionStatus");
                EXPECT_TRUE(route && route->status == 401);
            } else if (!ended) {
                ADD_FAILURE() << "not listening in time";
            }
            host.requestStop();
        });
        const int result = runServer(host, {"QuonService", "-p", std::to_string(port)}, options);
        ended = true;
        client.join();
        EXPECT_EQ(result, 0) << f.log();
    }
    const std::string log = f.log();
    size_t ready = 0;
    for (size_t at = log.find("[Main] Service ready"); at != std::string::npos; at = log.find("[Main] Service ready", at + 1))
        ++ready;
    EXPECT_EQ(ready, 2u) << log;
    fs::current_path(cwd);
}
