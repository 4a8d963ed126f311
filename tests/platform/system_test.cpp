#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/System.h"
#include "test_support/HeldFiles.h"
#include "test_support/TempDir.h"

TEST(ExecutablePath, NamesThisTestProgram) {
    std::filesystem::path p = platform::executablePath();
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.filename(), "platform_tests");
}

TEST(IsTcpPortTaken, ListeningPortIsTakenAndFreedAfterClose) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    EXPECT_TRUE(platform::isTcpPortTaken(port));
    close(fd);
    EXPECT_FALSE(platform::isTcpPortTaken(port));
}

// A port whose last connection waits in TIME_WAIT (the server closed first,
// as a stopped service does) is free for a listener with SO_REUSEADDR, which
// is how the service's servers bind: a quick restart keeps its port.
TEST(IsTcpPortTaken, APortInTimeWaitIsFree) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    close(served);  // the server's side closes first: its port goes to TIME_WAIT
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0);
    close(client);
    close(listener);

    // A plain bind (no reuse option) still fails: the TIME_WAIT is there.
    int plain = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in same = a;
    const bool timeWait = bind(plain, reinterpret_cast<sockaddr*>(&same), sizeof same) != 0 && errno == EADDRINUSE;
    close(plain);
    ASSERT_TRUE(timeWait) << "no TIME_WAIT on port " << port;
    EXPECT_FALSE(platform::isTcpPortTaken(port));
}

// Only files held open for writing by one of the named programs, run by the
// named user, count: reading, another program or another user's process does
// not make a file written.
TEST(FilesOpenIn, NamesTheFilesTheProductsProgramsWrite) {
    namespace fs = std::filesystem;
    TempDir dir;
    for (const char* name : {"append.log", "rdwr.log", "read.log", "closed.log", "child.log", "sleep.log", "other.log"})
        std::ofstream(dir.path() / name) << "x";
    fs::create_directories(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / "deeper.log") << "x";
    auto held = [&](const char* name, int flags) { return ::open((dir.path() / name).c_str(), flags | O_CLOEXEC); };
    const int fds[] = {held("append.log", O_WRONLY | O_APPEND), held("rdwr.log", O_RDWR), held("read.log", O_RDONLY),
                       ::open((dir.path() / "sub" / "deeper.log").c_str(), O_WRONLY | O_CLOEXEC)};
    for (int fd : fds) ASSERT_GE(fd, 0);
    // This program in another process, and another program.
    HeldFiles child(HeldFiles::Fork, {dir.path() / "child.log"}, O_WRONLY);
    ASSERT_TRUE(child.ok()) << child.error();
    HeldFiles sleeper(HeldFiles::Sleep, {dir.path() / "sleep.log"}, O_WRONLY | O_APPEND);
    ASSERT_TRUE(sleeper.ok()) << sleeper.error();
    const fs::path self = platform::executablePath();
    const platform::WritingPrograms writers{{self}, geteuid()};
    auto real = [&](const char* name) { return fs::canonical(dir.path() / name); };
    std::map<fs::path, fs::path> expected = {{real("append.log"), self}, {real("rdwr.log"), self}, {real("child.log"), self}};
    std::optional<HeldFiles> other;  // this program as another user (root only gives itself away)
    if (geteuid() == 0) {
        other.emplace(HeldFiles::Fork, std::vector<fs::path>{dir.path() / "other.log"}, O_WRONLY, 65534);
        ASSERT_TRUE(other->ok()) << other->error();
    }
    EXPECT_EQ(platform::filesOpenIn(dir.path(), writers), expected);
    // The other program counts once it is named.
    expected.emplace(real("sleep.log"), fs::canonical("/bin/sleep"));
    EXPECT_EQ(platform::filesOpenIn(dir.path(), {{self, fs::canonical("/bin/sleep")}, geteuid()}), expected);
    EXPECT_TRUE(platform::filesOpenIn(dir.path(), {{self}, geteuid() + 1}).empty());
    EXPECT_TRUE(platform::filesOpenIn(dir.path(), {{}, geteuid()}).empty());
    EXPECT_TRUE(platform::filesOpenIn(dir.path() / "missing", writers).empty());
    for (int fd : fds) ::close(fd);
}

TEST(ReadPidFile, Table) {
    TempDir dir;
    struct Case {
        const char* content;
        std::optional<long> pid;
    } cases[] = {
        {" 4242 \n", 4242}, {"4242", 4242}, {"17\nrest", 17}, {"", std::nullopt}, {"\n12", std::nullopt},
        {"abc", std::nullopt}, {"12abc", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
        {"1 2", std::nullopt}, {"99999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto file = dir.path() / "p2p.pid";
        std::ofstream(file) << c.content;
        EXPECT_EQ(platform::readPidFile(file.string()), c.pid) << '"' << c.content << '"';
    }
    EXPECT_EQ(platform::readPidFile((dir.path() / "missing").string()), std::nullopt);
}

TEST(KernelRelease, IsNotEmpty) {
    auto r = platform::kernelRelease();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->empty());
}
