#pragma once
// A private X server for `gui` tests: Xvfb on a free display (it picks the
// number itself and reports it through -displayfd), DISPLAY set for the case,
// ended by pid (SIGTERM through `timeout`, which bounds its life), screenshots
// saved into build/test-artefacts/.
//
//   if (auto why = Xvfb::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//   Xvfb x;
//   ASSERT_TRUE(x.start()) << x.error();
//   ... open windows, drive them with Xvfb::run({"xdotool", ...}) ...
//   x.screenshot("my_case");           // build/test-artefacts/my_case.png
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/TempDir.h"

extern char** environ;

class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Why no gui case can run on this machine; empty when Xvfb is there.
    static std::string unavailableReason();

    // The full path of `name` on PATH, or empty.
    static std::string findProgram(const std::string& name);

    // Starts the server with a screen of width × height × 24 and a white root
    // window, and sets DISPLAY (and NO_AT_BRIDGE) for this process.
    bool start(int width = 1024, int height = 768, int lifetimeSeconds = 300);

    void stop();

    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

    // build/test-artefacts/, made when missing.
    static std::filesystem::path artefactsDir();

    // A picture of the whole screen in build/test-artefacts/<name>.png; the path,
    // or empty when it could not be taken.
    std::string screenshot(const std::string& name) const;

    // Starts a helper program (argument vector, PATH searched) with standard
    // output into `outFile` when given; the pid, or -1.
    static pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions = nullptr,
                       const std::string& outFile = {});

    // Runs a helper to its end under `timeout`; its exit code, or -1.
    static int run(const std::vector<std::string>& argv, int limitSeconds = 20);

private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};
