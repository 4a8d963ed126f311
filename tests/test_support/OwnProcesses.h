#pragma once
// The processes a test may end: those whose program file lies in a folder
// of the test's own (or whose pid it holds). Never a process found by its
// name alone: another run's program may share it.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/ProcessTable.h"

// Every process whose program lies below `folder` (links in it resolved),
// with the file name `name` when one is given; this process left out.
inline std::vector<pid_t> processesBelow(const std::filesystem::path& folder, const std::string& name = {}) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    if (ec || !real.is_absolute() || !real.has_relative_path()) return found;
    const std::string prefix = (real / "").string();
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
        if (pid == ::getpid()) continue;
        const auto program = platform::processProgramPath(pid);
        if (!program || program->rfind(prefix, 0) != 0) continue;
        if (!name.empty() && fs::path(*program).filename() != name) continue;
        found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Ends every process whose program lies below `folder` (SIGKILL).
inline void endProcessesBelow(const std::filesystem::path& folder) {
    for (pid_t pid : processesBelow(folder)) platform::killPidGuarded(pid);
}
