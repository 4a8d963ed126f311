#pragma once
// The commands the installer runs (package manager, font cache) go through
// the host's runner (SetupHost::RunCommand): an argument vector and a
// time-out, never a shell.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "setup/common/SetupContext.h"

// The host's RunCommand with the environment value DEBIAN_FRONTEND=noninteractive added, the command leading
// a process group of its own and ended with that group when the run's
// CommandStop (`signals`) is raised or its time-out passes. Once CommandStop is raised no
// command starts (the result says `stopped`); a test's host watches it
// itself.
//
// Except once apt has begun to run dpkg (an apt status line "pmstatus:",
// which apt writes before it starts dpkg, in a session of its own): ending
// apt then would leave dpkg behind, still changing the package database, or
// stop between two dpkg runs with packages unpacked but not set up. Such a
// command runs to its own end (CommandFinishing meanwhile),
// and its result is its own.
[[nodiscard]] platform::RunResult RunSetupCommand(SetupHost& host, RunSignals& signals, const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout);
// The same, handing each line of standard output (without its line end) to
// `onLine` as it arrives; a test's runner has its output handed over at its end.
[[nodiscard]] platform::RunResult RunSetupCommandLines(SetupHost& host, RunSignals& signals, const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         const std::function<void(const std::string&)>& onLine);

// Opens an http(s) address with the desktop's handler; in an elevated run as
// the user who started the installer, never as root (the host's StartOpener),
// with the environment values `changed` as they were.
[[nodiscard]] bool OpenPageAsUser(SetupHost& host, const std::vector<EnvironmentChange>& changed, const std::string& address);
