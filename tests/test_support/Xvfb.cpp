/*
 * Starts and stops a private Xvfb server and runs helper programs beside it. start() spawns Xvfb
 * under `timeout` through spawn(), gives it the write end of a pipe as descriptor 3, reads the
 * display number the server writes there and exports it as DISPLAY; stop() ends that child by the
 * pid kept in pid_. spawn() and run() are static and serve any helper: run() wraps spawn() in
 * `timeout -s KILL` and waits for the exit code. Every child gets this process's environment, so
 * helpers see the DISPLAY that start() set.
 */
#include "test_support/Xvfb.h"

#include "test_support/PollUntil.h"

std::string Xvfb::unavailableReason() {
    if (findProgram("Xvfb").empty()) return "no X server binary: Xvfb is not installed (package xvfb)";
    return {};
}

// Walks PATH entry by entry; empty entries are skipped, so "/usr/bin::/bin" tries "/usr/bin" and
// then "/bin", and a trailing colon ends the loop once start passes the string's size.
std::string Xvfb::findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool Xvfb::start(int width, int height, int lifetimeSeconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
    // Kept away from 3, so that the dup2 below always makes a new descriptor.
    int high = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    // The low original is closed at once; when fcntl fails, high is -1 and only the read end is
    // left to close.
    close(fds[1]);
    fds[1] = high;
    if (high < 0) {
        close(fds[0]);
        return fail("fcntl failed");
    }
    const std::string log = (dir_.path() / "xvfb.log").string();
    // `timeout -s TERM` ends a server that is never stopped after lifetimeSeconds; "-displayfd 3"
    // makes Xvfb pick a free display and write its number and a newline to descriptor 3.
    std::vector<std::string> argv = {"timeout",
                                     "-s",
                                     "TERM",
                                     std::to_string(lifetimeSeconds),
                                     "Xvfb",
                                     "-displayfd",
                                     "3",
                                     "-screen",
                                     "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten",
                                     "tcp",
                                     "-wr"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that standard error lands in the same log file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    pid_ = spawn(argv, &fa);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copy of the write end; otherwise read() would never see the end of the
    // stream when Xvfb exits without reporting.
    close(fds[1]);
    if (pid_ <= 0) {
        close(fds[0]);
        return fail("cannot start Xvfb");
    }
    std::string number;
    // Generous: on a loaded machine the server may take long to report, and a
    // pipe closed too early ends it ("Cannot write display number to fd 3").
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        // Zero is the end of the stream (Xvfb died or closed the pipe), negative an error; either
        // way no number will come.
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        stop();
        return fail("Xvfb reported no display: " + readWholeFile(log));
    }
    // A report of "99\n" gives the display ":99"; bytes after the first newline are ignored.
    display_ = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    return true;
}

void Xvfb::stop() {
    // Covers a server never started (-1) and one already stopped, so the destructor may call this
    // again.
    if (pid_ <= 1) return;
    testsupport::stopChild(pid_);
    pid_ = -1;
}

std::filesystem::path Xvfb::artefactsDir() {
    std::filesystem::path dir = std::filesystem::path(QUON_BINARY_DIR) / "test-artefacts";
    std::error_code ec;
    // Failure to create the directory is ignored; the path is returned either way.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string Xvfb::screenshot(const std::string& name) const {
    std::string path = (artefactsDir() / (name + ".png")).string();
    // Removes a picture of an earlier run so that a failed capture cannot leave an old file to be
    // returned.
    std::filesystem::remove(path);
    if (run({"import", "-display", display_, "-window", "root", path}, 20) != 0) return {};
    return std::filesystem::exists(path) ? path : std::string();
}

pid_t Xvfb::spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                  const std::string& outFile) {
    posix_spawn_file_actions_t own;
    if (!actions) {
        posix_spawn_file_actions_init(&own);
        posix_spawn_file_actions_addopen(&own, 0, "/dev/null", O_RDONLY, 0);
        if (!outFile.empty())
            posix_spawn_file_actions_addopen(&own, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Without caller actions, every descriptor from 3 upwards is closed in the child; standard
        // output stays inherited when outFile is empty.
        posix_spawn_file_actions_addclosefrom_np(&own, 3);
    }
    // posix_spawnp takes non-const char pointers, so the arguments are copied into strings whose
    // buffers may be handed out.
    std::vector<std::string> copy = argv;
    std::vector<char*> cargv;
    for (auto& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], actions ? actions : &own, nullptr, cargv.data(), environ);
    if (!actions) posix_spawn_file_actions_destroy(&own);
    return rc == 0 ? pid : -1;
}

int Xvfb::run(const std::vector<std::string>& argv, int limitSeconds) {
    std::vector<std::string> full = {"timeout", "-s", "KILL", std::to_string(limitSeconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = spawn(full);
    if (pid <= 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A helper killed by a signal, including one killed by `timeout`, gives -1 rather than an exit
    // code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
