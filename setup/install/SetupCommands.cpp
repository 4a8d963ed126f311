#include "setup/install/SetupCommands.h"

#include <mutex>

#include "platform/Opener.h"
#include "setup/common/SetupProcesses.h"

namespace {

std::mutex g_mutex;
SetupCommandRunner g_runner;
SetupOpenRunner g_openRunner;

}  // namespace

platform::StopSignal& SetupCommandStop() {
    static platform::StopSignal* stop = new platform::StopSignal();  // raised from any thread until the end
    return *stop;
}

void SetSetupCommandRunner(SetupCommandRunner runner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runner = std::move(runner);
}

platform::RunResult RunSetupCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return RunSetupCommandLines(argv, timeout, {});
}

platform::RunResult RunSetupCommandLines(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                         const std::function<void(const std::string&)>& onLine) {
    SetupCommandRunner runner;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        runner = g_runner;
    }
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
    if (SetupCommandStop().raised()) {
        result.stopped = true;
        return result;
    }
    if (runner) {
        result = runner(argv, timeout);
    } else {
        platform::SpawnOptions options;
        options.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
        options.ownProcessGroup = true;
        options.stop = &SetupCommandStop();
        if (onLine) options.onOutput = take;
        result = platform::runProcess(argv, timeout, options);
    }
    if (onLine) {
        // What arrived after the last read, or all of a test runner's output.
        if (result.out.size() > handed) take(result.out.data() + handed, result.out.size() - handed);
        if (!pending.empty()) onLine(pending);
    }
    return result;
}

void SetSetupOpenRunner(SetupOpenRunner runner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_openRunner = std::move(runner);
}

bool OpenPageAsUser(const std::string& address) {
    SetupOpenRunner runner;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        runner = g_openRunner;
    }
    if (runner) return platform::openAddress(address, runner);
    return platform::openAddress(address, [](const std::string&, const std::vector<std::string>& args) {
        auto program = platform::findOpenHandler();
        if (!program) return false;
        return platform::spawnDetached(*program, args, InvokingUserSpawnOptions()).has_value();
    });
}
