// Hole punching on 127.0.0.1 against the stand-in remote device (and against
// plain test sockets where the packets themselves are the point).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include "hole_punch/PunchHarness.h"

namespace {

using namespace punch_test;
using std::chrono::milliseconds;

constexpr int kAnyNat = 6;  // port-restricted cone
constexpr int kDependent = 8;

class HolePunchLoopback : public ::testing::Test {
protected:
    void SetUp() override { enablePunchLog(); }

    // The client's main socket, handed to the punch (which closes it).
    int mainSocket(PunchRun& run) {
        int fd = udpSocket("127.0.0.1");
        EXPECT_GE(fd, 0);
        run.owner.mainSocket = fd;
        return fd;
    }

    // A socket nobody reads: an address where requests go unanswered.
    int quiet() {
        int fd = udpSocket("127.0.0.1");
        quiet_.push_back(fd);
        return fd;
    }

    void TearDown() override {
        for (int fd : quiet_) close(fd);
    }

    std::vector<int> quiet_;
};

TEST_F(HolePunchLoopback, DeviceAnswersOurRequestsResponseFirst) {
    RemoteDevice device;
    device.start({"--sid", kSid, "--bind", "127.0.0.1:0"});
    int devicePort = device.listenPort();
    ASSERT_GT(devicePort, 0) << device.errors();

    PunchRun run;
    int fd = mainSocket(run);
    int mainPort = localPort(fd);
    run.setPeers({peer(kAnyNat, {makeAddr("127.0.0.1", devicePort)})});
    run.owner.timing.timeoutMs = 5000;
    run.run();

    ASSERT_EQ(run.startResult, 0);
    ASSERT_EQ(run.successes, 1);
    EXPECT_EQ(run.errors, 0);
    EXPECT_EQ(addrString(run.reported), "127.0.0.1:" + std::to_string(devicePort));
    EXPECT_EQ(addrString(run.owner.peerAddress), addrString(run.reported));
    EXPECT_EQ(run.owner.punchedSocket, fd);
    EXPECT_EQ(run.owner.secondSocket, -1);
    EXPECT_EQ(run.owner.ctx.state, kPunchState_Idle);
    // The device heard our request first and took our main socket as its endpoint.
    EXPECT_EQ(device.waitFor("request "), "127.0.0.1:" + std::to_string(mainPort) + " on " + std::to_string(devicePort));
    EXPECT_EQ(device.waitFor("endpoint "), "127.0.0.1:" + std::to_string(mainPort));
}

// The device's request reaches us before anything of ours reaches it: we answer,
// it answers our response, and that response ends the punch. With a
// dependent-mapping client the device finds our port by sweeping p..p+16.
TEST_F(HolePunchLoopback, DeviceRequestsFirstRequestThenResponse) {
    struct Case {
        const char* what;
        int portOffset;  // the port the device is told, relative to our real one
        int clientNat;
    } cases[] = {
        {"device knows our port", 0, kAnyNat},
        {"device sweeps from 5 below our port", -5, kDependent},
        {"device sweeps up to 16 above the told port", -16, kDependent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PunchRun run;
        int fd = mainSocket(run);
        int mainPort = localPort(fd);
        int silent = quiet();
        RemoteDevice device;
        device.start({"--sid", kSid, "--bind", "127.0.0.1:0", "--interval", "0.05", "--peer",
                      "127.0.0.1:" + std::to_string(mainPort + c.portOffset), "--peer-nat",
                      std::to_string(c.clientNat)});
        int devicePort = device.listenPort();
        ASSERT_GT(devicePort, 0) << device.errors();

        // Our own requests go to the silent socket only.
        run.setPeers({peer(kAnyNat, {makeAddr("127.0.0.1", localPort(silent))})});
        run.owner.punchType = HolePunch_SelectType(c.clientNat, 1);
        run.owner.timing.timeoutMs = 5000;
        run.run();

        ASSERT_EQ(run.successes, 1);
        EXPECT_EQ(addrString(run.reported), "127.0.0.1:" + std::to_string(devicePort));
        EXPECT_EQ(run.owner.punchedSocket, fd);
        auto lines = device.lines();
        auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.rfind("request ", 0) == 0 || l.rfind("response ", 0) == 0; });
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(*first, "response 127.0.0.1:" + std::to_string(mainPort) + " on " + std::to_string(devicePort));
        EXPECT_EQ(device.waitFor("endpoint "), "127.0.0.1:" + std::to_string(mainPort));
        EXPECT_EQ(countPackType(drain(silent), kPunchPack_Response), 0);
    }
}

