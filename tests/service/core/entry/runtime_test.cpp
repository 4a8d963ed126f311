#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "service/core/db/Database.h"
#include "service/app/ServiceMain.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/NetnsThread.h"
#include "test_support/ServiceProgram.h"

namespace fs = std::filesystem;

// The whole service built in this process three times, over two program
// folders (a, b, then a again): each run builds its own parts from its own
// folder's settings, serves, and lets everything go at its stop, so that a
// later run starts as the first did (no part or setting outlives its run).
TEST(ServiceRuntime, RunsInOneProcessEachServeFromTheirOwnFolderAndStopCleanly) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram a, b;
    const fs::path cwd = fs::current_path();
    ServiceProgram* runs[] = {&a, &b, &a};
    for (int run = 1; run <= 3; ++run) {
        ServiceProgram& f = *runs[run - 1];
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
    auto readyLines = [](const std::string& log) {
        size_t ready = 0;
        for (size_t at = log.find("[Main] Service ready"); at != std::string::npos;
             at = log.find("[Main] Service ready", at + 1))
            ++ready;
        return ready;
    };
    EXPECT_EQ(readyLines(a.log()), 2u) << a.log();
    EXPECT_EQ(readyLines(b.log()), 1u) << b.log();
    fs::current_path(cwd);

    // Each folder's client id was protected with that folder's machine key
    // (its settings name it), which the other folder's settings do not open.
    ASSERT_TRUE(fs::exists(a.machineKey()));
    ASSERT_TRUE(fs::exists(b.machineKey()));
    EXPECT_NE(readWholeFile(a.machineKey()), readWholeFile(b.machineKey()));
    for (auto [own, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        auto ownRow = Database(own->database(), StorageProtection::inFolder(own->dir.path())).getClientInfo();
        ASSERT_TRUE(ownRow);
        EXPECT_TRUE(ownRow->clientIdReadable);
        EXPECT_FALSE(ownRow->clientId.empty());
        auto foreign = Database(own->database(), StorageProtection::inFolder(other->dir.path())).getClientInfo();
        ASSERT_TRUE(foreign);
        EXPECT_FALSE(foreign->clientIdReadable);
    }
}

// Settings without the storage base key: the start says which setting is
// missing where, and ends as a start without a client identity does.
TEST(ServiceRuntime, AMissingBaseKeyIsNamed) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram f;
    std::string settings;
    {
        std::istringstream in(readWholeFile(f.settingsFile()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("storage.baseKey=", 0) != 0) settings += line + "\n";
    }
    std::ofstream(f.settingsFile(), std::ios::trunc) << settings;
    const fs::path cwd = fs::current_path();
    ServiceHost host(false);
    RunOptions options;
    options.programFolder = f.dir.path();
    options.handleSignals = false;
    const int port = freePortPair();
    ASSERT_NE(port, 0);
    EXPECT_EQ(runServer(host, {"QuonService", "-p", std::to_string(port)}, options), kExitIdentityFailed);
    fs::current_path(cwd);
    const std::string log = f.log();
    EXPECT_NE(log.find("[Main] Stored secrets cannot be protected: missing setting \"storage.baseKey\" in " +
                       f.settingsFile().string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Main] Authentication initialization failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot be decrypted"), std::string::npos) << log;
}
