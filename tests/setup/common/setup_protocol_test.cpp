// The messages between a setup program's pages and its worker: lines that
// read back as written, the table of what each side may send, and a channel
// that refuses what is too long or not a message and tells a side that went.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"

namespace {

// Owns both ends of one anonymous pipe for a single test. The destructor skips an end holding -1,
// so a test that closes an end itself or hands it to another owner must store -1 there, or the
// descriptor is closed twice.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC marks both ends close-on-exec, so neither stays open in a program started by
        // exec.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    // Closing the write end is what lets the reader see end of file; w becomes -1 so the
    // destructor leaves it alone.
    void closeWrite() {
        ::close(w);
        w = -1;
    }
};

}  // namespace

TEST(SetupProtocol, WordsWithTabsLineEndsAndBackslashesComeBackAsWritten) {
    const SetupMessage sent{"folder", {"/opt/a\tb\\c\nd", "1033"}};
    const std::string line = EncodeSetupMessage(sent);
    EXPECT_EQ(line, "folder\t/opt/a\\tb\\\\c\\nd\t1033\n");
    std::string why;
    // The decoder is handed the line without its final newline, which means the reader splits
    // lines before decoding.
    const auto back = DecodeSetupMessage(line.substr(0, line.size() - 1), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(*back, sent);
    EXPECT_TRUE(CheckSetupMessage(SetupSide::Pages, *back, why)) << why;
}

TEST(SetupProtocol, EachSideMaySendOnlyItsOwnMessagesInTheirForm) {
    struct Case {
        SetupSide from;
        SetupMessage message;
        bool accepted;
    };
    // The same message can be right for one side and wrong for the other: status and end are the
    // worker's, and folder, hello, answer and cancel are the pages'. Each refusal must fill why.
    const Case cases[] = {
        {SetupSide::Pages, {"hello", {"1", "1033", "96", "0"}}, true},
        {SetupSide::Pages, {"hello", {"1", "1033", "96", "2"}}, false},  // silent is 0 or 1
        {SetupSide::Pages, {"hello", {"1", "1033", "96"}}, false},       // a word short
        {SetupSide::Pages, {"answer", {"1"}}, true},
        {SetupSide::Pages, {"answer", {"yes"}}, false},
        {SetupSide::Pages, {"answer", {"1234567890"}}, false},  // beyond any page result
        {SetupSide::Pages, {"cancel", {}}, true},
        {SetupSide::Pages, {"cancel", {"now"}}, false},
        {SetupSide::Pages, {"status", {"5", "x"}}, false},  // the worker's
        {SetupSide::Pages, {"rm", {"-rf"}}, false},
        {SetupSide::Worker, {"status", {"23", "Install Quon"}}, true},
        {SetupSide::Worker, {"end", {"0", "installed"}}, true},
        {SetupSide::Worker, {"folder", {"/opt", "9"}}, false},  // the pages'
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(CheckSetupMessage(c.from, c.message, why), c.accepted) << EncodeSetupMessage(c.message) << why;
        if (!c.accepted) {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(SetupProtocol, LinesThatAreNoMessagesAreRefused) {
    // These are an empty line, an empty name, a backslash with nothing after it, an unknown
    // escape, a raw carriage return and a control byte inside the name.
    for (const char* line : {"", "\tanswer", "answer\t1\\", "answer\t\\x", "answer\t1\r", "ans\x01wer"}) {
        std::string why;
        EXPECT_FALSE(DecodeSetupMessage(line, why)) << line;
        EXPECT_FALSE(why.empty());
    }
}

TEST(SetupProtocol, TheChannelRefusesWhatIsTooLongOrMalformedAndTellsAnEnd) {
    std::string why;
    SetupMessage m;
    {
        Pipe in, out;
        SetupChannel channel(in.r, out.w, SetupSide::Pages);
        // This is a name, a tab and kSetupMessageMaxBytes digits with no newline. It exceeds the
        // limit before any line end arrives, so the channel must refuse it without waiting for
        // one.
        const std::string big = "answer\t" + std::string(kSetupMessageMaxBytes, '1');
        // The write runs on its own thread because big can be larger than the pipe buffer, and a
        // blocking write on this thread would stall before Receive drains it.
        std::thread writer([&] { (void)::write(in.w, big.data(), big.size()); });
        EXPECT_EQ(channel.Receive(m, why), SetupChannel::Got::Refused);
        EXPECT_NE(why.find("over"), std::string::npos) << why;
        writer.join();
        // Nothing more is read after a refusal.
        EXPECT_NE(channel.Receive(m, why), SetupChannel::Got::Message);
    }
    {
        Pipe in, out;
        SetupChannel channel(in.r, out.w, SetupSide::Pages);
        // Two lines arrive in one write. The channel splits them at each newline and checks each
        // on its own, so the first passes and the second, whose word is no number, is refused.
        const std::string lines = "answer\t1\nanswer\tmany\n";
        ASSERT_EQ(::write(in.w, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ASSERT_EQ(channel.Receive(m, why), SetupChannel::Got::Message);
        EXPECT_EQ(m.Number(0), 1);
        EXPECT_EQ(channel.Receive(m, why), SetupChannel::Got::Refused);
        EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    }
    {
        Pipe in, out;
        SetupChannel channel(in.r, out.w, SetupSide::Pages);
        // A zero timeout returns Nothing at once when no byte is waiting instead of blocking.
        EXPECT_EQ(channel.Receive(m, why, std::chrono::milliseconds(0)), SetupChannel::Got::Nothing);
        // Five bytes with no newline, then end of file: a cut-off line reports Closed with a
        // reason, never a partial message.
        ASSERT_EQ(::write(in.w, "cance", 5), 5);
        in.closeWrite();
        EXPECT_EQ(channel.Receive(m, why), SetupChannel::Got::Closed);
        EXPECT_NE(why.find("middle"), std::string::npos) << why;
    }
}

TEST(SetupProtocol, TheGreetingAgreesOnTheVersion) {
    Pipe toWorker, toPages;
    // The third argument names the side whose messages the channel reads and checks. So the
    // channel called worker reads what the pages send, and pages reads what the worker sends.
    SetupChannel worker(toWorker.r, toPages.w, SetupSide::Pages);
    SetupChannel pages(toPages.r, toWorker.w, SetupSide::Worker);
    std::string why;
    std::optional<PagesHello> got;
    // AwaitPagesHello blocks on its own thread so that this one can send the greeting.
    std::thread side([&] { got = AwaitPagesHello(worker, why); });
    std::string pagesWhy;
    EXPECT_TRUE(GreetWorker(pages, PagesHello{0x407, 144, true}, pagesWhy)) << pagesWhy;
    side.join();
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->language, 0x407);
    EXPECT_EQ(got->dpi, 144);
    EXPECT_TRUE(got->silent);

    // Another version, or anything before the greeting, is refused.
    EXPECT_TRUE(pages.Send("hello", {"2", "1033", "96", "0"}));
    // Each later AwaitPagesHello reads exactly one message, so the two refusals below come from
    // the two messages sent just before them.
    EXPECT_FALSE(AwaitPagesHello(worker, why));
    EXPECT_NE(why.find("version 2"), std::string::npos) << why;
    EXPECT_TRUE(pages.Send("answer", {"1"}));
    EXPECT_FALSE(AwaitPagesHello(worker, why));
    EXPECT_NE(why.find("before"), std::string::npos) << why;
}

TEST(SetupProtocol, TheWorkerKeepsNothingOfTheDesktopSession) {
    // These are the display, toolkit module, runtime folder, input method, font and preload
    // variables. Path, locale, home and the caller id that pkexec sets are kept.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GDK_PIXBUF_MODULE_FILE",
                             "GIO_EXTRA_MODULES", "XDG_RUNTIME_DIR", "GTK_IM_MODULE", "FONTCONFIG_FILE", "LD_PRELOAD"})
        EXPECT_TRUE(IsSessionVariable(name)) << name;
    for (const char* name : {"PATH", "LANG", "LC_ALL", "PKEXEC_UID", "HOME", "QUON_TEST_ROOT"})
        EXPECT_FALSE(IsSessionVariable(name)) << name;
    // Without the elevation flag the worker starts through /usr/bin/pkexec, followed by the
    // program and kWorkerArgument; with it the program runs directly. A relative program path such
    // as Install yields an empty command.
    EXPECT_EQ(WorkerCommand("/opt/x/Install", false),
              (std::vector<std::string>{"/usr/bin/pkexec", "/opt/x/Install", kWorkerArgument}));
    EXPECT_EQ(WorkerCommand("/opt/x/Install", true), (std::vector<std::string>{"/opt/x/Install", kWorkerArgument}));
    EXPECT_TRUE(WorkerCommand("Install", false).empty());
}

// The pages' reader of the worker: the progress page's messages go to its
// sink as they come, "raise" at once, the rest in order to the flow; a
// worker that goes away ends both.
TEST(SetupProtocol, ThePagesReaderHandsEachMessageToItsTaker) {
    Pipe toWorker, toPages;
    WorkerLink link(WorkerProcess{-1, toWorker.w, toPages.r}, {});
    toWorker.w = -1;  // the link's now
    toPages.r = -1;
    // This channel plays the worker. It reads what the pages send on toWorker and writes the
    // worker's messages into toPages.
    SetupChannel worker(toWorker.r, toPages.w, SetupSide::Pages);
    std::atomic<int> raised{0};
    std::vector<std::string> sunk;
    std::mutex sunkMutex;
    link.OnRaise([&] { ++raised; });
    // The sink takes status messages. One with an empty name stands for the worker having gone and
    // is recorded as (gone).
    link.SetSink({"status", ""}, [&](const SetupMessage& m) {
        std::lock_guard<std::mutex> lock(sunkMutex);
        sunk.push_back(m.name.empty() ? "(gone)" : m.words[1]);
    });
    // Both takers are registered before reading starts, so the first status and raise messages
    // already have one.
    link.StartReading();
    std::thread side([&] {
        worker.Send("status", {"5", "Close related programs."});
        worker.Send("raise");
        worker.Send("message", {"0", "140"});
        worker.Send("waited");
        worker.Send("status", {"12", "Installing..."});
        worker.Send("end", {"0", "installed"});
        ::close(toPages.w);
        toPages.w = -1;
    });
    std::string why;
    // Next is given a wait step that only yields the thread. It returns the next flow message, or
    // nothing once the worker has gone.
    auto next = [&] { return link.Next([] { std::this_thread::yield(); }, why); };
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "message");
    // AwaitSeen returns once the reader has taken waited, which the following Next then hands
    // over.
    link.AwaitSeen("waited");
    EXPECT_EQ(next()->name, "waited");
    EXPECT_EQ(next()->name, "end");
    EXPECT_FALSE(next()) << "the worker has gone";
    side.join();
    // The raise counts once and never reaches Next. The status texts reach the sink in order, then
    // the end mark, while message, waited and end reach Next in order.
    EXPECT_EQ(raised.load(), 1);
    std::lock_guard<std::mutex> lock(sunkMutex);
    EXPECT_EQ(sunk, (std::vector<std::string>{"Close related programs.", "Installing...", "(gone)"}));
}
