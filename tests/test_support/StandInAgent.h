#pragma once
// The scripted stand-in agent as the service starts it: copied into the
// test's folder under a name of its own ("stand-in-agent": nothing that looks
// for the product's processes by name takes it for one), its journal and scenario files named through
// QUON_AGENT_LOG / QUON_AGENT_SCENARIO, and a launcher over it that may start
// it again after 50 ms. The two variables are the process's: one StandInAgent
// at a time.
//
//   StandInAgent agent(STAND_IN_AGENT, dir.path());
//   agent.writeScenario(R"({"connect": []})");
//   agent.launcher().start(port);
//   agent.journalLines("message ");
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class PeerAgentLauncher;

namespace testsupport {

class StandInAgent {
public:
    // program: the stand-in's build (the test target's STAND_IN_AGENT).
    StandInAgent(const std::filesystem::path& program, const std::filesystem::path& folder);
    // Ends the agent, then clears the two variables.
    ~StandInAgent();
    StandInAgent(const StandInAgent&) = delete;
    StandInAgent& operator=(const StandInAgent&) = delete;

    PeerAgentLauncher& launcher() { return *launcher_; }
    const std::filesystem::path& journal() const { return journal_; }

    // The scenario (JSON text) every agent started from now on reads.
    void writeScenario(const std::string& json) const;

    std::string journalText() const;
    // Journal lines beginning with `prefix`, without it.
    std::vector<std::string> journalLines(const std::string& prefix) const;

private:
    std::filesystem::path program_, journal_, scenario_;
    std::unique_ptr<PeerAgentLauncher> launcher_;
};

}  // namespace testsupport
