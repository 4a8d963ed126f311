/*
 * Runs the installer's external commands through the host's runner with apt's non-interactive
 * setting and a process group of their own. RunSetupCommandLines also splits standard output into
 * lines for a callback. An AptDpkgWatch fed from the output decides, through mayEnd, whether a
 * stop or time-out may still end the command. The run's RunSignals carry the stop request in and
 * CommandFinishing out.
 */
#include "setup/install/SetupCommands.h"

#include "platform/Opener.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/RuntimeLists.h"

platform::RunResult RunSetupCommand(SetupHost& host, RunSignals& signals, const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) {
    return RunSetupCommandLines(host, signals, argv, timeout, {});
}

platform::RunResult RunSetupCommandLines(SetupHost& host, RunSignals& signals, const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         const std::function<void(const std::string&)>& onLine) {
    std::string pending;
    size_t handed = 0;
    // Bytes are appended to pending and each complete line is cut off, so a line split across two
    // reads is handed over once, whole. handed counts every byte passed in, for the tail handling
    // after the run.
    auto take = [&](const char* data, size_t size) {
        handed += size;
        pending.append(data, size);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            onLine(line);
        }
    };
    platform::RunResult result;
    if (signals.CommandStop.raised()) {
        result.stopped = true;
        return result;
    }
    AptDpkgWatch watch;
    platform::SpawnOptions options;
    options.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
    options.ownProcessGroup = true;
    options.stop = &signals.CommandStop;
    options.onOutput = [&](const char* data, size_t size) {
        watch.Feed(data, size);
        if (onLine) take(data, size);
    };
    options.mayEnd = [&] {
        // Before apt's first "pmstatus:" line the runner may end the command; after it, ending is
        // refused and CommandFinishing shows that the command is being let run to its end.
        if (!watch.DpkgStarted()) return true;
        signals.CommandFinishing.store(true);
        return false;
    };
    result = host.RunCommand(argv, timeout, options);
    // The flag is cleared after every run, so a later command does not start out marked as
    // finishing.
    signals.CommandFinishing.store(false);
    if (onLine) {
        // What arrived after the last read, or all of a test runner's output.
        if (result.out.size() > handed) take(result.out.data() + handed, result.out.size() - handed);
        if (!pending.empty()) onLine(pending);
    }
    return result;
}

bool OpenPageAsUser(SetupHost& host, const std::vector<EnvironmentChange>& changed, const std::string& address) {
    return platform::openAddress(address, [&](const std::string& program, const std::vector<std::string>& args) {
        return host.StartOpener(program, args, changed);
    });
}
