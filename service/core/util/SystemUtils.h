#pragma once
// Small system helpers of the service: its own path and folder, version texts,
// the gate of the programs it starts and the local port probe.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

// Full path of the running program, computed once; empty when unreadable.
std::filesystem::path getModulePath();
// Folder of the running program, computed once.
std::filesystem::path getExeDirectory();

// "Linux Version: <kernel release>", or "Unknown".
std::string getWindowsVersionText();
// The program's version as "%u.%u.%u.%u", or "Unknown Version".
std::string getFileVersionText();

// Refusals already told, so that a program refused on every monitor tick is
// told once until the reason changes.
class ProgramRefusals {
public:
    // True when `problem` is not what was told last about `program` (and notes it).
    bool firstTime(const std::string& program, const std::string& problem);
    // The program may run again: a later refusal is told anew.
    void cleared(const std::string& program);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> told_;  // program -> its last refusal
};

// The one gate of every program the service starts from its folder (the
// agent, wireGuard/wireguard, wireGuard/wg): platform::checkProgramTrust at
// each start, so that a program, or a folder holding it or its link, that
// another local user may change never runs as the service's user. The path to
// start is the resolved one. Nothing when the program is missing (`missing`
// set when given) or refused: then one CRITICAL line names `what` and why
// (once per reason with `told`).
std::optional<std::filesystem::path> trustedProgramPath(const std::filesystem::path& program, const std::string& what,
                                                        bool* missing = nullptr, ProgramRefusals* told = nullptr);

// True when TCP port `port` on 127.0.0.1 is taken.
bool isPortInUse(int port);
