#pragma once
// The process table (/proc): processes found by the file name of their
// program and ended with SIGKILL, alone or with every descendant. No command
// is run for any of it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The file name of the program `pid` runs (base name of /proc/<pid>/exe, a
// " (deleted)" mark dropped); nullopt when it cannot be read (gone, or
// another user's process while we are not root).
std::optional<std::string> processProgramName(pid_t pid);
// The full path of that program.
std::optional<std::string> processProgramPath(pid_t pid);

// Every process whose program's file name equals `name`, compared without
// case, lowest pid first. This process is never listed. Under a test root
// (QUON_TEST_ROOT) only programs below that root are listed, so a test never
// ends another run's processes.
std::vector<pid_t> findProcessesByName(const std::string& name);

// Every process whose program is the file `name` (compared without case)
// directly in `folder` (its real path: links in it resolved), lowest pid
// first; a program file deleted since it started still counts. This process
// is never listed; an empty or relative folder lists nothing.
std::vector<pid_t> findProcessesIn(const std::string& folder, const std::string& name);

// The parent of `pid` (PPid of /proc/<pid>/stat); nullopt when it is gone.
std::optional<pid_t> parentProcess(pid_t pid);

// Every descendant of `pid` (children by PPid, their children, ...).
std::vector<pid_t> descendantProcesses(pid_t pid);

// Ends `pid` and all its descendants: the tree is frozen top-down with
// SIGSTOP (a stopped process forks no more), then each member gets SIGKILL.
// pid 1 or lower and this process are never signalled. Returns how many
// processes were sent SIGKILL.
int killProcessTree(pid_t pid);

}  // namespace platform
