#pragma once
// The messages between a setup program's pages and its worker. The pages run
// as the user who started the program; the worker, started through pkexec
// with kWorkerArgument, does the machine's part as root without a display.
// The worker reads the pages' messages on its standard input and writes its
// own on its standard output.
//
// One message is one line: its words separated by tabs, the first word the
// message's name. In a word "\" is written "\\", a tab "\t" and a line end
// "\n"; no other escape exists. A line is at most kSetupMessageMaxBytes long
// with its end. Each side checks a message against the table of the messages
// the other side may send (their names and the number and form of their
// words); what comes in an order it does not expect is the reader's to refuse.
//
//   pages -> worker: "hello" <version> <language id> <dpi> <silent 0|1>   (first)
//                    "answer" <page result>          (to "message", "enquire", "box")
//                    "folder" <folder> <language id>  (the install page's choice)
//                    "restart" <language id>         (the install page's language change)
//                    "closed" <page result> <auto-upgrade 0|1>  (the upgrade, install or progress page closed)
//                    "cancel"                        (a confirmed cancel; so is the pages' end)
//   worker -> pages: "hello" <version>
//                    "message" <type> <string id>  "upgrade"  "enquire"  "box" <text>
//                    "wait" ... "waited"           (the font wait page)
//                    "install" <folder> <language id> <auto-upgrade 0|1>
//                    "folder-result" <string id, 0: taken>
//                    "progress"                    (the progress page opens)
//                    "status" <progress> <text>  "error" <kind>  "finishing" <0|1>
//                    "finished" <0|1>              (the run's end, as the page shows it)
//                    "stopped"                     (a cancel's undo is done)
//                    "raise"                       (another start: bring the pages forward)
//                    "auto-upgrade" <choice>  "launch" <install folder>  (done as the user)
//                    "end" <exit code> <reason>    (last)
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kSetupProtocolVersion = 1;
inline constexpr std::size_t kSetupMessageMaxBytes = 8192;
// The worker's argument: the program runs as the worker of its pages.
inline constexpr const char* kWorkerArgument = "--quon-worker";

struct SetupMessage {
    std::string name;
    std::vector<std::string> words;
    bool operator==(const SetupMessage&) const = default;
    // The word at `i` as a number; nullopt when it is none (checked messages
    // have their numbers where the table says).
    [[nodiscard]] std::optional<long> Number(std::size_t i) const;
};

// Who sent a message.
enum class SetupSide { Pages, Worker };

// The line of a message, its end included.
std::string EncodeSetupMessage(const SetupMessage& message);
// A line without its end read back; nullopt with the reason when it is not
// one (a bad escape, a control character, no name).
[[nodiscard]] std::optional<SetupMessage> DecodeSetupMessage(std::string_view line, std::string& why);
// Whether `message` is one `from` may send, with its words in the form the
// table asks; the reason when not.
[[nodiscard]] bool CheckSetupMessage(SetupSide from, const SetupMessage& message, std::string& why);

// One side's end of the two pipes: messages written whole under a lock (any
// thread may send), read by one thread at a time.
class SetupChannel {
public:
    SetupChannel(int readFd, int writeFd, SetupSide peer) : readFd_(readFd), writeFd_(writeFd), peer_(peer) {}
    SetupChannel(const SetupChannel&) = delete;
    SetupChannel& operator=(const SetupChannel&) = delete;

    // False when the other side is gone.
    bool Send(const SetupMessage& message);
    bool Send(std::string name, std::vector<std::string> words = {}) { return Send({std::move(name), std::move(words)}); }

    enum class Got { Message, Closed, Refused, Nothing };
    // The next message of the other side, waiting at most `patience` (none:
    // until one comes): Message; Closed when the other side has gone;
    // Refused, with the reason in `why`, for a line that is too long, not a
    // message or not one the other side may send; Nothing when the wait ran
    // out. After Closed or Refused the channel reads nothing more.
    Got Receive(SetupMessage& message, std::string& why,
                std::optional<std::chrono::milliseconds> patience = std::nullopt);

private:
    [[nodiscard]] bool fill(std::optional<std::chrono::milliseconds> patience, bool& timedOut);

    int readFd_;
    int writeFd_;
    SetupSide peer_;
    std::mutex writeMutex_;
    std::string buffer_;
    bool broken_ = false;
};
