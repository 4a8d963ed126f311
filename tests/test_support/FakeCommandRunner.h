#pragma once
// A fake command runner and clock for the WireGuard control layer, handed to
// a WireGuardControl through options(). Each command is recorded (its words
// joined by blanks) and answered by `answer`; every command costs `commandCost`
// of fake time and sleeping moves the clock to the wake-up time.
//
//   FakeCommandRunner fake;             // outlives the control made with it
//   WireGuardControl control(paths, fake.options());
//   fake.answer = [](const auto& argv) { return FakeCommandRunner::out(0, ""); };
//
// Members may be changed from the test thread while no command runs; code
// under test on other threads reaches them only under `mutex`.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wireguard/Tunnel.h"
#include "service/vpn/WireGuardControl.h"
#include "test_support/TempDir.h"

// A program folder for fake runners: its wireGuard/wireguard and wireGuard/wg
// exist (empty, 0755, in a private folder of this process), so they pass the
// program trust check that every command goes through before any runner.
// Made at the first call, removed at the process's end.
inline const std::filesystem::path& fakeProgramFolder() {
    struct Folder {
        TempDir dir;
        Folder() {
            std::filesystem::create_directories(dir.path() / "wireGuard");
            for (const char* name : {"wireguard", "wg"}) {
                const auto file = dir.path() / "wireGuard" / name;
                std::ofstream(file) << "";
                std::filesystem::permissions(file, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
            }
        }
    };
    static Folder folder;
    return folder.dir.path();
}

// The path the commands of a system program (`ip`) start, as the trust check gives it.
inline std::string systemProgram(const std::string& name) { return platform::wireguard::findProgram(name); }

// Its two programs' paths as text.
inline std::string fakeWireguardProgram() { return (fakeProgramFolder() / "wireGuard" / "wireguard").string(); }
inline std::string fakeWgProgram() { return (fakeProgramFolder() / "wireGuard" / "wg").string(); }

class FakeCommandRunner {
public:
    using Answer = std::function<CommandOutput(const std::vector<std::string>& argv)>;

    explicit FakeCommandRunner(std::filesystem::path netClassDir = "/nonexistent/net")
        : netClassDir_(std::move(netClassDir)) {}
    FakeCommandRunner(const FakeCommandRunner&) = delete;
    FakeCommandRunner& operator=(const FakeCommandRunner&) = delete;

    // The runner, clock and sleep of this fake, over its adapter folder.
    WireGuardControlOptions options() {
        WireGuardControlOptions h;
        h.runner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            Answer reply;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex);
                commands.push_back(join(argv));
                clock += commandCost;
                reply = answer;
            }
            return reply ? reply(argv) : CommandOutput{};
        };
        h.now = [this] { return now(); };
        h.sleepUntil = [this](std::chrono::steady_clock::time_point t) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            ++sleeps;
            clock = std::max(clock, t);
        };
        h.netClassDir = netClassDir_;
        return h;
    }

    // A command that ran with this exit code and output.
    static CommandOutput out(int code, std::string text) { return {true, code, std::move(text)}; }

    static std::string join(const std::vector<std::string>& argv) {
        std::string s;
        for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
        return s;
    }

    std::chrono::steady_clock::time_point now() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return clock;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        clock += d;
    }

    std::recursive_mutex mutex;
    std::vector<std::string> commands;
    std::chrono::steady_clock::time_point clock{};
    std::chrono::milliseconds commandCost{0};
    int sleeps = 0;
    Answer answer;  // empty: the command cannot start

private:
    std::filesystem::path netClassDir_;
};
