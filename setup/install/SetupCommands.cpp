#include "setup/install/SetupCommands.h"

#include "platform/Opener.h"
#include "setup/common/SetupProcesses.h"

namespace {

// Watches standard output for a line that begins with apt's "pmstatus:".
class PackageChangeWatch {
public:
    void feed(const char* data, size_t size) {
        for (size_t i = 0; i < size && !changing_; ++i) {
            const char c = data[i];
            if (c == '\n') {
                atLineStart_ = true;
                matched_ = 0;
                continue;
            }
            if (atLineStart_ && c == kMark[matched_]) {
                if (++matched_ == sizeof kMark - 1) changing_ = true;
                continue;
            }
            atLineStart_ = false;
        }
    }
    bool changing() const { return changing_; }

private:
    static constexpr char kMark[] = "pmstatus:";
    bool atLineStart_ = true;
    size_t matched_ = 0;
    bool changing_ = false;
};

}  // namespace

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
    if (ctx.CommandRunner) {
        result = ctx.CommandRunner(argv, timeout);
    } else {
        PackageChangeWatch watch;
        platform::SpawnOptions options;
        options.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
        options.ownProcessGroup = true;
        options.stop = &ctx.CommandStop;
        options.onOutput = [&](const char* data, size_t size) {
            watch.feed(data, size);
            if (onLine) take(data, size);
        };
        options.mayEnd = [&] {
            if (!watch.changing()) return true;
            ctx.CommandFinishing.store(true);
            return false;
        };
        result = platform::runProcess(argv, timeout, options);
        ctx.CommandFinishing.store(false);
    }
    if (onLine) {
        // What arrived after the last read, or all of a test runner's output.
        if (result.out.size() > handed) take(result.out.data() + handed, result.out.size() - handed);
        if (!pending.empty()) onLine(pending);
    }
    return result;
}

bool OpenPageAsUser(const SetupContext& ctx, const std::string& address) {
    if (ctx.OpenRunner) return platform::openAddress(address, ctx.OpenRunner);
    return platform::openAddress(address, [&ctx](const std::string&, const std::vector<std::string>& args) {
        auto program = platform::findOpenHandler();
        if (!program) return false;
        return platform::spawnDetached(*program, args, InvokingUserSpawnOptions(ctx.ChangedEnvironment)).has_value();
    });
}
