// The built installer's worker driven through its messages as its pages
// would, without a display, under a private test root: a whole installation,
// a cancel and the pages' end during it, and the refusal of a message that is
// malformed, too long or out of order, each leaving nothing installed.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes, so the worker's log comes back with every byte it wrote.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The worker of the built Install under `root`, its standard error in a log.
class Worker {
public:
    // Makes tmp (mode 1777 below), home/Desktop and scratch under the root, then runs Install with
    // kWorkerArgument through /bin/sh. "sh" becomes $0 and the log path $1; shift drops it, so
    // "$@" is /usr/bin/env with its variables and the program, and exec leaves that program in the
    // shell's process with standard error going to the log.
    explicit Worker(const fs::path& root) : root_(root), log_(root / "scratch" / "worker.log") {
        for (const char* d : {"tmp", "home/Desktop", "scratch"}) fs::create_directories(root / d);
        fs::permissions(root / "tmp", fs::perms(01777));
        const std::vector<std::string> argv = {
            "/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", log_.string(), "/usr/bin/env",
            "QUON_TEST_ROOT=" + root.string(), "HOME=" + (root / "home").string(),
            "XDG_CONFIG_HOME=" + (root / "home" / ".config").string(), "GSETTINGS_BACKEND=memory",
            (fs::path(QUON_RUN_DIR) / "Install").string(), kWorkerArgument};
        // When StartWorker fails, process_ keeps its initial value, and the tests see that through
        // started().
        auto started = StartWorker(argv);
        if (started) process_ = *started;
        channel_.emplace(process_.fromWorker, process_.toWorker, SetupSide::Worker);
    }
    // A worker that end() did not reap is killed and waited for, so no worker outlives its test.
    // After end(), toWorker is -1, and closing it again only fails.
    ~Worker() {
        if (process_.pid > 0 && !ended_) {
            ::kill(process_.pid, SIGKILL);
            (void)WaitForWorker(process_.pid);
        }
        ::close(process_.toWorker);
        ::close(process_.fromWorker);
    }

    bool started() const { return process_.pid > 0; }
    SetupChannel& channel() { return *channel_; }
    // Writes straight to the pipe, past the channel's framing, so a test can send bytes that Send
    // would not produce. A short write counts as a failure.
    bool writeRaw(const std::string& bytes) { return ::write(process_.toWorker, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
    bool greet() {
        std::string why;
        // The reason for a failed greeting is dropped; the callers print the worker's log instead.
        return GreetWorker(*channel_, PagesHello{1033, 96, false}, why);
    }
    // Messages until one named `name` (answering nothing); nullopt when the
    // worker ended or a minute passed first. Each status seen is noted.
    std::optional<SetupMessage> until(const std::string& name) {
        // The deadline is two minutes from the call, however many messages arrive before it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            SetupMessage m;
            std::string why;
            // Polls in 500 ms slices. Nothing means the slice ran out, so it polls again; any
            // result other than a message (the worker's end or an error) gives nullopt.
            const auto got = channel_->Receive(m, why, std::chrono::milliseconds(500));
            if (got == SetupChannel::Got::Nothing) continue;
            if (got != SetupChannel::Got::Message) return std::nullopt;
            // A status is noted even while waiting for another name. Its first number becomes
            // lastProgress, or -1 when it has none. This is how the tests wait for progress 23 or
            // more.
            if (m.name == "status") lastProgress = static_cast<int>(m.Number(0).value_or(-1));
            if (m.name == name) return m;
        }
        return std::nullopt;
    }
    // Up to the install page; then `folder` chosen there.
    bool chooseFolder(const fs::path& folder) {
        // Messages before "install" are passed over unanswered.
        if (!until("install")) return false;
        channel_->Send("folder", {folder.string(), "1033"});
        auto result = until("folder-result");
        // Needs a folder-result whose first number is 0. Because of the short-circuit, "closed" is
        // sent only then, and its send must succeed.
        return result && result->Number(0) == 0 && channel_->Send("closed", {"1", "0"});
    }
    // Closes the worker's input and answers its exit code.
    int end() {
        ::close(process_.toWorker);
        // -1 marks the descriptor as closed, so the destructor does not close a number the process
        // may have reused.
        process_.toWorker = -1;
        // Stops the destructor from killing a worker that was already waited for.
        ended_ = true;
        return WaitForWorker(process_.pid);
    }
    std::string log() const { return readFile(log_); }

    // -1 until the first status with a number arrives.
    int lastProgress = -1;

private:
    fs::path root_;
    fs::path log_;
    WorkerProcess process_;
    std::optional<SetupChannel> channel_;
    bool ended_ = false;
};

class WorkerProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped rather than failed when it does not run as root.
        if (geteuid() != 0) GTEST_SKIP() << "the installer's worker runs as root";
        // Mode 0755 lets any uid go through the temporary folder to the root below it.
        fs::permissions(dir_.path(), fs::perms(0755));
        root_ = dir_.path() / "root";
        fs::create_directories(root_);
        // The test never creates this folder; only the worker does.
        folder_ = root_ / "opt" / "Quon";
    }
    // Either file in the folder counts as an installation.
    bool installed() const { return fs::exists(folder_ / "Uninst") || fs::exists(folder_ / "Quon"); }

    TempDir dir_;
    fs::path root_;
    fs::path folder_;
};

}  // namespace