// A peer behind a dependent-mapping NAT sends from ports near the one it
// announced: a NATed side sweeps p..p+16 of it; for other peers only p is
// tried. An open side guesses no port: it sends to p alone and answers the
// peer's own request.
TEST_F(HolePunchLoopback, PortSweepForDependentMappingPeer) {
    struct Case {
        int ownNat;
        int peerNat;
        int offset;  // announced port = device port - offset
        bool punched;
    } cases[] = {
        {kAnyNat, kDependent, 9, true},
        {kAnyNat, kDependent, 16, true},
        {kAnyNat, kDependent, 17, false},  // beyond the sweep
        {kAnyNat, kAnyNat, 9, false},
        {0, kDependent, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("own natType " + std::to_string(c.ownNat) + ", peer natType " + std::to_string(c.peerNat) +
                     " offset " + std::to_string(c.offset));
        RemoteDevice device;
        device.start({"--sid", kSid, "--bind", "127.0.0.1:0"});
        int devicePort = device.listenPort();
        ASSERT_GT(devicePort, c.offset) << device.errors();

        PunchRun run;
        mainSocket(run);
        run.owner.ownNatType = c.ownNat;
        run.setPeers({peer(c.peerNat, {makeAddr("127.0.0.1", devicePort - c.offset)})});
        run.owner.timing.timeoutMs = 600;  // random-port probing (from 1.5 s) stays out of this
        run.run();

        EXPECT_EQ(run.successes, c.punched ? 1 : 0);
        EXPECT_EQ(run.errors, c.punched ? 0 : 1);
        if (c.punched) {
            EXPECT_EQ(addrString(run.reported), "127.0.0.1:" + std::to_string(devicePort));
        } else {
            EXPECT_EQ(device.count("request "), 0) << "the device heard a guess";
        }
    }
}

// The device never hears the main socket (a filter), so only an extra socket
// can reach it: for type 3 one opened on a random port from the rand-ack start
// on; for the cone types a NIC socket sending to the peer's private address.
// The socket that gets the answer is handed to the owner as its second socket,
// every other extra socket is closed.
TEST_F(HolePunchLoopback, AnswerOnAnExtraSocketHandsItToTheOwner) {
    struct Case {
        const char* what;
        int punchType;
        bool devicePrivate;  // the device is the peer's private address (else its public one)
    } cases[] = {
        {"type 3, random-port socket", 3, false},
        {"type 1, NIC socket to the private address", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PunchRun run;
        int baseline = openFdCount();
        int fd = mainSocket(run);
        RemoteDevice device;
        device.start({"--sid", kSid, "--bind", "127.0.0.1:0", "--deaf-to", "127.0.0.1:" + std::to_string(localPort(fd))});
        int devicePort = device.listenPort();
        ASSERT_GT(devicePort, 0) << device.errors();

        sockaddr_in deviceAddr = makeAddr("127.0.0.1", devicePort);
        run.setPeers({c.devicePrivate ? peer(kAnyNat, {}, deviceAddr) : peer(kAnyNat, {deviceAddr})});
        run.owner.punchType = c.punchType;
        run.owner.timing = {.timeoutMs = 10000, .intervalMs = 20, .resendPeriodMs = 100, .randAckStartMs = 200, .maxfds = 4, .openWaitMs = 0};
        run.run();

        ASSERT_EQ(run.successes, 1);
        EXPECT_EQ(addrString(run.reported), "127.0.0.1:" + std::to_string(devicePort));
        ASSERT_GE(run.owner.punchedSocket, 0);
        EXPECT_NE(run.owner.punchedSocket, fd);
        EXPECT_EQ(run.owner.secondSocket, run.owner.punchedSocket);
        int punchedPort = localPort(run.owner.punchedSocket);
        EXPECT_NE(punchedPort, 0);  // still open after cleaning
        auto endpoint = device.waitFor("endpoint ");
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->substr(endpoint->rfind(':') + 1), std::to_string(punchedPort));
        EXPECT_EQ(run.owner.ctx.itemCount, 0);
        EXPECT_EQ(openFdCount(), baseline + 2);  // main and punched socket only

        udp_punch_clear_internal(&run.owner);
        EXPECT_EQ(run.owner.secondSocket, -1);
        EXPECT_EQ(run.owner.mainSocket, -1);
        EXPECT_EQ(openFdCount(), baseline);
    }
}

// Nobody answers: the punch ends with the time-out, calls the error callback
// once, and leaves no socket or event behind but the main socket.
TEST_F(HolePunchLoopback, TimeOutWhenNobodyAnswers) {
    struct Case {
        const char* what;
        int punchType;
        bool withPeer;
    } cases[] = {
        {"cone", 1, true},
        {"dependent mapping, extra sockets recycled", 3, true},
        {"no peers at all", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int before = openFdCount();
        int silent = udpSocket("127.0.0.1");
        {
            PunchRun run;
            int fd = mainSocket(run);
            if (c.withPeer) run.setPeers({peer(kAnyNat, {makeAddr("127.0.0.1", localPort(silent))})});
            run.owner.punchType = c.punchType;
            run.owner.timing = {.timeoutMs = 600, .intervalMs = 20, .resendPeriodMs = 100, .randAckStartMs = 100, .maxfds = 3, .openWaitMs = 0};

            // Watch the extra sockets of type 3 while it runs.
            int mostItems = 0;
            struct Watch {
                PunchRun* run;
                int* most;
            } watch{&run, &mostItems};
            event* probe = event_new(run.base, -1, EV_PERSIST,
                                     [](evutil_socket_t, short, void* arg) {
                                         auto* w = static_cast<Watch*>(arg);
                                         *w->most = std::max(*w->most, w->run->owner.ctx.itemCount);
                                     },
                                     &watch);
            timeval every{0, 5000};
            event_add(probe, &every);
            run.run();
            event_free(probe);

            EXPECT_EQ(run.successes, 0);
            EXPECT_EQ(run.errors, 1);
            EXPECT_EQ(run.owner.ctx.state, kPunchState_Idle);
            // One tick per interval until the deadline, and one more at the deadline itself.
            EXPECT_GT(run.owner.ctx.ticks, 0);
            EXPECT_LE(run.owner.ctx.ticks, 600 / 20 + 1);
            EXPECT_EQ(run.owner.punchedSocket, -1);
            if (c.punchType == 3) {
                EXPECT_EQ(mostItems, 3);
            }
            EXPECT_EQ(localPort(fd) != 0, true);  // the main socket stays with its owner
            auto got = drain(silent);
            EXPECT_EQ(countPackType(got, kPunchPack_Response), 0);
            if (c.withPeer) {
                EXPECT_GT(countPackType(got, kPunchPack_Request), 0);
            }
        }
        close(silent);
        EXPECT_EQ(openFdCount(), before);
    }
}

// Datagrams that must not move the punch: each is sent before the punch
// starts, which must then end with the time-out without ever answering.
// The last row shows that a valid response in the same place ends it at once.
TEST_F(HolePunchLoopback, IgnoresPacketsThatAreNotFromThisSessionsPeer) {
    std::vector<uint8_t> sidBytes = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                     0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
    auto pack = [&](uint8_t type, uint8_t packType, std::vector<uint8_t> id) {
        std::vector<uint8_t> p(8 + id.size(), 0);
        p[4] = type;
        p[5] = packType;
        std::copy(id.begin(), id.end(), p.begin() + 8);
        return p;
    };
    std::vector<uint8_t> otherSid = sidBytes;
    otherSid[15] ^= 1;
    std::vector<uint8_t> shortSid(sidBytes.begin(), sidBytes.end() - 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        const char* from;  // sender IP; the peer is 127.0.0.1
        bool accepted;
    } cases[] = {
        {"wrong session id", pack(1, 2, otherSid), "127.0.0.1", false},
        {"wrong type", pack(2, 2, sidBytes), "127.0.0.1", false},
        {"short", pack(1, 2, shortSid), "127.0.0.1", false},
        {"unknown packType", pack(1, 7, sidBytes), "127.0.0.1", false},
        {"request from a foreign sender", pack(1, 1, sidBytes), "127.0.0.2", false},
        {"response from a foreign sender", pack(1, 2, sidBytes), "127.0.0.2", false},
        {"valid response from the peer", pack(1, 2, sidBytes), "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PunchRun run;
        int fd = mainSocket(run);
        int peerSock = quiet();
        int sender = std::string(c.from) == "127.0.0.1" ? peerSock : udpSocket(c.from);
        ASSERT_GE(sender, 0);
        if (sender != peerSock) quiet_.push_back(sender);
        sockaddr_in to = localAddr(fd);
        ASSERT_EQ(sendto(sender, c.data.data(), c.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(c.data.size()));

        run.setPeers({peer(kAnyNat, {localAddr(peerSock)})});
        run.owner.timing.timeoutMs = 300;
        run.run();

        EXPECT_EQ(run.successes, c.accepted ? 1 : 0);
        EXPECT_EQ(run.errors, c.accepted ? 0 : 1);
        int responses = countPackType(drain(sender), kPunchPack_Response);
        EXPECT_EQ(responses, c.accepted ? 2 : 0);
    }
}

// Where a side is open the punch still runs and ends in success: on the peer's
// packets when they come (a request is enough for an open side, at the port it
// came from), else at the open wait on the main socket towards the open
// address: an open peer's, or a cone peer's when this side is open. A peer
// behind a symmetric NAT, or of an unknown type, sends from a port it never
// announced: an open side waits for its request until the time-out and fails
// without it (its announced address is none it uses towards us). Requests
// always go out, so a peer that waits for them hears them. A side whose open
// peer has no usable address is no open side (0.0.0.0:0 is no path).
TEST_F(HolePunchLoopback, OpenSideEndsInAWorkingPath) {
    constexpr int kOpen = 0;
    constexpr int kUnknown = 14;
    enum class Expect { OpenAddress, Requester, TimeOut };
    struct Case {
        const char* what;
        int ownNat;
        // Peers: a listening socket stands for each public address; "requester"
        // is a peer socket that sends one request at the start.
        std::vector<int> peerNats;
        bool firstPeerUsable;
        bool requester;
        Expect expect;
        size_t openPeer;  // index of the peer whose address is taken
        bool fromOtherPort = false;  // the request comes from a port the peer did not announce
    } cases[] = {
        {"open peer, silent", kAnyNat, {kOpen}, true, false, Expect::OpenAddress, 0},
        {"open peer after a silent cone peer", kAnyNat, {kAnyNat, kOpen}, true, false, Expect::OpenAddress, 1},
        {"open peer before another open peer", kAnyNat, {kOpen, kOpen}, true, false, Expect::OpenAddress, 0},
        {"open peer without address, then one with", kAnyNat, {kOpen, kOpen}, false, false, Expect::OpenAddress, 1},
        {"open peer without address alone", kAnyNat, {kOpen}, false, false, Expect::TimeOut, 0},
        {"own side open, NATed peer silent", kOpen, {kAnyNat}, true, false, Expect::OpenAddress, 0},
        {"own side open, NATed peer sends a request", kOpen, {kAnyNat}, true, true, Expect::Requester, 0},
        {"both open, the peer sends a request", kOpen, {kOpen}, true, true, Expect::Requester, 0},
        {"own side open, no peers", kOpen, {}, true, false, Expect::TimeOut, 0},
        {"own side open, symmetric peer silent", kOpen, {kDependent}, true, false, Expect::TimeOut, 0},
        {"own side open, peer of unknown type silent", kOpen, {kUnknown}, true, false, Expect::TimeOut, 0},
        {"own side open, symmetric peer asks from a new port", kOpen, {kDependent}, true, true, Expect::Requester, 0,
         true},
        {"own side open, symmetric then cone peer silent", kOpen, {kDependent, kAnyNat}, true, false,
         Expect::OpenAddress, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PunchRun run;
        int fd = mainSocket(run);
        run.owner.ownNatType = c.ownNat;
        run.owner.timing.openWaitMs = 400;
        run.owner.timing.timeoutMs = 800;
        std::vector<int> listeners;
        std::vector<p2p_peer_entry> peers;
        for (size_t i = 0; i < c.peerNats.size(); ++i) {
            int l = quiet();
            listeners.push_back(l);
            sockaddr_in addr = i == 0 && !c.firstPeerUsable ? makeAddr("0.0.0.0", 0) : localAddr(l);
            peers.push_back(peer(c.peerNats[i], {addr}));
        }
        run.setPeers(peers);
        int requester = -1;
        if (c.requester) {
            requester = c.fromOtherPort ? quiet() : listeners[0];
            uint8_t pack[HOLE_PUNCH_MAX_PACK];
            int len = HolePunch_MakePack(pack, kPunchPack_Request, kSid);
            sockaddr_in to = localAddr(fd);
            ASSERT_EQ(sendto(requester, pack, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), len);
        }
        auto started = std::chrono::steady_clock::now();
        run.run();
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);

        ASSERT_EQ(run.startResult, 0);
        if (c.expect == Expect::TimeOut) {
            EXPECT_EQ(run.successes, 0);
            EXPECT_EQ(run.errors, 1);
            EXPECT_GE(took, milliseconds(800));  // not at the open wait
            continue;
        }
        ASSERT_EQ(run.successes, 1);
        EXPECT_EQ(run.errors, 0);
        // A real socket for the tunnel: the main one, still open.
        EXPECT_EQ(run.owner.punchedSocket, fd);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        const int taken = c.fromOtherPort ? requester : listeners[c.openPeer];
        EXPECT_EQ(addrString(run.reported), addrString(localAddr(taken)));
        EXPECT_EQ(addrString(run.owner.peerAddress), addrString(run.reported));
        if (c.expect == Expect::Requester) {
            EXPECT_LT(took, milliseconds(400));  // at once, not at the open wait
            auto got = drain(requester, milliseconds(200));
            EXPECT_GE(countPackType(got, kPunchPack_Response), 2);
        } else {
            EXPECT_GE(took, milliseconds(400));
            EXPECT_LT(took, milliseconds(800));
            // The open side was asked all the same.
            if (c.peerNats[c.openPeer] == kOpen) {
                EXPECT_GT(countPackType(drain(listeners[c.openPeer], milliseconds(200)), kPunchPack_Request), 0);
            }
        }
    }
}

// A NATed side whose open peer runs the punch as well (the stand-in remote
// device answers what it hears): the peer's response ends the punch before the
// open wait, on the device's own address.
TEST_F(HolePunchLoopback, OpenPeerThatAnswersEndsThePunchAtOnce) {
    RemoteDevice device;
    device.start({"--sid", kSid, "--bind", "127.0.0.1:0"});
    int devicePort = device.listenPort();
    ASSERT_GT(devicePort, 0) << device.errors();

    PunchRun run;
    int fd = mainSocket(run);
    run.setPeers({peer(0, {makeAddr("127.0.0.1", devicePort)})});
    run.owner.timing.openWaitMs = 3000;
    auto started = std::chrono::steady_clock::now();
    run.run();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(run.successes, 1);
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_EQ(run.owner.punchedSocket, fd);
    EXPECT_EQ(addrString(run.reported), "127.0.0.1:" + std::to_string(devicePort));
    EXPECT_TRUE(device.waitFor("endpoint 127.0.0.1:" + std::to_string(localPort(fd))));
}

// Threads that keep every core busy at the lowest priority until destroyed.
class CpuHogs {
public:
    explicit CpuHogs(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
                volatile unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~CpuHogs() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The limits are deadlines: a loop that runs late (other work takes 3 ms of
// every 10 ms tick here, and every core is busy besides) does not stretch them.
TEST_F(HolePunchLoopback, TimeLimitsAreDeadlinesOnABusyMachine) {
    struct Case {
        const char* what;
        int ownNat;
        milliseconds limit;
        bool success;
    } cases[] = {
        {"the 10 s time-out of a cone punch", kAnyNat, milliseconds(10000), false},
        {"the 3 s open wait of an open side", 0, milliseconds(3000), true},
    };
    CpuHogs hogs(std::max(2u, std::thread::hardware_concurrency()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PunchRun run;
        mainSocket(run);
        run.owner.ownNatType = c.ownNat;
        run.setPeers({peer(kAnyNat, {localAddr(quiet())})});
        event* busy = event_new(
            run.base, -1, EV_PERSIST,
            [](evutil_socket_t, short, void*) {
                auto until = std::chrono::steady_clock::now() + milliseconds(3);
                while (std::chrono::steady_clock::now() < until) {
                }
            },
            nullptr);
        timeval every{0, 10 * 1000};
        ASSERT_EQ(event_add(busy, &every), 0);
        auto started = std::chrono::steady_clock::now();
        run.run(milliseconds(30000));
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        event_free(busy);
        std::cout << "[ MEASURED ] " << c.what << ": ended after " << took.count() << " ms, " << run.owner.ctx.ticks
                  << " ticks" << std::endl;
        EXPECT_EQ(run.successes, c.success ? 1 : 0);
        EXPECT_EQ(run.errors, c.success ? 0 : 1);
        EXPECT_GE(took, c.limit);
        EXPECT_LE(took, c.limit + milliseconds(100)) << "took " << took.count() << " ms";
    }
}

// Where only the peer's request can tell its port, an open side waits for it
// at least as long as a peer behind a symmetric NAT punches (30 s), whatever
// the peer's own type would give a cone punch (10 s).
TEST_F(HolePunchLoopback, AnOpenSideWaitsAsLongAsThePeerMayPunch) {
    struct Case {
        int ownNat;
        int peerNat;
        int timeoutMs;
        bool awaitPeer;
    } cases[] = {
        {0, 14, 30000, true},      {0, 12, 30000, true},           {0, kDependent, 30000, true},
        {0, kAnyNat, 10000, false}, {0, 2 + 16, 10000, false}, {kAnyNat, 14, 10000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("own " + std::to_string(c.ownNat) + ", peer " + std::to_string(c.peerNat));
        PunchRun run;
        mainSocket(run);
        run.owner.ownNatType = c.ownNat;
        run.setPeers({peer(c.peerNat, {localAddr(quiet())})});
        ASSERT_EQ(udp_punch_start(&run.owner), 0);
        EXPECT_EQ(run.owner.ctx.timeout, c.timeoutMs);
        EXPECT_EQ(run.owner.ctx.awaitPeer, c.awaitPeer ? 1 : 0);
        // Without the peer's request there is no path to take: no fallback at the open wait.
        EXPECT_EQ(run.owner.ctx.openPath, c.awaitPeer || c.ownNat != 0 ? 0 : 1);
        udp_punch_clear_internal(&run.owner);
    }
}

TEST_F(HolePunchLoopback, StartNeedsBaseAndMainSocket) {
    PunchRun run;
    run.setPeers({peer(kAnyNat, {makeAddr("127.0.0.1", 40001)})});
    EXPECT_EQ(udp_punch_start(&run.owner), -1);  // no main socket
    int fd = mainSocket(run);
    event_base* base = run.owner.base;
    run.owner.base = nullptr;
    EXPECT_EQ(udp_punch_start(&run.owner), -1);
    run.owner.base = base;
    EXPECT_EQ(udp_punch_start(&run.owner), 0);
    // Starting again stops the first punch and starts afresh.
    EXPECT_EQ(udp_punch_start(&run.owner), 0);
    EXPECT_EQ(run.owner.ctx.state, kPunchState_Wait);
    udp_punch_clear_internal(&run.owner);
    EXPECT_EQ(run.owner.ctx.state, kPunchState_Idle);
    EXPECT_EQ(run.owner.mainSocket, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the punch's owner
    EXPECT_EQ(run.successes + run.errors, 0);
}

}  // namespace
