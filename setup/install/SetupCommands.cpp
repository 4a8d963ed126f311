#include "setup/install/SetupCommands.h"

#include <mutex>

#include "platform/Opener.h"
#include "setup/install/SetupProcesses.h"

namespace {

std::mutex g_mutex;
SetupCommandRunner g_runner;
SetupOpenRunner g_openRunner;

}  // namespace

void SetSetupCommandRunner(SetupCommandRunner runner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runner = std::move(runner);
}

platform::RunResult RunSetupCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    SetupCommandRunner runner;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        runner = g_runner;
    }
    if (runner) return runner(argv, timeout);
    platform::SpawnOptions options;
    options.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
    return platform::runProcess(argv, timeout, options);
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
