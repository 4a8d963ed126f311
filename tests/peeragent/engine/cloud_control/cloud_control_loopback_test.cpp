// The cloud pieces against the stand-in control service over TLS on
// 127.0.0.1: connect, vpnConfig polled until the remote device has
// registered, the answer read into peer entries, then a punch to that device.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ControlClient.h"
#include "common/Properties.h"
#include "peeragent/engine/HolePunch.h"
#include "peeragent/engine/TlsSettings.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// One CA for the process, trusted through the settings file as the product
// trusts its configured CA; a second one nobody trusts.
struct Certificates {
    // The folder holds the certificates, the CA file and the settings, and it lives as long as
    // this object.
    TempDir dir;
    ProgramSettings settings{dir.path() / "QuonService.properties"};
    std::string cert, key, strangerCert, strangerKey;
    // Built only after the properties file has been written, through applyTlsSettings, so the
    // client trusts the first CA and not the second.
    ArdSSLManager tls;  // the agent's TLS factory, with the settings' extra CA
    Certificates() {
        TestCa ca;
        TestCa stranger("Stranger CA");
        auto trusted = ca.issue({"localhost"}, {"127.0.0.1"}).writeFiles(dir.path(), "control");
        auto other = stranger.issue({"localhost"}, {"127.0.0.1"}).writeFiles(dir.path(), "stranger");
        cert = trusted.first.string();
        key = trusted.second.string();
        strangerCert = other.first.string();
        strangerKey = other.second.string();
        ca.writeCert(dir.path() / "ca.pem");
        // The file is written after ca.pem and before applyTlsSettings hands the settings to the
        // TLS factory.
        std::ofstream(dir.path() / "QuonService.properties") << "tls.extraCaFile=ca.pem\n";
        applyTlsSettings(&settings, tls);
    }
};

// Made at the first use, removed with its folder when the test program ends.
Certificates& certs() {
    // A function-local static is built on the first call, shared by every test, and destroyed when
    // the program exits.
    static Certificates c;
    return c;
}

std::string addr(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Binds to loopback with port 0 so the system picks a free port. Any failure returns -1.
int udpSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return fd;
}

// Returns the bound port in host order.
int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The own addresses as discovery would report them: on loopback the public
// address is the socket's own.
struct OwnAddress {
    // Members are initialised in declaration order, so fd exists before port reads it and port is
    // set before text uses it.
    int fd = udpSocket();
    int port = localPort(fd);
    std::string text = "127.0.0.1\n" + std::to_string(port) + "\n127.0.0.1\n" + std::to_string(port) + "\n6\n";
    p2p_public_list list{};
    OwnAddress() {
        snprintf(list.ip[0], sizeof list.ip[0], "127.0.0.1");
        list.port[0] = port;
        list.count = 1;
    }
};

// Uses the port the cloud process printed after "listen ".
std::string controlHost(const StandIn& cloud) { return "127.0.0.1:" + std::to_string(cloud.port("listen ")); }

