// Work done as the invoking user of an elevated run: a child with the user's
// ids and groups and none of the parent's descriptors, which meets the
// user's rights only; in a plain run the work is done in this process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// SUDO_UID for the length of a test.
class InvokingUser {
public:
    explicit InvokingUser(const char* uid) {
        for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
            const char* v = getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        unsetenv("PKEXEC_UID");
        if (uid) setenv("SUDO_UID", uid, 1);
        else unsetenv("SUDO_UID");
    }
    ~InvokingUser() {
        const char* names[] = {"SUDO_UID", "PKEXEC_UID"};
        for (size_t i = 0; i < 2; ++i) {
            if (saved_[i]) setenv(names[i], saved_[i]->c_str(), 1);
            else unsetenv(names[i]);
        }
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST(PlatformAsUser, WithoutAnInvokingUserTheTaskRunsHere) {
    InvokingUser none(nullptr);
    const auto r = platform::runAsInvokingUser([](std::string& reply) {
        reply = std::to_string(getpid());
        return 7;
    });
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.reply, std::to_string(getpid()));
    EXPECT_EQ(platform::runAsInvokingUser([](std::string&) -> int { throw std::runtime_error("x"); }).code, -1);
    EXPECT_EQ(platform::invokingUserCredentials(), std::nullopt);
}

TEST(PlatformAsUser, TheChildHasTheUsersIdsAndRightsOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (nobody)";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path secret = dir.path() / "root-only";
    std::ofstream(secret) << "root's";
    ::chmod(secret.c_str(), 0600);
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const int parentFd = ::open(secret.c_str(), O_RDONLY);  // not close-on-exec
    ASSERT_GE(parentFd, 0);

    InvokingUser nobody("65534");
    const auto creds = platform::invokingUserCredentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->uid, 65534u);
    const auto r = platform::runAsInvokingUser([&](std::string& reply) {
        reply = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " + std::to_string(getgid()) + " " +
                std::to_string(getegid());
        reply += ::open(secret.c_str(), O_RDONLY) < 0 ? " cannot-read" : " read";
        reply += ::fcntl(parentFd, F_GETFD) < 0 ? " no-fd" : " fd";
        // Whatever the machine's fs.suid_dumpable: the user cannot trace it.
        reply += " dumpable=" + std::to_string(::prctl(PR_GET_DUMPABLE));
        std::ofstream(home / "made") << "x";
        return 3;
    });
    ::close(parentFd);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.reply, "65534 65534 65534 65534 cannot-read no-fd dumpable=0");
    struct stat st{};
    ASSERT_EQ(lstat((home / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    // A task that throws, or does not end within its limit, answers -1.
    EXPECT_EQ(platform::runAsInvokingUser([](std::string&) -> int { throw std::runtime_error("x"); }).code, -1);
    const auto start = std::chrono::steady_clock::now();
    const auto stuck = platform::runAsInvokingUser(
        [](std::string&) {
            for (;;) ::pause();
            return 0;
        },
        std::chrono::milliseconds(200));
    EXPECT_EQ(stuck.code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
