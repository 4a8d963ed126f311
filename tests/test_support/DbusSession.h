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
    // The limit holds on a loaded machine, where the Python mocks start slowly.
    explicit DbusSession(std::chrono::seconds readyLimit = std::chrono::seconds(90));
    ~DbusSession();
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
    bool waitForNotification(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    bool waitForWatcher(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::string address_;
    std::string error_;
};
