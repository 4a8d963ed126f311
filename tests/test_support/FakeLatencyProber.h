#pragma once
// A latency prober that sends nothing: every echo gets `outcome`, host names
// resolve only through `hosts`. Records the addresses it was asked for.
#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LatencyProbe.h"

class FakeLatencyProber : public platform::LatencyProber {
public:
    std::optional<in_addr> resolveIpv4(const std::string& host) override {
        std::lock_guard<std::mutex> lock(mutex);
        resolved.push_back(host);
        auto it = hosts.find(host);
        if (it == hosts.end()) return std::nullopt;
        return platform::parseDottedIpv4(it->second);
    }
    platform::EchoOutcome echo(in_addr address, std::chrono::milliseconds timeout) override {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        std::lock_guard<std::mutex> lock(mutex);
        echoed.push_back(text);
        lastTimeout = timeout;
        return outcome;
    }

    std::mutex mutex;
    platform::EchoOutcome outcome{platform::EchoOutcome::Kind::Reply, 7, 0};
    std::map<std::string, std::string> hosts;  // name -> dotted address
    std::vector<std::string> echoed;           // dotted addresses, in order
    std::vector<std::string> resolved;         // names looked up
    std::chrono::milliseconds lastTimeout{0};
};
