#pragma once
// Helpers of the lab tests of PeerAgent: programs run as children with a pipe
// on their standard input, and a fixture that makes a fresh lab per case.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/Lab.h"
#include "test_support/LabKillGuard.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

extern char** environ;

namespace nat_lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start of a Python script run with the agent's listenPort as its first
// argument: `s`, a UDP socket bound to that port on every address, tried again
// for 3 s while the agent lets the port go.
inline constexpr const char* kBindListenPort = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + 3
while True:
    try:
        s.bind(("0.0.0.0", int(sys.argv[1])))
        break
    except OSError:
        if time.monotonic() > end:
            raise
        time.sleep(0.05)
)";

// A program run as a child with a pipe on its standard input and its output
// in files; ended by closing the pipe, then by pid.
class Piped {
public:
    Piped() = default;
    ~Piped() { stop(); }
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;

    // grace: how long the program may take to end by itself once its input is closed.
    bool start(const std::vector<std::string>& argv, const fs::path& dir, const std::string& stem,
               std::chrono::milliseconds grace = 0ms) {
        grace_ = grace;
        out_ = dir / (stem + ".out");
        err_ = dir / (stem + ".err");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = argv;
        std::vector<char*> cargv;
        for (auto& a : args) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        if (rc != 0) {
            close(fds[1]);
            pid_ = -1;
            return false;
        }
        in_ = fds[1];
        return true;
    }

    bool send(const std::string& line) {
        std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The n-th (0-based) output line, waiting (bounded) for it.
    std::optional<std::string> line(size_t n, std::chrono::milliseconds limit) const {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                std::string text = readWholeFile(out_);
                size_t begin = 0;
                for (size_t i = 0;; ++i) {
                    size_t end = text.find('\n', begin);
                    if (end == std::string::npos) return false;  // only whole lines count
                    if (i == n) return (found = text.substr(begin, end - begin)), true;
                    begin = end + 1;
                }
            },
            limit);
        return found;
    }

    void stop() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ <= 0) return;
        if (!reaped(grace_)) {
            kill(pid_, SIGTERM);
            if (!reaped(5s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }
    const fs::path& outPath() const { return out_; }
    const fs::path& errPath() const { return err_; }

private:
    bool reaped(std::chrono::milliseconds limit) {
        return waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
    }

    pid_t pid_ = -1;
    int in_ = -1;
    std::chrono::milliseconds grace_{0};
    fs::path out_, err_;
};

// A fresh lab per case, under a prefix of its own, watched by a KillGuard.
template <class Param>
class LabTest : public ::testing::TestWithParam<Param> {
protected:
    bool makeLab() {
        signal(SIGPIPE, SIG_IGN);  // a child that ended early must not end the test through its pipe
        static int caseNumber = 0;  // cases of one process get prefixes of their own
        std::string prefix = lab::defaultPrefix() + std::to_string(++caseNumber) + "-";
        guard_ = std::make_unique<lab::KillGuard>(prefix);
        net_ = std::make_unique<lab::Lab>(prefix);
        return guard_->armed() && net_->up();
    }
    void dropLab() {
        net_.reset();  // namespaces deleted by exact name
        guard_.reset();
    }

    std::unique_ptr<lab::KillGuard> guard_;
    std::unique_ptr<lab::Lab> net_;
    TempDir dir_;
};

}  // namespace nat_lab