TEST(CloudControlLoopback, ConnectPollUntilTheDeviceRegistersThenPunchToIt) {
    StandIn cloud;
    cloud.start("cloud_control.py", {"--cert", certs().cert, "--key", certs().key});
    int servicePort = cloud.port("listen ");
    int sidePort = cloud.port("side ");
    ASSERT_GT(servicePort, 0) << cloud.errors();
    ASSERT_GT(sidePort, 0);

    // A client that connects and never sends must not hold anybody up.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(servicePort));
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    // The remote device registers only after the client has been told to wait twice.
    StandIn device;
    std::atomic<bool> deviceStarted{false};
    // Waits up to 10 s for two waiting answers to vpnConfig, then starts the device registering
    // through the side port, so the client has to keep polling. The thread is joined before any
    // checks.
    std::thread starter([&] {
        waitUntil([&] { return cloud.count("answer vpnConfig 200 -501004") >= 2; }, 10s, 10ms);
        device.start("remote_device.py",
                     {"--register", "127.0.0.1:" + std::to_string(sidePort), "--bind", "127.0.0.1:0", "--interval",
                      "0.2", "--lifetime", "30"});
        deviceStarted = true;
    });

    OwnAddress own;
    ControlClient client(certs().tls, controlHost(cloud), own.text, own.list);
    auto outcome = client.run(20s);
    // Joined before the checks, so the device has been started (or the wait timed out) before its
    // ports are read.
    starter.join();
    ASSERT_EQ(outcome, ControlClient::Outcome::Peers) << "code " << client.cloudCode << "\n" << cloud.errors();

    // Connect answered "wait", then vpnConfig was polled until ready.
    ASSERT_GE(client.answers.size(), 4u);
    // The first answer is connect's "wait" and the last is the empty text of a successful read.
    EXPECT_EQ(client.answers.front(), "wait");
    EXPECT_EQ(client.answers.back(), "");
    EXPECT_GE(client.vpnConfigRequests, 3);
    // Two connections in total means the client sent every request over one TLS connection.
    EXPECT_EQ(cloud.count("connection "), 2);  // the silent one and one keep-alive TLS connection
    EXPECT_EQ(cloud.count("tls-failed"), 0);
    auto connectBody = cloud.waitFor("request connect ");
    ASSERT_TRUE(connectBody);
    // The connect request's p2pInfo must carry own.text's addresses as one private and one public
    // entry.
    EXPECT_NE(connectBody->find("\"p2pInfo\":{\"priIp\":\"127.0.0.1\",\"priPort\":" + std::to_string(own.port) +
                                ",\"natType\":6,\"publicIpList\":[{\"pubIp\":\"127.0.0.1\",\"pubPort\":" +
                                std::to_string(own.port) + "}]}"),
              std::string::npos)
        << *connectBody;

    // The answer, read into one peer entry: the device's socket.
    int devicePort = device.port("listen ");
    auto sid = device.waitFor("registered ");
    ASSERT_TRUE(sid);
    // The device saw the client at the client's own UDP port.
    EXPECT_EQ(device.waitFor("client "), "127.0.0.1:" + std::to_string(own.port));
    ASSERT_EQ(client.peerCount, 1);
    // On loopback the device's private and public address are both its one socket.
    EXPECT_EQ(addr(client.peers[0].privateAddr), "127.0.0.1:" + std::to_string(devicePort));
    ASSERT_EQ(client.peers[0].publicCount, 1);
    EXPECT_EQ(addr(client.peers[0].publicAddr[0]), "127.0.0.1:" + std::to_string(devicePort));
    EXPECT_EQ(client.peers[0].natType, 6);
    ASSERT_NE(client.cloud.sessionId, nullptr);
    EXPECT_EQ(std::string(client.cloud.sessionId), *sid);
    ASSERT_NE(client.cloud.cloudResponseJson, nullptr);
    EXPECT_NE(std::string(client.cloud.cloudResponseJson).find("\"wgConfig\""), std::string::npos);
    close(silent);

    // The peers and the session id are what the punch needs.
    event_base* base = event_base_new();
    struct Result {
        event_base* base;
        int successes = 0, errors = 0;
        sockaddr_in peer{};
    } result{base};
    udp_punch_owner owner{};
    udp_punch_init(&owner);
    owner.base = base;
    owner.cbArg = &result;
    owner.onSuccess = [](void* arg, const sockaddr_in* peer) {
        auto* r = static_cast<Result*>(arg);
        ++r->successes;
        r->peer = *peer;
        event_base_loopbreak(r->base);
    };
    owner.onError = [](void* arg) {
        auto* r = static_cast<Result*>(arg);
        ++r->errors;
        event_base_loopbreak(r->base);
    };
    owner.sessionId = client.cloud.sessionId;
    owner.mainSocket = own.fd;
    owner.punchType = HolePunch_SelectType(6, 1);
    owner.ctx.peerCount = client.peerCount;
    // The peers read from the cloud are copied into the punch context, which holds its own array.
    for (int i = 0; i < client.peerCount; ++i) owner.ctx.peers[i] = client.peers[i];
    ASSERT_EQ(udp_punch_start(&owner), 0);
    // The 20 s exit caps the loop in case neither callback fires.
    timeval limit{20, 0};
    event_base_loopexit(base, &limit);
    event_base_dispatch(base);
    EXPECT_EQ(result.successes, 1);
    EXPECT_EQ(result.errors, 0);
    EXPECT_EQ(addr(result.peer), "127.0.0.1:" + std::to_string(devicePort));
    // The device must also report the client's port as its punched endpoint.
    EXPECT_TRUE(device.waitFor("endpoint 127.0.0.1:" + std::to_string(own.port), 5s));
    udp_punch_clear_internal(&owner);  // closes the socket
    event_base_free(base);
}

