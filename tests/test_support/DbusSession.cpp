/*
 * Starts dbus-run-session under a 600-second timeout, running a shell script that launches both
 * dbusmock services, waits for their names, gives the watcher its method and properties, then
 * writes the bus address into the run folder. The script then blocks reading stdin from a pipe;
 * the destructor closes that pipe so the script exits and its EXIT trap kills the mocks.
 */
#include "test_support/DbusSession.h"

#include <vector>

#include "test_support/PollUntil.h"

DbusSession::DbusSession(std::chrono::seconds readyLimit) {
    namespace fs = std::filesystem;
    const fs::path run = dir_.path();
    // The address goes to address.part and is then renamed, so the poll below never reads a
    // half-written address; `cat` holds the script until its stdin closes.
    const std::string script = R"(
set -e
R="$1"
/usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$R/notif.log" &
N=$!
/usr/bin/python3 -m dbusmock --session -l "$R/watcher.log" \
    org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher &
W=$!
trap 'kill $N $W 2>/dev/null; wait' EXIT
gdbus wait --session --timeout 10 org.freedesktop.Notifications
gdbus wait --session --timeout 10 org.kde.StatusNotifierWatcher
M="gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m org.freedesktop.DBus.Mock"
$M.AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem s '' '' >/dev/null
$M.AddProperty org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered '<true>' >/dev/null
$M.AddProperty org.kde.StatusNotifierWatcher ProtocolVersion '<0>' >/dev/null
$M.AddProperty org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems '<@as []>' >/dev/null
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$R/address.part"
mv "$R/address.part" "$R/address"
cat >/dev/null
)";
    int fds[2];
    // O_CLOEXEC keeps the write end out of the child; only the read end, dup2'd to fd 0, reaches
    // it, so closing input_ gives the script end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string out = (run / "session.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stdout is opened on session.out first and stderr then copied from it, so the error message
    // can quote both.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string runText = run.string();
    std::vector<std::string> args = {"timeout", "600", "dbus-run-session", "--", "/bin/sh", "-c", script, "sh", runText};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without the caller's bus: the mocks must not reach a session bus of the machine.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The parent's read end is closed whether or not the spawn worked.
    const int rc = posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    input_ = fds[1];
    if (rc != 0) {
        error_ = "cannot start dbus-run-session";
        pid_ = -1;
        return;
    }
    // Up once the address is written; given up when the script ended first.
    testsupport::pollUntil(
        [&] {
            address_ = readWholeFile(run / "address");
            if (!address_.empty()) return true;
            // A reaped child means the script ended before writing an address; pid_ becomes -1 so
            // the destructor does not wait on it again, and returning true stops the polling.
            if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
            pid_ = -1;
            return true;
        },
        readyLimit, std::chrono::milliseconds(20));
    if (!address_.empty()) return;
    error_ = "the session bus and its mocks did not come up: " + readWholeFile(run / "session.out");
}

DbusSession::~DbusSession() {
    if (input_ >= 0) close(input_);  // the script ends its mocks and exits
    if (pid_ <= 0) return;
    if (testsupport::pollUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(10)))
        return;
    // After five seconds without an exit, the timeout process is killed and reaped.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// Rereads the whole log every 20 ms until it contains text or limit passes, and returns whether it
// was found.
bool DbusSession::waitForNotification(const std::string& text, std::chrono::seconds limit) const {
    return testsupport::pollUntil([&] { return notificationLog().find(text) != std::string::npos; }, limit,
                                  std::chrono::milliseconds(20));
}

// Same as waitForNotification, over the watcher mock's log.
bool DbusSession::waitForWatcher(const std::string& text, std::chrono::seconds limit) const {
    return testsupport::pollUntil([&] { return watcherLog().find(text) != std::string::npos; }, limit,
                                  std::chrono::milliseconds(20));
}
