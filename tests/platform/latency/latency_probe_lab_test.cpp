// The ICMP prober against a real network stack: two private network namespaces
// joined by a veth pair, made and removed by this test. The probe runs on a
// thread that entered the first namespace, so nothing leaves the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "platform/LatencyProbe.h"
#include "platform/Process.h"
#include "test_support/Lab.h"

namespace {

using namespace std::chrono_literals;

bool run(const std::vector<std::string>& argv) {
    auto r = platform::runProcess(argv, 10s);
    return r.started && !r.timedOut && r.exitCode == 0;
}

class EchoNamespaces {
public:
    EchoNamespaces() : a_(lab::defaultPrefix() + "pa"), b_(lab::defaultPrefix() + "pb") {}
    ~EchoNamespaces() {
        // Exact names, made by this test only.
        if (madeA_) run({"ip", "netns", "del", a_});
        if (madeB_) run({"ip", "netns", "del", b_});
    }
    bool up() {
        madeA_ = run({"ip", "netns", "add", a_});
        madeB_ = madeA_ && run({"ip", "netns", "add", b_});
        return madeB_ && run({"ip", "-n", a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b_}) &&
               run({"ip", "-n", a_, "addr", "add", "10.77.0.1/24", "dev", "va"}) &&
               run({"ip", "-n", b_, "addr", "add", "10.77.0.2/24", "dev", "vb"}) &&
               run({"ip", "-n", a_, "link", "set", "va", "up"}) && run({"ip", "-n", b_, "link", "set", "vb", "up"}) &&
               run({"ip", "-n", a_, "link", "set", "lo", "up"}) && run({"ip", "-n", b_, "link", "set", "lo", "up"});
    }
    // Runs `probe` on a thread inside the first namespace.
    template <typename Probe>
    bool inA(Probe probe) {
        bool entered = false;
        std::thread t([&] {
            int fd = open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) probe();
        });
        t.join();
        return entered;
    }

private:
    std::string a_, b_;
    bool madeA_ = false, madeB_ = false;
};

}  // namespace

TEST(IcmpLatencyProber, EchoTimeInsidePrivateNamespaces) {
    if (auto why = lab::skipReason()) GTEST_SKIP() << *why;
    EchoNamespaces ns;
    ASSERT_TRUE(ns.up());

    platform::IcmpLatencyProber prober;
    platform::EchoOutcome peer, self, silent;
    ASSERT_TRUE(ns.inA([&] {
        peer = prober.echo(*platform::parseDottedIpv4("10.77.0.2"), 1000ms);
        self = prober.echo(*platform::parseDottedIpv4("127.0.0.1"), 1000ms);
        // No host has this address: no reply within the time-out.
        silent = prober.echo(*platform::parseDottedIpv4("10.77.0.3"), 1000ms);
    }));
    EXPECT_EQ(peer.kind, platform::EchoOutcome::Kind::Reply) << peer.error;
    EXPECT_GE(peer.roundTripMs, 0);
    EXPECT_LT(peer.roundTripMs, 1000);
    EXPECT_EQ(self.kind, platform::EchoOutcome::Kind::Reply) << self.error;
    EXPECT_EQ(silent.kind, platform::EchoOutcome::Kind::NoReply);
    EXPECT_EQ(silent.roundTripMs, -1);
}
