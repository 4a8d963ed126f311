// The punch between two network namespaces, each behind its own NAT made with
// nftables (plain masquerade: port-restricted cone on both sides), against the
// stand-in remote device; afterwards a datagram from the punched port comes
// back echoed, so the hole outlives the punch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>

#include "hole_punch/PunchHarness.h"
#include "test_support/Lab.h"

namespace {

using namespace punch_test;

// Moves the calling thread into a named network namespace until the end of the scope.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& name) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~NetnsScope() {
        if (entered_) setns(home_, CLONE_NEWNET);
        if (home_ >= 0) close(home_);
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

// Who is first decides the path: a device that punched before us has opened
// its NAT, so our first packet reaches it and it answers with a response; one
// that starts after us finds our NAT open and its request reaches us first.
TEST(HolePunchLab, PortRestrictedConeOnBothSides) {
    if (auto why = lab::skipReason({.nftables = true})) GTEST_SKIP() << *why;
    enablePunchLog();
    struct Case {
        const char* what;
        bool deviceFirst;
        const char* firstHeard;  // the first punch packet the device receives
    } cases[] = {
        {"device punches first", true, "request "},
        {"we punch first", false, "response "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab::Lab net;
        ASSERT_TRUE(net.up()) << net.lastError();
        ASSERT_TRUE(net.nat("natc", "c-wan", "198.18.1.20", "prc")) << net.lastError();
        ASSERT_TRUE(net.nat("natr", "r-wan", "198.19.1.20", "prc")) << net.lastError();

        const std::string remotePublic = "192.0.2.2:5000";  // natr keeps the device's port
        RemoteDevice device;
        {
            // Sockets, adapter list and the punch itself belong to the client namespace.
            NetnsScope inClient(net.ns("client"));
            ASSERT_TRUE(inClient.entered());

            PunchRun run;
            int fd = udpSocket("198.18.1.20");
            ASSERT_GE(fd, 0);
            run.owner.mainSocket = fd;
            int port = localPort(fd);
            const std::string clientPublic = "198.51.100.2:" + std::to_string(port);  // natc keeps it too
            auto startDevice = [&] {
                device.start({"--sid", kSid, "--bind", "198.19.1.20:5000", "--peer", clientPublic},
                             {"ip", "netns", "exec", net.ns("remote")});
                ASSERT_TRUE(device.waitFor("requests sent").has_value()) << device.errors();
            };

            run.setPeers({peer(6, {makeAddr("192.0.2.2", 5000)}, makeAddr("198.19.1.20", 5000))});
            run.owner.punchType = HolePunch_SelectType(6, 1);
            if (c.deviceFirst) {
                startDevice();
                run.run();
            } else {
                // Our first packets (footprint) leave before the device exists;
                // its request then waits in our socket until the loop runs.
                ASSERT_EQ(udp_punch_start(&run.owner), 0);
                startDevice();
                timeval limit{20, 0};
                event_base_loopexit(run.base, &limit);
                event_base_dispatch(run.base);
            }

            ASSERT_EQ(run.successes, 1) << "device report:\n" << ::testing::PrintToString(device.lines());
            EXPECT_EQ(addrString(run.reported), remotePublic);
            EXPECT_EQ(run.owner.punchedSocket, fd);
            EXPECT_EQ(device.waitFor("endpoint "), clientPublic);
            auto lines = device.lines();
            auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("request ", 0) == 0 || l.rfind("response ", 0) == 0;
            });
            ASSERT_NE(first, lines.end());
            EXPECT_EQ(*first, c.firstHeard + clientPublic + " on 5000");

            // As the tunnel will: the punch's socket closes, a new one takes its
            // port and reaches the device through the same mappings.
            udp_punch_clear_internal(&run.owner);
            int again = udpSocket("198.18.1.20", port);
            ASSERT_GE(again, 0);
            const std::string hello = "through the hole";
            sockaddr_in to = makeAddr("192.0.2.2", 5000);
            ASSERT_EQ(sendto(again, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(hello.size()));
            bool echoed = false;
            for (int i = 0; i < 30 && !echoed; ++i)
                for (const auto& d : drain(again, std::chrono::milliseconds(100)))
                    if (std::string(d.begin(), d.end()) == hello) echoed = true;
            close(again);
            EXPECT_TRUE(echoed);
            EXPECT_EQ(device.waitFor("echo "), clientPublic + " " + std::to_string(hello.size()));
        }
        device.stop();
    }
}

}  // namespace
