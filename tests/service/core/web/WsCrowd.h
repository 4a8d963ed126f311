#pragma once
// The ws_crowd helper program run as a child: many WebSocket clients at once,
// held open until this object goes (its standard input then closes). Ended and
// reaped by pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

class WsCrowd {
public:
    struct Outcome {
        int upgraded = -1, refused = -1, failed = -1;
    };

    // Each step of a client (connect, handshake, answer) waits at most `stepTimeoutMs`.
    WsCrowd(std::uint16_t port, const std::string& path, const std::string& token, int count, int threads,
            int stepTimeoutMs = 20000) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<std::string> args = {WS_CROWD, std::to_string(port), path, token, std::to_string(count),
                                         std::to_string(threads), std::to_string(stepTimeoutMs)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, WS_CROWD, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        hold_ = in[1];
        report_ = out[0];
    }
    ~WsCrowd() { release(); }
    WsCrowd(const WsCrowd&) = delete;
    WsCrowd& operator=(const WsCrowd&) = delete;

    // The helper's count line, once every attempt has ended; all -1 when it
    // did not come within `limit`.
    Outcome wait(std::chrono::milliseconds limit) {
        Outcome o;
        std::string line;
        auto end = std::chrono::steady_clock::now() + limit;
        while (report_ >= 0 && line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return o;
            pollfd p{report_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(report_, buf, sizeof buf);
            if (n <= 0) return o;
            line.append(buf, static_cast<size_t>(n));
        }
        std::sscanf(line.c_str(), "upgraded %d refused %d failed %d", &o.upgraded, &o.refused, &o.failed);
        return o;
    }

    // Closes every connection of the crowd and reaps the helper.
    void release() {
        if (hold_ >= 0) ::close(hold_);
        if (report_ >= 0) ::close(report_);
        hold_ = report_ = -1;
        if (pid_ <= 0) return;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (i == 500) kill(pid_, SIGKILL);
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    int report_ = -1;
};
