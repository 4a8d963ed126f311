#pragma once
// A private network namespace holding only loopback, named uniquely for this
// process, deleted by exact name; runInNetns runs code on a thread inside one.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "platform/Process.h"
#include "test_support/NetnsThread.h"

inline std::string findIpTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "ip";
}

class PrivateNetns {
public:
    explicit PrivateNetns(const std::string& tag) : name_("q" + std::to_string(getpid()) + "-" + tag) {}
    ~PrivateNetns() {
        if (!created_) return;
        auto del = platform::runProcess({findIpTool(), "netns", "del", name_}, std::chrono::seconds(10));
        if (!del.started || del.exitCode != 0)
            std::cerr << "cannot delete network namespace " << name_ << ": " << del.err << "\n";
    }
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;

    // Empty when made; otherwise why not (a reason to skip).
    std::optional<std::string> create() {
        if (geteuid() != 0) return std::string("needs root for network namespaces");
        auto add = platform::runProcess({findIpTool(), "netns", "add", name_}, std::chrono::seconds(10));
        if (!add.started || add.exitCode != 0) return "cannot create a network namespace: " + add.err;
        created_ = true;
        auto lo = platform::runProcess({findIpTool(), "-n", name_, "link", "set", "lo", "up"}, std::chrono::seconds(10));
        if (lo.exitCode != 0) return "cannot bring up loopback: " + lo.err;
        return std::nullopt;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
};
