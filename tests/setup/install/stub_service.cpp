// A stand-in for the service program (and, started without "--service", for
// the desktop program). It reads what to do from "stub.mode" beside itself
// and appends what it did to "stub.log" there:
//   run            READY=1, then on SIGTERM "term Quon=<n> PeerAgent=<n>" (how
//                  many of those run at that moment), STOPPING=1, exit 0
//   crash          exit 3 at once
//   crash-first N  exit 3 on the first N starts, then as "run"
//   ignore-term    READY=1, then SIGTERM is only logged
//   silent         as "run", but without READY=1
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ProcessTable.h"
#include "platform/ServiceHost.h"
#include "platform/System.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (argc < 2 || std::string(argv[1]) != "--service") {
        for (;;) pause();
    }
    const fs::path dir = fs::path(platform::executablePath()).parent_path();
    std::string mode = "run";
    int firstCrashes = 0;
    {
        std::ifstream in(dir / "stub.mode");
        if (in) in >> mode >> firstCrashes;
    }
    int starts = 0;
    {
        std::ifstream in(dir / "stub.log");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("start ", 0) == 0) ++starts;
    }
    auto log = [&](const std::string& line) { std::ofstream(dir / "stub.log", std::ios::app) << line << "\n" << std::flush; };
    log("start " + std::to_string(getpid()));
    if (mode == "crash" || (mode == "crash-first" && starts < firstCrashes)) return 3;
    if (mode != "silent") platform::notifyServiceState(platform::ServiceState::Running, 0, 0);
    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (mode == "ignore-term") {
            log("term ignored");
            continue;
        }
        log("term Quon=" + std::to_string(platform::findProcessesByName("Quon").size()) +
            " PeerAgent=" + std::to_string(platform::findProcessesByName("PeerAgent").size()));
        platform::notifyServiceState(platform::ServiceState::StopPending, 0, 0);
        return 0;
    }
}
