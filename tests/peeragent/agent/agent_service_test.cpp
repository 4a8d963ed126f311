// The real QuonService with the real PeerAgent beside it: the service starts
// the agent, whose link passes the gate with its secret and subscribes; stopping
// the service ends the agent.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "test_support/ServiceProgram.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string agentLog(const fs::path& folder) {
    std::string all;
    if (fs::exists(folder / "logs"))
        for (auto& e : fs::directory_iterator(folder / "logs"))
            if (e.path().filename().string().starts_with("PeerAgent_")) all += readWholeFile(e.path());
    return all;
}

bool running(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct ServiceGuard {
    pid_t pid = -1;
    ~ServiceGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitExit(pid);
        }
    }
};

}  // namespace

TEST(AgentE2EService, ServiceStartsTheAgentWhichSubscribesAndEndsWithTheService) {
    ServiceProgram f;
    fs::copy_file(fs::path(QUON_RUN_DIR) / "PeerAgent", f.dir.path() / "PeerAgent");
    ServiceGuard guard;
    auto started = startOnFreePorts(f);
    ASSERT_GT(started.pid, 0) << f.log();
    guard.pid = started.pid;

    const std::string second = "websocket subscribe sent {\"method\": \"subscribe\", \"topic\":\"/topic/p2p/vpn/disconnect\"}";
    ASSERT_TRUE(eventually([&] { return agentLog(f.dir.path()).find(second) != std::string::npos; }))
        << agentLog(f.dir.path()) << f.log();
    std::string log = agentLog(f.dir.path());
    // The agent's main thread wrote the line: its thread id is the agent's pid.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("\\[TID:([0-9]+)\\] websocket subscribe sent")));
    const pid_t agent = static_cast<pid_t>(std::stol(m[1]));
    EXPECT_TRUE(running(agent));
    EXPECT_LT(log.find("/topic/p2p/vpn/connect\"}"), log.find(second));

    kill(started.pid, SIGINT);
    EXPECT_EQ(waitExit(started.pid), 0);
    guard.pid = -1;
    EXPECT_TRUE(eventually([&] { return !running(agent); }, 10s)) << agentLog(f.dir.path());
}
