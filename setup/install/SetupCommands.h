#pragma once
// The commands the installer runs (package manager, font cache) go through
// one runner: an argument vector and a time-out, never a shell. Tests put a
// fake in its place.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"

using SetupCommandRunner =
    std::function<platform::RunResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// Empty: platform::runProcess with the environment value
// DEBIAN_FRONTEND=noninteractive added, the command leading a process group
// of its own and ended with that group when SetupCommandStop is raised.
void SetSetupCommandRunner(SetupCommandRunner runner);
// Raised by a confirmed cancel: the running command ends at once (the
// result says `stopped`) and no later command starts. A test's runner
// watches it itself.
platform::StopSignal& SetupCommandStop();
platform::RunResult RunSetupCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// The same, handing each line of standard output (without its line end) to
// `onLine` as it arrives; a test's runner has its output handed over at its end.
platform::RunResult RunSetupCommandLines(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                         const std::function<void(const std::string&)>& onLine);

// Starting a program without waiting: the page opener's starter. Tests put a
// recorder in place of the real one.
using SetupOpenRunner = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
void SetSetupOpenRunner(SetupOpenRunner runner);

// Opens an http(s) address with the desktop's handler; in an elevated run as
// the user who started the installer, never as root.
bool OpenPageAsUser(const std::string& address);
