#pragma once
// Runs testbed/stun_server.py (under `timeout`, optionally inside a network
// namespace) for one test and reads what it logged. Ended by pid.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Netns.h"
#include "platform/Process.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

#ifndef QUON_SOURCE_DIR
#error "StunStandIn.h needs QUON_SOURCE_DIR"
#endif

struct StunStandInConfig {
    std::vector<std::string> addrs = {"127.0.0.1", "127.0.0.2"};
    int port = 0;  // 0: free ports chosen by the server
    int altPort = 0;
    int feedbackPort = 0;
    std::string script = "{}";  // per-test scripting, JSON
    std::string netns;          // run inside this namespace when set
    int lifetimeSeconds = 55;   // the server ends by itself after this long
};

class StunStandIn {
public:
    StunStandIn() = default;
    ~StunStandIn() { stop(); }
    StunStandIn(const StunStandIn&) = delete;
    StunStandIn& operator=(const StunStandIn&) = delete;

    // Starts the server and waits (bounded) until every socket is bound.
    bool start(const StunStandInConfig& config) {
        config_ = config;
        auto log = dir_.path() / "log.jsonl";
        auto ready = dir_.path() / "ready.json";
        auto scriptFile = dir_.path() / "script.json";
        std::ofstream(scriptFile) << config.script;
        std::vector<std::string> args = {std::to_string(config.lifetimeSeconds + 5), "/usr/bin/python3",
                                         std::string(QUON_SOURCE_DIR) + "/testbed/stun_server.py"};
        for (const auto& a : config.addrs) args.insert(args.end(), {"--addr", a});
        args.insert(args.end(), {"--port", std::to_string(config.port), "--alt-port", std::to_string(config.altPort),
                                 "--feedback-port", std::to_string(config.feedbackPort), "--script",
                                 scriptFile.string(), "--log", log.string(), "--ready", ready.string(),
                                 "--lifetime", std::to_string(config.lifetimeSeconds)});
        std::optional<pid_t> pid;
        if (config.netns.empty()) {
            pid = platform::spawnDetached("/usr/bin/timeout", args);
        } else {
            std::vector<std::string> full = {"netns", "exec", config.netns, "/usr/bin/timeout"};
            full.insert(full.end(), args.begin(), args.end());
            pid = platform::spawnDetached(findIpTool(), full);
        }
        if (!pid) return false;
        pid_ = *pid;
        // Ready once the file is there, given up when the server ended first.
        bool done = false;
        waitUntil(
            [&] {
                if (std::filesystem::exists(ready)) {
                    auto j = nlohmann::json::parse(readWholeFile(ready), nullptr, false);
                    if (!j.is_discarded()) {
                        port_ = j.value("port", 0);
                        altPort_ = j.value("alt_port", 0);
                        feedbackPort_ = j.value("feedback_port", 0);
                        done = port_ > 0;
                    }
                    return true;
                }
                return !platform::processExists(pid_);
            },
            std::chrono::seconds(5), std::chrono::milliseconds(10));
        return done;
    }

    void stop() {
        if (pid_ <= 1) return;
        kill(pid_, SIGTERM);  // `timeout` passes it on to the server
        waitUntil([this] { return !platform::processExists(pid_); }, std::chrono::seconds(2), std::chrono::milliseconds(10));
        if (platform::processExists(pid_)) platform::killPidGuarded(pid_);
        pid_ = -1;
    }

    int port() const { return port_; }
    int altPort() const { return altPort_; }
    int feedbackPort() const { return feedbackPort_; }

    // Logged records whose "event" is `event`.
    std::vector<nlohmann::json> events(const std::string& event) const {
        std::vector<nlohmann::json> out;
        std::istringstream in(readWholeFile(dir_.path() / "log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }

    // Requests seen for one test number.
    int requests(int test) const {
        int n = 0;
        for (const auto& j : events("request"))
            if (j.value("test", -1) == test) ++n;
        return n;
    }

    // The verdict datagrams received; waits up to `wait` for the first one.
    std::vector<nlohmann::json> feedback(std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
        std::vector<nlohmann::json> f;
        waitUntil([&] { return !(f = events("feedback")).empty(); }, wait, std::chrono::milliseconds(10));
        return f;
    }

private:

    TempDir dir_;
    StunStandInConfig config_;
    pid_t pid_ = -1;
    int port_ = 0;
    int altPort_ = 0;
    int feedbackPort_ = 0;
};
