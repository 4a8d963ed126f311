#pragma once
// The test build of PeerAgent: the shipped program's sources built once more
// (tests/peeragent/agent/), never installed or shipped, which also takes
// shorter limits from a file beside it. Tests that need those limits run a
// copy of it in a folder of their own, under the name "PeerAgent".
//
//   agent_test_build::install(folder, {"sessionLimitMs=300", "pollIntervalMs=100"});
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace agent_test_build {

// The file of "<key>=<positive count>" lines beside the program; its keys:
// workers, retryEveryMs, retryForMs, sessionLimitMs, connectTimeoutMs,
// detectDeadlineMs, stunTimeoutMs, natTypeWaitMs, pollIntervalMs, punchTimeoutMs.
inline constexpr const char* kTuningFile = "PeerAgentTest.properties";

// Writes the tuning file into `folder` (none when `lines` is empty).
inline bool writeTuning(const std::filesystem::path& folder, const std::vector<std::string>& lines) {
    std::error_code ec;
    std::filesystem::remove(folder / kTuningFile, ec);
    if (lines.empty()) return true;
    std::ofstream out(folder / kTuningFile);
    for (const auto& line : lines) out << line << "\n";
    return static_cast<bool>(out.flush());
}

#ifdef QUON_BINARY_DIR
inline std::filesystem::path program() { return std::filesystem::path(QUON_BINARY_DIR) / "tests" / "PeerAgentTestBuild"; }

// The test build as `folder`/PeerAgent with the tuning file beside it.
inline bool install(const std::filesystem::path& folder, const std::vector<std::string>& lines) {
    std::error_code ec;
    std::filesystem::remove(folder / "PeerAgent", ec);  // a copy that ran may still be mapped
    std::filesystem::copy_file(program(), folder / "PeerAgent", ec);
    return !ec && writeTuning(folder, lines);
}
#endif

}  // namespace agent_test_build
