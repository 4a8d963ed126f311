#pragma once
// Running the built setup programs on the private X server under a private
// test root: the command line, helper programs run to their end, a visible
// page found by a pixel of its button, and a whole installation through the
// built `Install`. Include after SkinGuiSupport.h (Xlib's macros).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessTable.h"
#include "test_support/OwnProcesses.h"
#include "test_support/WaitUntil.h"

namespace built_setup {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename P>
bool waitFor(P pred, std::chrono::seconds limit) {
    return waitUntil(std::move(pred), limit, std::chrono::milliseconds(50));
}

// The output of a helper program run to its end.
inline std::string output(const std::vector<std::string>& argv, const fs::path& file) {
    std::vector<std::string> full = {"timeout", "-s", "KILL", "20"};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = Xvfb::spawn(full, nullptr, file.string());
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return readFile(file);
}

// A test root the setup programs can work in: a temporary folder and a desktop.
inline void prepareTestRoot(const fs::path& root) {
    fs::permissions(root, fs::perms(0755));
    for (const char* d : {"tmp", "home/Desktop", "scratch"}) fs::create_directories(root / d);
    fs::permissions(root / "tmp", fs::perms(01777));
}

// `argv` run with the test root as the only world it sees (and `extraEnv`,
// "NAME=value" each).
inline std::vector<std::string> underTestRoot(const fs::path& root, const std::vector<std::string>& argv,
                                              const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"env", "QUON_TEST_ROOT=" + root.string(), "HOME=" + (root / "home").string(),
                                    "XDG_CONFIG_HOME=" + (root / "home" / ".config").string(),
                                    "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.insert(env.end(), argv.begin(), argv.end());
    return env;
}

// The origin of a visible window named by the regular expression `name`
// (and of process `pid`, when given) whose pixel at (dx, dy) from its origin
// is `colour`.
inline std::optional<std::pair<int, int>> findPage(const std::string& name, int dx, int dy, COLORREF colour,
                                                   const fs::path& scratch, pid_t pid = 0) {
    std::vector<std::string> search = {"xdotool", "search", "--onlyvisible"};
    if (pid > 0) search.insert(search.end(), {"--all", "--pid", std::to_string(pid)});
    search.insert(search.end(), {"--name", name});
    std::istringstream ids(output(search, scratch / "ids"));
    std::string window;
    while (std::getline(ids, window)) {
        std::istringstream in(output({"xdotool", "getwindowgeometry", "--shell", window}, scratch / "geo"));
        std::string line;
        std::optional<int> x, y;
        while (std::getline(in, line)) {
            if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
        }
        if (x && y && closeTo(skin_gui::screenAt(*x + dx, *y + dy), colour, 8)) return std::make_pair(*x, *y);
    }
    return std::nullopt;
}

// findPage for the first process below `folder` whose program file is named `program`,
// waiting for it at most `limit`.
inline std::optional<std::pair<int, int>> pageOfProgram(const fs::path& folder, const std::string& program,
                                                        const std::string& name, int dx, int dy, COLORREF colour,
                                                        const fs::path& scratch, std::chrono::seconds limit) {
    std::optional<std::pair<int, int>> page;
    waitFor(
        [&] {
            auto pids = processesBelow(folder, program);
            return !pids.empty() && (page = findPage(name, dx, dy, colour, scratch, pids.front())).has_value();
        },
        limit);
    return page;
}

// A left click at (x, y) on the screen.
inline int clickAt(int x, int y) {
    return skin_gui::xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// Starts `argv` on the test's display with standard output and standard
// error into `log`.
inline pid_t spawnLogged(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const pid_t pid = Xvfb::spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The built installer run under `root`; killed at the end if still running.
class InstallerRun {
public:
    // Both output streams go to its log.
    InstallerRun(const fs::path& root, const fs::path& scratch, const std::vector<std::string>& extraEnv = {})
        : log_(scratch / "install.out") {
        pid_ = spawnLogged(underTestRoot(root, {(fs::path(QUON_RUN_DIR) / "Install").string()}, extraEnv), log_);
    }
    ~InstallerRun() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    InstallerRun(const InstallerRun&) = delete;
    InstallerRun& operator=(const InstallerRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const { return readFile(log_); }

    // On the install page: `folder` typed over the default, then Install; on
    // the progress page the end button once it shows. `shot` is called with
    // "installer" when the install page shows and "finished" at the end
    // button. Answers what went wrong; empty when the installer ended with 0.
    std::string install(const fs::path& folder, const fs::path& scratch,
                        const std::function<void(const std::string&)>& shot = {}) {
        std::optional<std::pair<int, int>> page;
        // The page, found by its title (earlier pages of the run carry it
        // too), once its Install button shows.
        if (!waitFor([&] { return (page = findPage("^Quon$", 241 + 4, 302 + 16, 0x5A8600, scratch)).has_value(); },
                     std::chrono::seconds(60)))
            return "no install page: " + log();
        const auto [wx, wy] = *page;
        if (shot) shot("installer");
        if (skin_gui::xdotool({"mousemove", "--sync", std::to_string(wx + 200), std::to_string(wy + 218), "click", "1",
                               "key", "ctrl+a", "type", "--delay", "5", folder.string()}) != 0)
            return "typing the folder failed";
        if (clickAt(wx + 288, wy + 317) != 0) return "clicking Install failed";
        // The progress page's end button (241, 274, 96 x 32), green when finished.
        if (!waitFor([&] { return closeTo(skin_gui::screenAt(wx + 241 + 4, wy + 274 + 16), 0x5A8600, 8); },
                     std::chrono::seconds(120)))
            return "no end button: " + log();
        if (shot) shot("finished");
        if (clickAt(wx + 288, wy + 289) != 0) return "clicking the end button failed";
        int status = -1;
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(60)))
            return "the installer did not end";
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the installer failed: " + log();
        return "";
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

}  // namespace built_setup
