#pragma once
// A private session bus for a test, made by dbus-run-session, with the
// python3-dbusmock notification daemon and a StatusNotifierWatcher (tray) mock
// on it. The bus lives until the object goes: then the mocks end, and with them
// dbus-run-session and its daemon (nothing outlives the test).
//
//   DbusSession bus;
//   ASSERT_TRUE(bus.ready()) << bus.error();
//   bus.useInThisProcess();              // DBUS_SESSION_BUS_ADDRESS, before any GLib use
//   ... show a notification ...
//   EXPECT_TRUE(bus.waitForNotification("\"Quon\" 0"));
//
// Mock log lines: `Notify "<app>" 0 "<icon>" "<summary>" "<body>" ...` and
// `RegisterStatusNotifierItem "<path>"`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support/TempDir.h"

extern char** environ;

class DbusSession {
public:
    explicit DbusSession(std::chrono::seconds readyLimit = std::chrono::seconds(20)) {
        namespace fs = std::filesystem;
        const fs::path run = dir_.path();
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
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        const std::string out = (run / "session.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
        const int rc = posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input_ = fds[1];
        if (rc != 0) {
            error_ = "cannot start dbus-run-session";
            pid_ = -1;
            return;
        }
        const auto end = std::chrono::steady_clock::now() + readyLimit;
        while (std::chrono::steady_clock::now() < end) {
            address_ = readWholeFile(run / "address");
            if (!address_.empty()) return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "the session bus and its mocks did not come up: " + readWholeFile(run / "session.out");
    }

    ~DbusSession() {
        if (input_ >= 0) close(input_);  // the script ends its mocks and exits
        if (pid_ <= 0) return;
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    bool ready() const { return !address_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    // Points this process's session-bus users at this bus.
    void useInThisProcess() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

    std::string notificationLog() const { return readWholeFile(dir_.path() / "notif.log"); }
    std::string watcherLog() const { return readWholeFile(dir_.path() / "watcher.log"); }

    // Waits (bounded) until the notification mock's log holds `text`.
    bool waitForNotification(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        return waitFor([&] { return notificationLog().find(text) != std::string::npos; }, limit);
    }
    bool waitForWatcher(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) const {
        return waitFor([&] { return watcherLog().find(text) != std::string::npos; }, limit);
    }

private:
    template <typename P>
    static bool waitFor(P pred, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::string address_;
    std::string error_;
};
