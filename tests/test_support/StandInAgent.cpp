#include "test_support/StandInAgent.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "service/core/agent/PeerAgentLauncher.h"
#include "test_support/TempDir.h"

namespace testsupport {

namespace fs = std::filesystem;

StandInAgent::StandInAgent(const fs::path& program, const fs::path& folder)
    : program_(folder / "stand-in-agent"), journal_(folder / "agent.log"), scenario_(folder / "scenario.json") {
    fs::copy_file(program, program_);
    fs::permissions(program_, fs::perms::owner_all);
    setenv("QUON_AGENT_LOG", journal_.c_str(), 1);
    setenv("QUON_AGENT_SCENARIO", scenario_.c_str(), 1);
    PeerAgentLauncherOptions options;
    options.program = program_.string();
    options.minSpacing = std::chrono::milliseconds(50);
    launcher_ = std::make_unique<PeerAgentLauncher>(options);
}

StandInAgent::~StandInAgent() {
    // The launcher goes first, while the variables still name this folder's files.
    launcher_.reset();
    unsetenv("QUON_AGENT_LOG");
    unsetenv("QUON_AGENT_SCENARIO");
}

void StandInAgent::writeScenario(const std::string& json) const {
    std::ofstream(scenario_) << json;
}

std::string StandInAgent::journalText() const { return readWholeFile(journal_); }

std::vector<std::string> StandInAgent::journalLines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(journalText());
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

}  // namespace testsupport
