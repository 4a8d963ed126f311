/*
 * Lists processes from the numeric entries of /proc, reads each one's program path from its exe
 * link and its parent from its stat line, and uses these to find processes by program file name or
 * by folder and to end a whole process tree. allPids supplies the sorted pid list that every
 * search walks, so results come out lowest pid first. descendantProcesses expands one snapshot of
 * parent links breadth-first. killProcessTree repeats that snapshot while stopping processes, then
 * hands each stopped pid to killPidGuarded.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/KnownFolders.h"
#include "platform/Process.h"

namespace platform {
namespace {

// Keeps only /proc names made entirely of digits, so entries like "self" are skipped. Values
// outside 1 to 2^30-1 are dropped before the cast to pid_t. The closing sort gives every caller
// ascending pids.
std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (!*n || !std::all_of(n, n + std::char_traits<char>::length(n), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        long v = std::strtol(n, nullptr, 10);
        if (v > 0 && v < (1L << 30)) pids.push_back(static_cast<pid_t>(v));
    }
    closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Refuses pid 1 or lower, since kill treats 0 and negative values as process groups, and refuses
// this process. Returns true only when kill itself succeeds.
bool signalGuarded(pid_t pid, int sig) {
    if (pid <= 1 || pid == getpid()) return false;
    return kill(pid, sig) == 0;
}

}  // namespace

// readlink fails for a process that is gone or not readable by us. The kernel appends " (deleted)"
// when the program file was removed, so "/opt/x/tool (deleted)" becomes "/opt/x/tool", the path it
// was started from.
std::optional<std::string> processProgramPath(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::string> processProgramName(pid_t pid) {
    auto path = processProgramPath(pid);
    if (!path) return std::nullopt;
    auto slash = path->rfind('/');
    // A path without '/' is returned whole.
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

std::vector<pid_t> findProcessesByName(const std::string& name) {
    std::vector<pid_t> found;
    if (name.empty()) return found;
    const pid_t self = getpid();
    std::string scope;
    // Appending an empty component gives the root a trailing separator. The prefix test then
    // accepts "/tmp/t1/bin/x" but not "/tmp/t10/bin/x".
    if (auto root = testRoot()) scope = (*root / "").string();
    for (pid_t pid : allPids()) {
        if (pid == self) continue;
        auto path = processProgramPath(pid);
        if (!path || (!scope.empty() && path->rfind(scope, 0) != 0)) continue;
        auto slash = path->rfind('/');
        std::string program = slash == std::string::npos ? *path : path->substr(slash + 1);
        if (equalNoCase(program, name)) found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> findProcessesIn(const std::string& folder, const std::string& name) {
    std::vector<pid_t> found;
    if (folder.empty() || name.empty()) return found;
    // A folder removed meanwhile keeps the name its programs were started from.
    std::error_code ec;
    // canonical fails once the folder no longer exists. The lexically normalised name still
    // matches the exe links of programs started from it.
    std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) real = std::filesystem::path(folder).lexically_normal();
    if (!real.is_absolute()) return found;
    // "/opt/app/" normalises to an empty filename, so the trailing separator is dropped to compare
    // equal with program.parent_path().
    if (!real.has_filename()) real = real.parent_path();
    const pid_t self = getpid();
    for (pid_t pid : allPids()) {
        if (pid == self) continue;
        auto path = processProgramPath(pid);
        if (!path) continue;
        const std::filesystem::path program(*path);
        // The folder must match exactly, with case, while the file name is compared without case.
        if (program.parent_path() == real && equalNoCase(program.filename().string(), name)) found.push_back(pid);
    }
    return found;
}

std::optional<pid_t> parentProcess(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold blanks and ')', so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = -1;
    // After ')' the first field is the state letter and the second is the parent pid. A missing or
    // negative value gives nullopt.
    if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
    return static_cast<pid_t>(ppid);
}

// Each round collects the children whose parent is in the current frontier. `seen` keeps a pid
// from being listed twice and ends the loop even if reused pids form a cycle. Example: links
// (7,5), (9,7), descendants of 5 gives [7] then [9], so the result is [7, 9]. pid itself is never
// included.
std::vector<pid_t> descendantProcesses(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> links;  // (child, parent)
    for (pid_t p : allPids())
        if (auto parent = parentProcess(p)) links.emplace_back(p, *parent);
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{pid};
    std::set<pid_t> seen{pid};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (auto [child, parent] : links)
            if (std::find(frontier.begin(), frontier.end(), parent) != frontier.end() && seen.insert(child).second)
                next.push_back(child);
        out.insert(out.end(), next.begin(), next.end());
        frontier = std::move(next);
    }
    return out;
}

int killProcessTree(pid_t pid) {
    if (pid <= 1 || pid == getpid() || !processExists(pid)) return 0;
    // Freeze top-down, looking again until no unfrozen descendant turns up:
    // a child forked before its parent stopped is caught on the next pass.
    std::set<pid_t> frozen;
    // The root is recorded as frozen even if SIGSTOP fails, so it still receives the kill.
    signalGuarded(pid, SIGSTOP);
    frozen.insert(pid);
    // At most 100 passes; a pass that finds no new descendant ends the loop early.
    for (int pass = 0; pass < 100; ++pass) {
        bool more = false;
        for (pid_t d : descendantProcesses(pid)) {
            if (d == getpid() || !frozen.insert(d).second) continue;
            signalGuarded(d, SIGSTOP);
            more = true;
        }
        if (!more) break;
    }
    int killed = 0;
    // The set is visited in ascending pid order, not tree order, which is harmless because every
    // member is already stopped. Only pids for which killPidGuarded returns true are counted.
    for (pid_t p : frozen)
        if (killPidGuarded(p)) ++killed;
    return killed;
}

}  // namespace platform
