// The local server as the service sizes it (concurrency 256) with the real hub
// on its WebSocket paths and a gate that lets everything through, for the
// memory figures of ws_memory.py: an outside client opens many WebSockets and
// reads this process's size and thread count from /proc.
//
// Run:  ws_server <cert.pem> <key.pem> <static dir>
//       prints "port <n>" once listening; ends on SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/log/Logging.h"
#include "service/core/web/Server.h"

namespace {

struct PassGate {
    struct Context {};
    void before_handle(web::Request&, web::Response&, Context&) {}
    void after_handle(web::Request&, web::Response&, Context&) {}
};

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ws_server <cert.pem> <key.pem> <static dir>\n";
        return 2;
    }
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread made from here on

    web::tuneAllocatorForServer();
    WebsocketOptions options;
    WebsocketContext hub(options);
    web::App<PassGate> app;
    WebsocketRoute().registerRoutes(app, hub, PeerLinkPolicy{[](const std::string&) { return false; }, [] {}});
    try {
        app.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(readFile(argv[1]), readFile(argv[2])))
            .concurrency(256).staticDir(argv[3]);
    } catch (const std::exception& e) {
        std::cerr << "ws_server: " << e.what() << "\n";
        return 1;
    }
    auto done = app.runAsync();
    if (!app.waitForServerStart()) {
        std::cerr << "ws_server: the server did not start\n";
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(app.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    app.stop();
    done.wait();
    return 0;
}
