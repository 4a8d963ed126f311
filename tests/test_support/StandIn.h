#pragma once
// A stand-in of testbed/ run as a child: /usr/bin/python3 under `timeout`, its
// report lines on standard output captured in a private file. Ended by pid
// (SIGTERM reaches the script through `timeout`), always reaped; stop()
// returns once nothing the script started runs any more.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/TempDir.h"

extern char** environ;

class StandIn {
public:
    StandIn() = default;
    ~StandIn() { stop(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // script: file name under testbed/. prefix: e.g. {"ip", "netns", "exec", name}
    // to run it in a namespace.
    void start(const std::string& script, const std::vector<std::string>& args, int lifetimeSeconds = 60,
               const std::vector<std::string>& prefix = {});

    void stop();

    std::vector<std::string> lines() const;

    std::string errors() const { return readWholeFile(err_); }

    int count(const std::string& head) const;

    // The rest of the first report line starting with `head`, waiting (bounded) for it.
    std::optional<std::string> waitFor(const std::string& head,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The port of the first line "<head>IP:PORT", 0 when it never came.
    int port(const std::string& head) const;

    // The rest of every report line starting with `head`, in order.
    std::vector<std::string> all(const std::string& head) const;

    // Sends one line to the side channel on 127.0.0.1 (the port of the "side "
    // line) and answers the line that comes back; empty when none came in time.
    std::string sideMessage(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    TempDir dir_;
    std::string out_, err_;
    pid_t pid_ = -1;
};
