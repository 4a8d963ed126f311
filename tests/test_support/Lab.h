#pragma once
// Network-namespace lab for tests (root only): the topology of testbed/lab/topo.sh
// under a prefix unique to this test process ("q<pid>-" by default), NAT modes
// from testbed/lab/nat.sh, and commands run inside a namespace. Only the
// namespaces made here are ever deleted, by exact name.
//
//   if (auto why = lab::skipReason({.wireguardGo = true})) GTEST_SKIP() << *why;
//   lab::Lab net;
//   ASSERT_TRUE(net.up()) << net.lastError();
//   net.exec("client", {"ping", "-c1", "198.19.1.20"});
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

#ifndef QUON_SOURCE_DIR
#error "Lab.h needs QUON_SOURCE_DIR (set by quon_test)"
#endif

namespace lab {

struct Needs {
    bool wireguardGo = false;  // wireguard-go, wg and /dev/net/tun
    bool nftables = false;     // nft and conntrack for nat.sh
};

inline std::string defaultPrefix() { return "q" + std::to_string(getpid()) + "-"; }

inline bool runs(const std::vector<std::string>& argv) {
    auto r = platform::runProcess(argv, std::chrono::seconds(10));
    return r.started && !r.timedOut && r.exitCode == 0;
}

// Why the lab cannot run here, or nullopt when it can.
inline std::optional<std::string> skipReason(Needs needs = {}) {
    if (geteuid() != 0) return std::string("lab test: needs root (network namespaces)");
    if (!runs({"ip", "netns", "list"})) return std::string("lab test: `ip netns` is not available");
    // Creating a namespace can still be forbidden (unprivileged container).
    std::string probe = defaultPrefix() + "probe";
    if (!runs({"ip", "netns", "add", probe})) return std::string("lab test: cannot create network namespaces");
    runs({"ip", "netns", "del", probe});
    if (needs.wireguardGo) {
        if (!runs({"wireguard-go", "--version"})) return std::string("lab test: wireguard-go is not installed");
        if (!runs({"wg", "--version"})) return std::string("lab test: wg (wireguard-tools) is not installed");
        if (access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("lab test: /dev/net/tun is not available");
    }
    if (needs.nftables) {
        if (!runs({"nft", "--version"})) return std::string("lab test: nft is not installed");
        if (!runs({"conntrack", "--version"})) return std::string("lab test: conntrack is not installed");
    }
    return std::nullopt;
}

class Lab {
public:
    static constexpr const char* kRoles[] = {"client", "natc", "inet", "natr", "remote"};

    explicit Lab(std::string prefix = defaultPrefix()) : prefix_(std::move(prefix)) {}
    ~Lab() { down(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    const std::string& prefix() const { return prefix_; }
    // Namespace name of a role ("client", "natc", "inet", "natr", "remote").
    std::string ns(const std::string& role) const { return prefix_ + role; }
    const std::string& lastError() const { return error_; }

    // Builds the topology; fails (touching nothing) when one of its names exists.
    bool up() {
        auto list = platform::runProcess({"ip", "netns", "list"}, std::chrono::seconds(10));
        for (const char* role : kRoles) {
            std::string name = ns(role);
            for (size_t at = list.out.find(name); at != std::string::npos; at = list.out.find(name, at + 1)) {
                bool startOk = at == 0 || list.out[at - 1] == '\n';
                size_t end = at + name.size();
                bool endOk = end == list.out.size() || list.out[end] == ' ' || list.out[end] == '\n';
                if (startOk && endOk) {
                    error_ = "namespace " + name + " exists already";
                    return false;
                }
            }
        }
        owned_ = true;
        auto r = script("topo.sh", {"up"});
        if (!r) down();
        return r;
    }

    void down() {
        if (!owned_) return;
        script("topo.sh", {"down"});
        owned_ = false;
    }

    // nat.sh in the namespace of `role` (e.g. "natc", "c-wan", "198.18.1.20", "prc").
    bool nat(const std::string& role, const std::string& wanIf, const std::string& lanHost, const std::string& mode,
             bool hairpin = false) {
        std::vector<std::string> args = {ns(role), wanIf, lanHost, mode};
        if (hairpin) args.push_back("hairpin");
        return script("nat.sh", args);
    }

    // Runs argv inside the namespace of `role` (or a full namespace name).
    platform::RunResult exec(const std::string& roleOrNs, const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::vector<std::string> full = {"ip", "netns", "exec", nsName(roleOrNs)};
        full.insert(full.end(), argv.begin(), argv.end());
        return platform::runProcess(full, timeout);
    }

    // The same command vector with the namespace prefix, for runners of code under test.
    std::vector<std::string> wrap(const std::string& roleOrNs, const std::vector<std::string>& argv) const {
        std::vector<std::string> full = {"ip", "netns", "exec", nsName(roleOrNs)};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

private:
    std::string nsName(const std::string& roleOrNs) const {
        for (const char* role : kRoles)
            if (roleOrNs == role) return ns(role);
        return roleOrNs;
    }

    bool script(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/bash", std::string(QUON_SOURCE_DIR) + "/testbed/lab/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::SpawnOptions options;
        options.extraEnv = {"LAB_PREFIX=" + prefix_};
        auto r = platform::runProcess(argv, std::chrono::seconds(60), options);
        if (r.started && !r.timedOut && r.exitCode == 0) return true;
        error_ = name + " failed: " + r.err;
        return false;
    }

    std::string prefix_;
    std::string error_;
    bool owned_ = false;
};

}  // namespace lab