TEST(CloudControlLoopback, ScenarioAnswers) {
    const std::string device = "10.1.2.3:5000:2/198.51.100.7:40000";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        ControlClient::Outcome outcome;
        int cloudCode;
        const char* kept;  // part of cloudErrorResult, null: none
    } cases[] = {
        {"connect refused", {"--connect-code", "-501007"}, ControlClient::Outcome::Refused, -501007,
         "\"errorCode\":-501007"},
        {"vpnConfig refused", {"--vpnconfig-code", "-501009"}, ControlClient::Outcome::Refused, -501009,
         "\"errorCode\":-501009"},
        {"status 503", {"--status", "503"}, ControlClient::Outcome::Refused, -503, nullptr},
        {"error_code and a lower-case length",
         {"--code-key", "error_code", "--lowercase-length", "--device", device, "--ready-after", "2"},
         ControlClient::Outcome::Peers, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn cloud;
        std::vector<std::string> args = {"--cert", certs().cert, "--key", certs().key};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each case starts a fresh server with the shared certificate plus its own scenario flags.
        cloud.start("cloud_control.py", args);
        OwnAddress own;
        ControlClient client(certs().tls, controlHost(cloud), own.text, own.list);
        EXPECT_EQ(client.run(15s), c.outcome) << cloud.errors();
        EXPECT_EQ(client.cloudCode, c.cloudCode);
        // A non-null kept means the kept text must exist and contain that fragment. For null, no
        // text may be kept, as with status 503 and with success.
        if (c.kept) {
            ASSERT_NE(client.cloud.cloudErrorResult, nullptr);
            EXPECT_NE(std::string(client.cloud.cloudErrorResult).find(c.kept), std::string::npos);
        } else {
            EXPECT_EQ(client.cloud.cloudErrorResult, nullptr);
        }
        if (c.outcome == ControlClient::Outcome::Peers) {
            EXPECT_GE(client.vpnConfigRequests, 3);  // two "wait"s first
            ASSERT_EQ(client.peerCount, 1);
            EXPECT_EQ(addr(client.peers[0].privateAddr), "10.1.2.3:5000");
            EXPECT_EQ(addr(client.peers[0].publicAddr[0]), "198.51.100.7:40000");
            EXPECT_EQ(client.peers[0].natType, 2);
        }
        // Nothing else closes the socket, so each case closes its own.
        close(own.fd);
    }
}

TEST(CloudControlLoopback, AnswerWithoutContentLengthNeverCompletes) {
    StandIn cloud;
    cloud.start("cloud_control.py", {"--cert", certs().cert, "--key", certs().key, "--no-content-length"});
    OwnAddress own;
    ControlClient client(certs().tls, controlHost(cloud), own.text, own.list);
    // The server does send the connect answer, but with no Content-Length it never counts as
    // complete, so after 1.5 s the client is still running.
    EXPECT_EQ(client.run(1500ms), ControlClient::Outcome::Running);
    EXPECT_EQ(client.status, 5);  // still waiting for the connect answer
    EXPECT_TRUE(cloud.waitFor("answer connect 200 0"));
    close(own.fd);
}

TEST(CloudControlLoopback, ServerWithAnUntrustedCertificateIsRefused) {
    StandIn cloud;
    cloud.start("cloud_control.py", {"--cert", certs().strangerCert, "--key", certs().strangerKey});
    OwnAddress own;
    ControlClient client(certs().tls, controlHost(cloud), own.text, own.list);
    // The handshake fails on the untrusted certificate, the server logs the failure, and no
    // request ever reaches it.
    EXPECT_EQ(client.run(10s), ControlClient::Outcome::ConnectionError);
    EXPECT_TRUE(cloud.waitFor("tls-failed "));
    EXPECT_EQ(cloud.count("request "), 0);
    close(own.fd);
}

}  // namespace
