// The real QuonService with a stand-in peer agent in its program folder: the
// agent is started with the peer-link port and its secret, its link reaches
// the hub through the gate, a lost link starts a new agent, and stopping the
// service ends the agent without a new start.
#include <signal.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "test_support/ServiceProgram.h"
#include "test_support/WsTestClient.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Pids of the agents that connected, in order, from the agent log.
std::vector<pid_t> connectedAgents(const std::string& log, int port) {
    std::vector<pid_t> pids;
    std::regex re("connected pid=([0-9]+) port=" + std::to_string(port));
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
    return pids;
}

bool running(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends the service when a check fails half-way; the normal path waits for its exit.
struct ServiceGuard {
    pid_t pid = -1;
    ~ServiceGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitExit(pid);
        }
    }
};

// The agent keeps trying until its first link is up, as the real agent does;
// once linked, it ends with the link.
void installAgent(const ServiceProgram& f) {
    const fs::path script = f.dir.path() / "stand-in-agent";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "i=0\n"
                          << "while [ $i -lt 200 ]; do\n"
                          << "  '" << STAND_IN_AGENT << "' \"$@\" &\n"
                          << "  child=$!\n"
                          << "  wait $child\n"
                          << "  grep -q \"connected pid=$child \" \"$QUON_AGENT_LOG\" && exit 0\n"
                          << "  i=$((i+1)); sleep 0.05\n"
                          << "done\n";
    f.usePeerAgent(script);
}

}  // namespace

TEST(HubProgram, AgentLinkRestartAndStop) {
    ServiceProgram f;
    installAgent(f);
    const fs::path agentLog = f.dir.path() / "agent.log";
    setenv("QUON_AGENT_LOG", agentLog.c_str(), 1);
    ServiceGuard guard;
    auto started = startOnFreePorts(f);
    ASSERT_GT(started.pid, 0) << f.log();
    const int port = started.port;
    pid_t service = guard.pid = started.pid;
    const int peerPort = port + 1;

    // The first agent connects with its secret and is greeted and answered.
    ASSERT_TRUE(eventually([&] { return readWholeFile(agentLog).find(R"(message {"errorCode":0,"message":"success."})") != std::string::npos; }))
        << readWholeFile(agentLog) << f.log();
    auto agents = connectedAgents(readWholeFile(agentLog), peerPort);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_NE(readWholeFile(agentLog).find("message o\n"), std::string::npos);

    // A client without the secret (and without the cookie) does not get in.
    WsTestClient stranger(static_cast<uint16_t>(peerPort));
    EXPECT_FALSE(stranger.connect("/api/app/quon/veskvpn/p2p/websocket",
                                  {{"X-Quon-Peer-Secret", "guess"}}));
    EXPECT_EQ(stranger.status(), 401);

    // The agent's link is lost: a new agent with the same port connects.
    ASSERT_EQ(kill(agents[0], SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return connectedAgents(readWholeFile(agentLog), peerPort).size() == 2; }))
        << readWholeFile(agentLog) << f.log();
    EXPECT_TRUE(eventually([&] { return f.log().find("P2P connection lost: ") != std::string::npos; }));
    pid_t second = connectedAgents(readWholeFile(agentLog), peerPort)[1];

    // Stopping the service ends the agent and starts no other: once the
    // service has exited, nothing is left that could start one.
    kill(service, SIGINT);
    EXPECT_EQ(waitExit(service), 0);
    guard.pid = -1;
    EXPECT_TRUE(eventually([&] { return !running(second); }, 10s));
    EXPECT_EQ(connectedAgents(readWholeFile(agentLog), peerPort).size(), 2u);
    unsetenv("QUON_AGENT_LOG");
}
