#pragma once
// One running instance per user, and the hand-over of a second start to it.
//
//   platform::InstanceLock lock("Quon");
//   if (lock.state() == platform::InstanceLock::State::TakenByOther) {
//       platform::InstanceChannel::send("Quon", lock.folder(), message);  // then end
//   }
//   auto channel = platform::InstanceChannel::listen("Quon", lock.folder(), handler);
//
// The lock is an flock on "<name>.lock" in the runtime folder (see
// runtimeFolder), held until the InstanceLock ends (or the process does).
// The channel is a Unix stream socket "<name>.sock" of mode 0600 beside it; the
// receiver serves only peers of its own user id (SO_PEERCRED), and of one more
// user when it names one, and answers each message once its handler has
// returned, so a sender that gets `true` knows the running instance has taken
// the message. A sender talks only to a receiver of its own user id or root.
//
// Names are letters, digits, '.', '_' and '-', not starting with '.'.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class InstanceLock {
public:
    enum class State { Held, TakenByOther, Failed };

    // `folder` empty: the runtime folder.
    explicit InstanceLock(const std::string& name, std::filesystem::path folder = {});
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    // The folder of the lock file (and of the channel's socket).
    const std::filesystem::path& folder() const { return folder_; }

private:
    State state_ = State::Failed;
    std::filesystem::path folder_;
    int fd_ = -1;
};

struct InstanceMessage {
    enum class Kind { Activate, CommandLine };
    Kind kind = Kind::Activate;
    std::vector<std::string> arguments;  // CommandLine: the second start's arguments, bytes as given
};

class InstanceChannel {
public:
    using Handler = std::function<void(const InstanceMessage&)>;

    // Listens on "<folder>/<name>.sock" (a stale socket there is replaced; the
    // caller holds the lock). The handler runs on the channel's own thread,
    // one message at a time. nullptr when the socket cannot be made.
    // `alsoServe`: a root receiver also serves that user (an elevated run
    // serves the user who started it); the socket is handed to that user so
    // that user may connect.
    static std::unique_ptr<InstanceChannel> listen(const std::string& name, const std::filesystem::path& folder,
                                                   Handler handler, std::optional<uid_t> alsoServe = std::nullopt);

    // Delivers one message to the running instance and waits for its answer;
    // false when there is no listener, it refused us or it did not answer in time.
    [[nodiscard]] static bool send(const std::string& name, const std::filesystem::path& folder, const InstanceMessage& message,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

    ~InstanceChannel();  // stops the thread and removes the socket
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    // Largest message accepted, in bytes of its encoding.
    static constexpr size_t kMaxMessageBytes = 1 << 20;

private:
    InstanceChannel(int listenFd, int wakeRead, int wakeWrite, std::filesystem::path socketPath, Handler handler,
                    std::optional<uid_t> alsoServe);
    void run();
    void serve(int fd);

    int listenFd_;
    int wakeRead_;
    int wakeWrite_;
    std::filesystem::path socketPath_;
    Handler handler_;
    std::optional<uid_t> alsoServe_;
    std::thread thread_;
};

bool validInstanceName(const std::string& name);

}  // namespace platform
