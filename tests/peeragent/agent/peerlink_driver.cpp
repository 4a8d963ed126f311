// Test driver of the peer link: the service's own hub on a free loopback port
// with a test certificate, and a copy of PeerAgent started by the launcher from
// a private folder holding that certificate as "QuonService.crt" and a
// QuonService.properties naming tls.extraCaFile (from QUON_DRIVER_EXTRA_CA).
//
//   peerlink_driver <PeerAgent program> <private folder> [<tuning line>...]
//
// Tuning lines ("sessionLimitMs=300") go into the test build's file beside the
// copy (test_support/AgentTestBuild.h); give them with that build only.
//
// Prints {"ready":<port>} once the agent listens, then reads lines
// "<topic> <data JSON>" from standard input, sends each as a request and prints
// its answer as one JSON line ({"error":...} when none came).
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/P2PMessages.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/agent/PeerAgentLauncher.h"
#include "service/core/web/Server.h"
#include "test_support/AgentTestBuild.h"
#include "test_support/TestCert.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct PassGate {
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response&, Context&) {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: peerlink_driver <PeerAgent program> <private folder> [<tuning line>...]\n";
        return 2;
    }
    const fs::path folder = fs::absolute(argv[2]);
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path agent = folder / "PeerAgent";
    fs::copy_file(argv[1], agent, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::cerr << "peerlink_driver: cannot copy " << argv[1] << ": " << ec.message() << "\n";
        return 2;
    }
    const TestCert cert = makeTestCert();
    std::ofstream(folder / "QuonService.crt") << cert.certPem;
    if (!agent_test_build::writeTuning(folder, std::vector<std::string>(argv + 3, argv + argc))) {
        std::cerr << "peerlink_driver: cannot write " << agent_test_build::kTuningFile << "\n";
        return 2;
    }
    const char* ca = std::getenv("QUON_DRIVER_EXTRA_CA");
    std::ofstream(folder / "QuonService.properties") << "tls.extraCaFile=" << (ca ? ca : "") << "\n";
    fs::current_path(folder, ec);

    PeerAgentLauncherOptions launcherOptions;
    launcherOptions.program = agent.string();
    PeerAgentLauncher launcher(launcherOptions);
    WebsocketOptions options;
    options.heartbeatInterval = 1h;
    WebsocketContext hub(options);
    web::App<PassGate> app;
    WebsocketRoute().registerRoutes(app, hub,
                                    PeerLinkPolicy{[&](const std::string& s) { return launcher.isAgentSecret(s); },
                                                   [&] { launcher.restart(); }});
    app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert.certPem, cert.keyPem)).concurrency(4);
    auto done = app.runAsync();
    if (!app.waitForServerStart()) {
        std::cerr << "peerlink_driver: the server did not start\n";
        return 1;
    }
    launcher.start(app.port());

    // A request with an empty encryptInfo finds the agent once it subscribed.
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = hub.sendSocketRequest<json>(kP2PDisconnectTopic, json{{"encryptInfo", ""}}).has_value();
        if (!ready) std::this_thread::sleep_for(10ms);
    }
    int status = 0;
    if (!ready) {
        std::cout << json{{"error", "the agent never subscribed"}}.dump() << std::endl;
        status = 1;
    } else {
        std::cout << json{{"ready", app.port()}}.dump() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            auto space = line.find(' ');
            json data = json::parse(space == std::string::npos ? "" : line.substr(space + 1), nullptr, false);
            if (space == std::string::npos || data.is_discarded()) {
                std::cout << json{{"error", "bad request line"}}.dump() << std::endl;
                continue;
            }
            auto answer = hub.sendSocketRequest<json>(line.substr(0, space), data);
            if (!answer || answer->wait_for(90s) != std::future_status::ready) {
                std::cout << json{{"error", "no answer"}}.dump() << std::endl;
                continue;
            }
            try {
                std::cout << answer->get().dump() << std::endl;
            } catch (const std::exception& e) {
                std::cout << json{{"error", e.what()}}.dump() << std::endl;
            }
        }
    }
    launcher.stopAll();
    app.stop();
    done.wait_for(10s);
    return status;
}
