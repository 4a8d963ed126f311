/*
 * Checks the single-instance lock and message channel: a lock per name in a folder, held by one
 * owner at a time, and a private Unix socket through which a later start hands its arguments, or
 * an activate request, to the first. The first test drives separate probe processes, while the
 * others use InstanceLock and InstanceChannel directly. They check the socket's mode and owner,
 * that peers of other users are refused, and that hand-made malformed frames are dropped while the
 * channel keeps serving. Tests that switch users need root and are skipped otherwise.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Instance.h"
#include "platform/Process.h"
#include "test_support/ChildProcess.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using platform::InstanceChannel;
using platform::InstanceLock;
using platform::InstanceMessage;

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Polls every 10 ms up to the limit, returning true as soon as the condition holds.
    return waitUntil(condition, limit, std::chrono::milliseconds(10));
}

// Two lowercase hex digits per byte, high nibble first, so arbitrary bytes compare as plain text;
// a byte 0xff gives ff.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Writes raw bytes to the socket, then reads until the receiver closes; the answer byte, if any.
std::string exchangeRaw(const fs::path& socket, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and strncpy copies at most one byte less than its size, so the last
    // byte stays a terminator and an over-long path is cut rather than overrun.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char c;
        while (::read(fd, &c, 1) == 1) answer += c;
    }
    ::close(fd);
    return answer;
}

}  // namespace

TEST(PlatformInstance, SecondStartHandsItsCommandLineOrAnActivateRequestToTheFirst) {
    TempDir root;
    auto out = root.path() / "received";
    platform::SpawnOptions env;
    // The test root moves the runtime folder below the temporary folder. A count of 2 makes the
    // first probe end after two messages.
    env.extraEnv = {"QUON_TEST_ROOT=" + root.path().string(), "QUON_PROBE_OUT=" + out.string(), "QUON_PROBE_COUNT=2"};

    auto first = platform::spawnDetached(INSTANCE_PROBE, {"Quon"}, env);
    ASSERT_TRUE(first);
    // The first probe writes ready only after it listens, so later starts cannot race ahead of its
    // socket.
    ASSERT_TRUE(waitFor([&] { return readWholeFile(out).find("ready\n") != std::string::npos; }));

    // Spaces, quotes, an empty string, control bytes and bytes that are not valid text are
    // compared in hex, showing the channel carries arguments unchanged.
    const std::vector<std::string> args = {"quon://join?info=a b\"c'd", "", "\xff\xfe\x01\t end ", "--second"};
    std::vector<std::string> argv = {INSTANCE_PROBE, "Quon"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto second = platform::runProcess(argv, std::chrono::seconds(10), env);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    // With no arguments, this start sends an activate request.
    auto third = platform::runProcess({INSTANCE_PROBE, "Quon"}, std::chrono::seconds(10), env);
    EXPECT_EQ(third.exitCode, 0) << third.err;

    // The first instance got both, in order, and ended after its second message.
    ASSERT_TRUE(waitFor([&] { return !platform::processExists(*first); })) << "first instance still running";
    std::string expected = "ready\nC";
    for (const auto& a : args) expected += " " + hex(a);
    expected += "\nA\n";
    EXPECT_EQ(readWholeFile(out), expected);

    // With no instance left, the next start is the first again: its socket is gone.
    const fs::path runtime = geteuid() == 0 ? root.path() / "run" / "quon"
                                            : root.path() / "run" / "user" / std::to_string(geteuid());
    // Root's runtime folder is run/quon below the test root, and any other user's is
    // run/user/<uid>. The folder stays after the listener ends, but its socket is removed.
    EXPECT_TRUE(fs::is_directory(runtime));
    EXPECT_FALSE(fs::exists(runtime / "Quon.sock"));
    auto alone = platform::runProcess({INSTANCE_PROBE, "Quon", "x"}, std::chrono::seconds(10),
                                      [&] {
                                          platform::SpawnOptions o;
                                          o.extraEnv = {"QUON_TEST_ROOT=" + root.path().string()};
                                          return o;
                                      }());
    EXPECT_EQ(alone.exitCode, 2);  // became the first, and had nowhere to record
}

TEST(PlatformInstance, LockIsExclusiveAndTheSocketPrivate) {
    TempDir dir;
    {
        // A second lock on the same name in the same folder is refused while the first is alive,
        // even within one process. A lock on another name is independent.
        InstanceLock a("Quon", dir.path());
        InstanceLock b("Quon", dir.path());
        InstanceLock other("Ardenta-HELVO-TORVANE-INSTALL-V1", dir.path());
        EXPECT_EQ(a.state(), InstanceLock::State::Held);
        EXPECT_EQ(b.state(), InstanceLock::State::TakenByOther);
        EXPECT_EQ(other.state(), InstanceLock::State::Held);
        // Empty names, and names with a slash, a leading dot or a space, are refused outright.
        for (const std::string bad : {"", "../Quon", ".Quon", "a/b", "Q uon"})
            EXPECT_EQ(InstanceLock(bad, dir.path()).state(), InstanceLock::State::Failed) << bad;
    }
    EXPECT_EQ(InstanceLock("Quon", dir.path()).state(), InstanceLock::State::Held);  // released with its holder

    std::atomic<int> got{0};
    auto channel = InstanceChannel::listen("Quon", dir.path(), [&](const InstanceMessage&) { ++got; });
    ASSERT_TRUE(channel);
    struct stat st{};
    ASSERT_EQ(lstat((dir.path() / "Quon.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A default message is an activate request. The count is checked straight after send returns
    // and is already 1.
    EXPECT_TRUE(InstanceChannel::send("Quon", dir.path(), {}));
    EXPECT_EQ(got.load(), 1);
    EXPECT_FALSE(InstanceChannel::send("Other", dir.path(), {}));  // nobody listens
    // Destroying the channel removes its socket, and sends fail from then on.
    channel.reset();
    EXPECT_FALSE(fs::exists(dir.path() / "Quon.sock"));
    EXPECT_FALSE(InstanceChannel::send("Quon", dir.path(), {}));
}

TEST(PlatformInstance, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (nobody)";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::mutex mu;
    std::vector<InstanceMessage> got;
    auto channel = InstanceChannel::listen("Quon", dir.path(), [&](const InstanceMessage& m) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(m);
    });
    ASSERT_TRUE(channel);
    // Opened up on purpose, so that only the peer check stands in the way.
    ASSERT_EQ(chmod((dir.path() / "Quon.sock").c_str(), 0666), 0);
    auto sendFromChild = [&] {
        InstanceMessage m{InstanceMessage::Kind::CommandLine, {"quon://join?info=evil"}};
        return InstanceChannel::send("Quon", dir.path(), m, std::chrono::seconds(5)) ? 1 : 0;
    };
    // Sent from a child acting as another user, the message is refused: send reports failure and
    // nothing reaches the callback.
    EXPECT_EQ(runInChild(sendFromChild, true), 0);
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(runInChild(sendFromChild, false), 1);  // the same message from our own user goes through
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arguments, std::vector<std::string>{"quon://join?info=evil"});
}

// An elevated receiver also serves the user who started it: the socket is
// that user's, so the user may connect, and that user's message is taken.
// A sender tells nothing to a receiver of another user that is not root.
TEST(PlatformInstance, ElevatedReceiverServesItsStarterAndSendersCheckTheReceiver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (nobody)";
    TempDir dir;
    // The folder is sticky and writable by all, so the user 65534 can bind its own socket there in
    // the second half.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::atomic<int> got{0};
    {
        // The last argument hands the socket to uid 65534, still with mode 0600, so that user can
        // connect while other users cannot.
        auto channel = InstanceChannel::listen("Install", dir.path(), [&](const InstanceMessage&) { ++got; }, 65534);
        ASSERT_TRUE(channel);
        struct stat st{};
        ASSERT_EQ(lstat((dir.path() / "Install.sock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto activate = [&] { return InstanceChannel::send("Install", dir.path(), {}) ? 1 : 0; };
        // Both the other user and root get through, so the count reaches 2.
        EXPECT_EQ(runInChild(activate, true), 1);
        EXPECT_EQ(activate(), 1);  // root itself still
        EXPECT_EQ(got.load(), 2);
    }
    // The socket goes away with the channel at the end of the block.
    EXPECT_FALSE(fs::exists(dir.path() / "Install.sock"));

    // A receiver of nobody's that takes anything and answers "taken": root, as
    // a sender, sends it nothing and does not believe it.
    std::atomic<int> received{-1};
    // A thread waits for the child so the test can send in the meantime. The child returns the
    // number of bytes it read, or 100 to 102 when one of its steps fails.
    std::thread receiver([&] {
        received = runInChild(
            [&] {
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::strncpy(addr.sun_path, (dir.path() / "Install.sock").c_str(), sizeof addr.sun_path - 1);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return 100;
                std::ofstream(dir.path() / "ready") << "x";
                // A ten-second receive limit keeps accept and read from blocking forever if no
                // sender comes.
                timeval limit{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0) return 101;
                ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char buf[64];
                ssize_t n = ::read(peer, buf, sizeof buf);
                ::send(peer, "K", 1, MSG_NOSIGNAL);
                return n < 0 ? 102 : static_cast<int>(n);
            },
            true);
    });
    const bool ready = waitFor([&] { return fs::exists(dir.path() / "ready"); });
    EXPECT_TRUE(ready);
    // Root checks who owns the receiving socket and writes nothing to it, ignoring the K it
    // answers. So send fails and the child reads 0 bytes at end of input.
    EXPECT_FALSE(InstanceChannel::send("Install", dir.path(), {}));
    receiver.join();
    EXPECT_EQ(received.load(), 0);
}

TEST(PlatformInstance, MalformedMessagesAreDroppedAndTheChannelGoesOn) {
    TempDir dir;
    std::atomic<int> got{0};
    auto channel = InstanceChannel::listen("Quon", dir.path(), [&](const InstanceMessage&) { ++got; });
    ASSERT_TRUE(channel);
    auto sock = dir.path() / "Quon.sock";
    using namespace std::string_literals;
    const std::pair<const char*, std::string> bad[] = {
        {"nothing", ""},
        {"short length", "\0\0"s},
        {"length above the limit", "\x7f\xff\xff\xff"s},
        {"body shorter than its length", "\0\0\0\x09" "C\0\0\0\x01"s},
        {"unknown kind", "\0\0\0\x05" "X\0\0\0\0"s},
        {"count beyond the body", "\0\0\0\x05" "C\xff\xff\xff\xff"s},
        {"argument longer than the body", "\0\0\0\x0b" "C\0\0\0\x01\0\0\0\x09" "ab"s},
        {"bytes after the last argument", "\0\0\0\x0c" "C\0\0\0\x01\0\0\0\x01" "ab"s},
        {"activate with arguments", "\0\0\0\x09" "A\0\0\0\x01\0\0\0\x00" ""s},
    };
    // No bad frame gets an answer byte, and none reaches the callback.
    for (const auto& [what, bytes] : bad) EXPECT_EQ(exchangeRaw(sock, bytes), "") << what;
    EXPECT_EQ(got.load(), 0);
    // A well-formed frame still goes through, written by hand and by send.
    EXPECT_EQ(exchangeRaw(sock, "\0\0\0\x0b" "C\0\0\0\x01\0\0\0\x02" "ab"s), "K");
    EXPECT_TRUE(InstanceChannel::send("Quon", dir.path(), {InstanceMessage::Kind::CommandLine, {"x"}}));
    EXPECT_EQ(got.load(), 2);
}
