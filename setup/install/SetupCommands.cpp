#include "setup/install/SetupCommands.h"

#include "platform/Opener.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/RuntimeLists.h"

platform::RunResult RunSetupCommand(SetupContext& ctx, const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) {
    return RunSetupCommandLines(ctx, argv, timeout, {});
}

platform::RunResult RunSetupCommandLines(SetupContext& ctx, const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         const std::function<void(const std::string&)>& onLine) {
    std::string pending;
    size_t handed = 0;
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
    if (ctx.CommandStop.raised()) {
        result.stopped = true;
        return result;
    }
    AptDpkgWatch watch;
    platform::SpawnOptions options;
    options.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
    options.ownProcessGroup = true;
    options.stop = &ctx.CommandStop;
    options.onOutput = [&](const char* data, size_t size) {
        watch.Feed(data, size);
        if (onLine) take(data, size);
    };
    options.mayEnd = [&] {
        if (!watch.DpkgStarted()) return true;
        ctx.CommandFinishing.store(true);
        return false;
    };
    result = ctx.Host().RunCommand(argv, timeout, options);
    ctx.CommandFinishing.store(false);
    if (onLine) {
        // What arrived after the last read, or all of a test runner's output.
        if (result.out.size() > handed) take(result.out.data() + handed, result.out.size() - handed);
        if (!pending.empty()) onLine(pending);
    }
    return result;
}

bool OpenPageAsUser(const SetupContext& ctx, const std::string& address) {
    return platform::openAddress(address, [&ctx](const std::string& program, const std::vector<std::string>& args) {
        return ctx.Host().StartOpener(program, args, ctx.ChangedEnvironment);
    });
}
