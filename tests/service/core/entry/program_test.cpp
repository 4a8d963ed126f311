// The real QuonService program, copied into a private program folder.
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "platform/System.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/NetnsThread.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The shipped program in a private folder, with a machine key of its own.
struct ProgramFolder : ServiceProgram {
    pid_t startWith(std::vector<std::string> args, const std::string& notify = "") {
        if (!notify.empty()) setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        pid_t pid = start(std::move(args));
        unsetenv("NOTIFY_SOCKET");
        return pid;
    }
};

// A datagram socket standing in for the service manager's notify socket.
struct NotifySocket {
    int fd = -1;
    fs::path path;
    explicit NotifySocket(const fs::path& p) : path(p) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { close(fd); }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        char buf[1024];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

bool answersHttps(int port) {
    HttpsTestClient c(static_cast<uint16_t>(port));
    auto r = c.request("GET", "/index.html");
    return r && r->status == 200 && r->body == "<html>quon</html>";
}

}  // namespace

// In a network namespace of its own: the port it picks from 8400 on is free
// there, whatever this machine runs.
TEST(Program, ServiceModeWritesPortAndStopsOnTerm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of the program's own)";
    ProgramFolder f;
    f.ownNetwork = true;
    NotifySocket notify(f.dir.path() / "notify.sock");
    pid_t pid = f.startWith({"--service"}, notify.path.string());
    fs::path portFile = f.dir.path() / "service.port";
    ASSERT_TRUE(eventually([&] { return fs::exists(portFile) && !readWholeFile(portFile).empty(); })) << f.log();
    std::string digits = readWholeFile(portFile);
    ASSERT_TRUE(std::regex_match(digits, std::regex("[0-9]+"))) << digits;
    int port = std::stoi(digits);
    EXPECT_GE(port, 8400);
    bool answered = false;
    ASSERT_TRUE(runInNetworkOf(pid, [&] { answered = eventually([&] { return answersHttps(port); }); }));
    ASSERT_TRUE(answered) << f.log();
    // The namespace held open past the program's end, to see its port freed.
    const int netns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns, 0);

    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
    bool taken = true;
    EXPECT_TRUE(runInNetnsFile("/proc/self/fd/" + std::to_string(netns), [&] { taken = platform::isTcpPortTaken(port); }));
    close(netns);
    EXPECT_FALSE(taken);
    auto messages = notify.drain();
    std::string all;
    for (auto& m : messages) all += m + "|";
    EXPECT_NE(all.find("STATUS=START_PENDING|"), std::string::npos) << all;
    EXPECT_NE(all.find("READY=1"), std::string::npos) << all;
    EXPECT_NE(all.find("STOPPING=1"), std::string::npos) << all;
    EXPECT_NE(all.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos) << all;
    EXPECT_NE(all.find("STATUS=STOPPED"), std::string::npos) << all;
    EXPECT_LT(all.find("READY=1"), all.find("STOPPING=1"));
    EXPECT_LT(all.find("STOPPING=1"), all.rfind("STATUS=STOPPED"));
    EXPECT_NE(f.log().find("[Main] Received STOP signal."), std::string::npos);
    // The icon cache is warmed up during the start-up.
    EXPECT_NE(f.log().find("[RESOURCE ICON] no persisted url cache, will full-fetch on sync"), std::string::npos);
    EXPECT_EQ(f.log().find("icon cache warm-up"), std::string::npos);
}

namespace {

int servicePort(const ServiceProgram& f) {
    const fs::path file = f.dir.path() / "service.port";
    std::string digits;
    if (!eventually([&] { return fs::exists(file) && !(digits = readWholeFile(file)).empty(); })) return 0;
    return std::regex_match(digits, std::regex("[0-9]+")) ? std::stoi(digits) : 0;
}

// True when a socket without the address-reuse option cannot bind the port
// (what the old port probe did), though nothing listens there.
bool plainBindFails(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool fails = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return fails;
}

}  // namespace

