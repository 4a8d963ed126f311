#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/System.h"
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