TEST_F(WorkerProtocol, AWholeInstallationThroughItsMessages) {
    Worker worker(root_);
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.greet()) << worker.log();
    ASSERT_TRUE(worker.chooseFolder(folder_)) << worker.log();
    ASSERT_TRUE(worker.until("progress")) << worker.log();
    auto finished = worker.until("finished");
    ASSERT_TRUE(finished) << worker.log();
    // The first word of "finished" is 1 when the installation succeeded.
    EXPECT_EQ(finished->words[0], "1") << worker.log();
    // The last status before "finished" must carry 100.
    EXPECT_EQ(worker.lastProgress, 100);
    worker.channel().Send("closed", {"1", "0"});
    auto end = worker.until("end");
    ASSERT_TRUE(end) << worker.log();
    // On a mismatch, the second word (the worker's reason) is printed.
    EXPECT_EQ(end->words[0], "0") << end->words[1];
    EXPECT_EQ(worker.end(), 0) << worker.log();
    EXPECT_TRUE(installed());
}

TEST_F(WorkerProtocol, ACancelOrThePagesEndDuringTheCopyUndoesTheInstallation) {
    // One run cancels with a message; the other closes the worker's input, which the worker takes
    // as the pages ending.
    for (const bool pagesGo : {false, true}) {
        SCOPED_TRACE(pagesGo ? "the pages end" : "a cancel");
        Worker worker(root_);
        ASSERT_TRUE(worker.greet()) << worker.log();
        ASSERT_TRUE(worker.chooseFolder(folder_)) << worker.log();
        ASSERT_TRUE(worker.until("progress")) << worker.log();
        // Once the copy has begun.
        while (worker.lastProgress < 23) ASSERT_TRUE(worker.until("status")) << worker.log();
        if (pagesGo) {
            // With no "end" message read, the exit code 2 alone shows the run was undone as a
            // cancel.
            EXPECT_EQ(worker.end(), 2) << worker.log();
        } else {
            worker.channel().Send("cancel");
            ASSERT_TRUE(worker.until("stopped")) << worker.log();
            auto end = worker.until("end");
            ASSERT_TRUE(end) << worker.log();
            EXPECT_EQ(end->words[0], "2");
            EXPECT_EQ(worker.end(), 2) << worker.log();
        }
        // In both ways, the install folder must not exist afterwards.
        EXPECT_FALSE(fs::exists(folder_)) << worker.log();
    }
}

TEST_F(WorkerProtocol, AMalformedTooLongOrOutOfOrderMessageEndsTheRunAndLeavesNothingInstalled) {
    struct Case {
        const char* name;
        const char* said;  // in the worker's reason on standard error
        bool duringCopy;   // sent once the copy has begun, else on the install page
        std::string bytes;
    };
    // The bytes are: a control byte in a word, a folder of 9000 bytes over the 8192 limit, an
    // answer on the install page, a restart during the copy, and a cancel given an argument.
    const Case cases[] = {
        {"malformed", "malformed", false, "answer\t1\x01\n"},
        {"too long", "over 8192 bytes", false, "folder\t" + std::string(9000, 'a') + "\n"},
        {"out of order", "out of order", false, "answer\t1\n"},
        {"out of order while copying", "out of order", true, "restart\t1033\n"},
        {"malformed while copying", "malformed", true, "cancel\tnow\n"},
    };
    // Each case starts a new worker over the same root. It can do so because the case before it
    // left nothing installed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker worker(root_);
        ASSERT_TRUE(worker.greet()) << worker.log();
        ASSERT_TRUE(worker.until("install")) << worker.log();
        // These cases first drive the worker into the copy, to progress 23 or more, before the bad
        // bytes are sent.
        if (c.duringCopy) {
            worker.channel().Send("folder", {folder_.string(), "1033"});
            ASSERT_TRUE(worker.until("folder-result"));
            worker.channel().Send("closed", {"1", "0"});
            ASSERT_TRUE(worker.until("progress")) << worker.log();
            while (worker.lastProgress < 23) ASSERT_TRUE(worker.until("status")) << worker.log();
        }
        ASSERT_TRUE(worker.writeRaw(c.bytes));
        auto end = worker.until("end");
        ASSERT_TRUE(end) << worker.log();
        // The worker reports the failure in "end" with 1, then exits with 1, and its log names the
        // cause.
        EXPECT_EQ(end->words[0], "1") << end->words[1];
        EXPECT_EQ(worker.end(), 1) << worker.log();
        EXPECT_NE(worker.log().find(c.said), std::string::npos) << worker.log();
        EXPECT_FALSE(fs::exists(folder_)) << worker.log();
    }
    // Nothing before the greeting either.
    Worker worker(root_);
    // No greeting is sent and no message is read; only the exit code and the log show the refusal.
    ASSERT_TRUE(worker.writeRaw("folder\t/opt\t1033\n"));
    EXPECT_EQ(worker.end(), 1);
    EXPECT_NE(worker.log().find("before \"hello\""), std::string::npos) << worker.log();
}