// A restart while connections of the run before still hold its port (TIME_WAIT
// and the like: the service closed them first) finds the port free again:
// service.port does not move.
TEST(Program, ServiceModeRestartWithinTimeWaitKeepsItsPort) {
    ProgramFolder f;
    pid_t pid = f.startWith({"--service"});
    const int port = servicePort(f);
    ASSERT_NE(port, 0) << f.log();
    ASSERT_TRUE(eventually([&] { return answersHttps(port); })) << f.log();
    // A connection the service closes first (its answer said so): its side
    // of it stays on the port (FIN_WAIT2, then TIME_WAIT) after the stop.
    // The client reads all of it and closes nothing until the end: a reset
    // would end the service's side at once.
    HttpsTestClient closing(static_cast<uint16_t>(port));
    ASSERT_TRUE(closing.sendRaw("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) closed = closing.peerClosed();
    ASSERT_TRUE(closed);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
    ASSERT_TRUE(plainBindFails(port)) << "no connection of the first run left on " << port;

    fs::remove(f.dir.path() / "service.port");
    pid = f.startWith({"--service"});
    EXPECT_EQ(servicePort(f), port) << f.log();
    ASSERT_TRUE(eventually([&] { return answersHttps(port); })) << f.log();
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
}

// Another local user binds the ports from 8400 up while the service makes its
// first start (its certificate is generated then): the service still comes up
// on ports it could bind and publishes the one it listens on.
TEST(Program, AnotherUserBindingTheNextPortsDuringAFirstStartDoesNotStopIt) {
    ProgramFolder f;
    ASSERT_FALSE(fs::exists(f.dir.path() / "QuonService.crt"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        std::vector<int> held;
        for (int p = 8400; p < 8440; ++p) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(p));
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0)
                held.push_back(fd);
            else
                close(fd);
            if (p == 8402) (void)!write(ready[1], "g", 1);  // under way while the service starts
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t pid = f.startWith({"--service"});
    char go;
    (void)!read(ready[0], &go, 1);
    close(ready[0]);
    const int port = servicePort(f);
    EXPECT_NE(port, 0) << f.log();
    EXPECT_TRUE(eventually([&] { return port && answersHttps(port); })) << f.log();
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the service ended: " << f.log();
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
}

TEST(Program, ConsoleModeWithPortWritesNoPortFileAndEndsOnInt) {
    ProgramFolder f;
    int port = 0;
    for (int p = 20000 + (getpid() % 20000); p < 65000; p += 7)
        if (!platform::isTcpPortTaken(p) && !platform::isTcpPortTaken(p + 1)) {
            port = p;
            break;
        }
    pid_t pid = f.startWith({"-p", std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return answersHttps(port); })) << f.log();
    EXPECT_FALSE(fs::exists(f.dir.path() / "service.port"));
    EXPECT_NE(f.log().find("[Main] Quon Server port " + std::to_string(port) + "."), std::string::npos);
    // A write to a peer that went away (TLS over a plain socket) raises SIGPIPE;
    // it must not end the service.
    kill(pid, SIGPIPE);
    EXPECT_TRUE(answersHttps(port)) << f.log();
    kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
    EXPECT_FALSE(platform::isTcpPortTaken(port));
}

TEST(Program, BadPortOrUnloadableCertificateEndsWithoutServer) {
    {
        ProgramFolder f;
        pid_t pid = f.startWith({"-p", "abc"});
        EXPECT_EQ(waitExit(pid), 2);
        EXPECT_NE(f.log().find("[Main] Invalid command line: -p needs a port number"), std::string::npos) << f.log();
    }
    {
        // A certificate and key that cannot be loaded, and generating refused:
        // the certificate names are folders, and so are the backup's.
        ProgramFolder f;
        for (auto p : {"QuonService.crt", "QuonService.key", "backup/QuonService.crt", "backup/QuonService.key"})
            fs::create_directories(f.dir.path() / p);
        int port = 0;
        for (int p = 21000 + (getpid() % 20000); p < 65000; p += 11)
            if (!platform::isTcpPortTaken(p)) {
                port = p;
                break;
            }
        pid_t pid = f.startWith({"-p", std::to_string(port)});
        EXPECT_EQ(waitExit(pid), 3) << f.log();
        EXPECT_FALSE(platform::isTcpPortTaken(port));
        EXPECT_NE(f.log().find("Cannot load the TLS certificate"), std::string::npos) << f.log();
    }
}
