// The built Quon without a display: a second start hands its command line (or
// an activate request) to the running instance and ends with 0; a first start
// that cannot open a display says why and ends non-zero.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "platform/Instance.h"
#include "shell/program/QuonChild.h"
#include "shell/MainWindow.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using desktop::splitCommandLine;

const fs::path kQuon = fs::path(QUON_RUN_DIR) / "Quon";

TEST(QuonProgramStart, SecondStartHandsOverAndEndsWithZero) {
    TempDir runtime;
    platform::InstanceLock lock("Quon", runtime.path());
    ASSERT_EQ(lock.state(), platform::InstanceLock::State::Held);
    std::mutex m;
    std::vector<platform::InstanceMessage> received;
    auto channel = platform::InstanceChannel::listen("Quon", lock.folder(), [&](const platform::InstanceMessage& msg) {
        std::lock_guard<std::mutex> g(m);
        received.push_back(msg);
    });
    ASSERT_TRUE(channel);

    struct Case {
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> tokens;  // nullopt: an activate request
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{""}, std::nullopt},
        {{"quon://x?info=abc"}, std::vector<std::string>{"quon://x?info=abc"}},
        {{"open", "quon://x?info=a b"}, std::vector<std::string>{"open", "quon://x?info=a b"}},
    };
    const fs::path err = runtime.path() / "err.txt";
    for (const auto& c : cases) {
        const pid_t pid = startQuon(kQuon, c.args, {{"XDG_RUNTIME_DIR", runtime.path().string()}}, err, true);
        ASSERT_EQ(waitExit(pid), 0) << readWholeFile(err);
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(received.size(), 1u);
        if (!c.tokens) {
            EXPECT_EQ(received[0].kind, platform::InstanceMessage::Kind::Activate);
        } else {
            ASSERT_EQ(received[0].kind, platform::InstanceMessage::Kind::CommandLine);
            EXPECT_EQ(splitCommandLine(std::u16string_view(desktop::handOverData(received[0]).c_str())), *c.tokens);
        }
        received.clear();
    }

    // The first instance is still starting (no channel yet): the second ends with 0 all the same.
    channel.reset();
    const pid_t pid = startQuon(kQuon, {"quon://x?info=abc"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}}, err, true);
    EXPECT_EQ(waitExit(pid), 0) << readWholeFile(err);
}

TEST(QuonProgramStart, WithoutADisplaySaysWhyAndFails) {
    TempDir runtime;
    TempDir folder;  // a copy of its own, so that its log goes there
    fs::copy_file(kQuon, folder.path() / "Quon");
    const fs::path err = runtime.path() / "err.txt";
    const pid_t pid = startQuon(folder.path() / "Quon", {}, {{"XDG_RUNTIME_DIR", runtime.path().string()}}, err, true);
    EXPECT_NE(waitExit(pid), 0);
    EXPECT_NE(readWholeFile(err).find("cannot open the display"), std::string::npos) << readWholeFile(err);
}

}  // namespace
