// A program that keeps one instance per user: the first start listens and
// records what later starts hand over (into $QUON_PROBE_OUT, one line per
// message: "A" or "C" and each argument in hex), ending after
// $QUON_PROBE_COUNT messages; a later start hands over its arguments, or an
// activate request when it has none, and ends.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/Instance.h"

namespace {

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quon_instance_probe <name> [arguments...]\n";
        return 2;
    }
    const char* out = std::getenv("QUON_PROBE_OUT");
    const char* countText = std::getenv("QUON_PROBE_COUNT");
    int wanted = countText ? std::atoi(countText) : 1;
    std::string name = argv[1];

    platform::InstanceLock lock(name);
    if (lock.state() == platform::InstanceLock::State::Failed) {
        std::cerr << "quon_instance_probe: cannot take the instance lock\n";
        return 2;
    }
    if (lock.state() == platform::InstanceLock::State::TakenByOther) {
        platform::InstanceMessage m;
        for (int i = 2; i < argc; ++i) m.arguments.emplace_back(argv[i]);
        m.kind = m.arguments.empty() ? platform::InstanceMessage::Kind::Activate
                                     : platform::InstanceMessage::Kind::CommandLine;
        return platform::InstanceChannel::send(name, lock.folder(), m) ? 0 : 3;
    }
    if (!out) {
        std::cerr << "quon_instance_probe: QUON_PROBE_OUT is not set\n";
        return 2;
    }
    std::mutex mu;
    std::condition_variable cv;
    int received = 0;
    std::ofstream log(out, std::ios::app);
    auto channel = platform::InstanceChannel::listen(name, lock.folder(), [&](const platform::InstanceMessage& m) {
        std::lock_guard<std::mutex> g(mu);
        std::string line = m.kind == platform::InstanceMessage::Kind::Activate ? "A" : "C";
        for (const auto& a : m.arguments) line += " " + hex(a);
        log << line << "\n" << std::flush;
        ++received;
        cv.notify_all();
    });
    if (!channel) {
        std::cerr << "quon_instance_probe: cannot listen\n";
        return 2;
    }
    {
        std::lock_guard<std::mutex> g(mu);
        log << "ready\n" << std::flush;
    }
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return received >= wanted; });
    return 0;
}
