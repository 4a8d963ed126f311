#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

namespace fs = std::filesystem;
using platform::InstanceChannel;
using platform::InstanceLock;
using platform::InstanceMessage;

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

TEST(PlatformInstance, SecondStartHandsItsCommandLineOrAnActivateRequestToTheFirst) {
    TempDir root;
    auto out = root.path() / "received";
    platform::SpawnOptions env;
    env.extraEnv = {"QUON_TEST_ROOT=" + root.path().string(), "QUON_PROBE_OUT=" + out.string(), "QUON_PROBE_COUNT=2"};

    auto first = platform::spawnDetached(INSTANCE_PROBE, {"Quon"}, env);
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitFor([&] { return readWholeFile(out).find("ready\n") != std::string::npos; }));

    const std::vector<std::string> args = {"quon://join?info=a b\"c'd", "", "\xff\xfe\x01\t end ", "--second"};
    std::vector<std::string> argv = {INSTANCE_PROBE, "Quon"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto second = platform::runProcess(argv, std::chrono::seconds(10), env);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    auto third = platform::runProcess({INSTANCE_PROBE, "Quon"}, std::chrono::seconds(10), env);
    EXPECT_EQ(third.exitCode, 0) << third.err;

    // The first instance got both, in order, and ended after its second message.
    ASSERT_TRUE(waitFor([&] { return !platform::processExists(*first); })) << "first instance still running";
    std::string expected = "ready\nC";
    for (const auto& a : args) expected += " " + hex(a);
    expected += "\nA\n";
    EXPECT_EQ(readWholeFile(out), expected);

    // With no instance left, the next start is the first again: its socket is gone.
    EXPECT_FALSE(fs::exists(root.path() / "run" / "user" / std::to_string(geteuid()) / "Quon.sock"));
    auto alone = platform::runProcess({INSTANCE_PROBE, "Quon", "x"}, std::chrono::seconds(10),
                                      {"", {"QUON_TEST_ROOT=" + root.path().string()}});
    EXPECT_EQ(alone.exitCode, 2);  // became the first, and had nowhere to record
}

TEST(PlatformInstance, LockIsExclusiveAndTheSocketPrivate) {
    TempDir dir;
    {
        InstanceLock a("Quon", dir.path());
        InstanceLock b("Quon", dir.path());
        InstanceLock other("Ardenta-HELVO-TORVANE-INSTALL-V1", dir.path());
        EXPECT_EQ(a.state(), InstanceLock::State::Held);
        EXPECT_EQ(b.state(), InstanceLock::State::TakenByOther);
        EXPECT_EQ(other.state(), InstanceLock::State::Held);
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
    EXPECT_TRUE(InstanceChannel::send("Quon", dir.path(), {}));
    EXPECT_EQ(got.load(), 1);
    EXPECT_FALSE(InstanceChannel::send("Other", dir.path(), {}));  // nobody listens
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
