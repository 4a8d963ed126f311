#pragma once
// The desktop program's link to the service ("service link"): one TLS
// WebSocket to "localhost" on the service's port at kDesktopSocketPath, with the
// session cookie. It connects with retries, subscribes to the five topics after
// every connect, follows the service's pushes (language, installer hand-off,
// folders and addresses to open, toasts), reconnects in the background when
// the link is lost, and says goodbye with the "close" handshake.
//
//   ArdWebsocketManager link(session, log, language, options);  // owned by the desktop program
//   link.setWindow(window);          // UI thread, before start
//   std::jthread([&] { link.start(); })                          // start-up thread
//   link.sendCloseAndWait();         // UI thread, when the window goes
//   link.stop();                     // UI thread, after the message loop
//
// Threads: start on the start-up thread; onMessage and the loss report on the
// client's I/O thread; at most one reconnect thread; sendCloseAndWait and stop
// on the UI thread. Every wait (3 s between attempts, 500 ms before a
// reconnect, 5 s for the close answer) goes through a LinkClock, and all but
// the close wait end at once when stop is called.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/LocalApi.h"
#include "platform/Opener.h"
#include "shell/ArdWinToastHandler.h"

class ClientLogger;
class LanguageConfig;
class WssClient;

namespace desktop {

class ServerContext;

// The topics the link subscribes to, in the order of sending.
inline constexpr std::array<const char*, 5> kServiceLinkTopics = {kSetLanguageTopic, kInstallTopic, kOpenUrlTopic,
                                                                  kOpenFolderTopic, kWinToastTopic};

// The waits of the link.
class LinkClock {
public:
    virtual ~LinkClock() = default;
    // Waits on `cv` (its mutex held through `lock`) until `done()` holds or
    // `timeout` has passed; returns done().
    [[nodiscard]] virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
};

// The steady clock.
class SteadyLinkClock : public LinkClock {
public:
    [[nodiscard]] bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               std::chrono::milliseconds timeout, const std::function<bool()>& done) override;
};

// The main window as the link needs it. Called on the link's threads: an
// implementation hands the call to the UI thread.
class LinkWindow {
public:
    virtual ~LinkWindow() = default;
    // Whether the window hosts its web view yet.
    virtual bool hasWebView() const = 0;
    // The service now runs on another port or with another session token:
    // load the page again with the current token.
    virtual void servicePortChanged() = 0;
    // Close the window (and so the program).
    virtual void close() = 0;
};

struct ServiceLinkOptions {
    // Holds "service.port" and the downloaded installer; empty: the running program's folder.
    std::filesystem::path programFolder;
    // The one certificate the service may present; empty: WssClient's pin.
    std::filesystem::path serverCertFile;
    // Where "Ardenta/Quon/Language.ini" goes; empty: the user's roaming folder.
    std::filesystem::path roamingAppData;
    // The session token, asked before every attempt (a restarted service has a
    // new one); empty: the session's token.
    std::function<std::string()> sessionToken;
    std::shared_ptr<LinkClock> clock;        // empty: SteadyLinkClock
    std::shared_ptr<ToastPresenter> toasts;  // empty: NotifyToastPresenter
    platform::OpenRunner opener;             // empty: the desktop's handler
    // Starts the installer (an absolute path) in `folder`; empty: a detached
    // process of its own session, no shell.
    std::function<bool(const std::filesystem::path& program, const std::filesystem::path& folder)> startInstaller;
    std::chrono::milliseconds connectTimeout{10'000};
};

class ArdWebsocketManager {
public:
    // `session` gives the port at creation and the token the window's page
    // carries, and takes the port read before every attempt; the link's lines
    // go to `log`; a language push changes `language`. All three outlive the link.
    ArdWebsocketManager(ServerContext& session, ClientLogger& log, LanguageConfig& language,
                        ServiceLinkOptions options = {});
    // stop().
    ~ArdWebsocketManager();
    ArdWebsocketManager(const ArdWebsocketManager&) = delete;
    ArdWebsocketManager& operator=(const ArdWebsocketManager&) = delete;

    // Creates the client and connects with 3 attempts. A failed start is not
    // retried: the link stays down for the run.
    [[nodiscard]] bool start();
    // Final: ends the waits, joins the reconnect thread (an attempt in progress
    // finishes first), closes the link. No reconnect starts afterwards; a
    // second call does nothing.
    void stop();
    // One message to the service; false without a client or connection.
    [[nodiscard]] bool send(const std::string& text);
    // Sends {"method":"message","topic":"close"} and waits up to 5 s for the
    // service's "close" answer with errcode 0; true when it came.
    [[nodiscard]] bool sendCloseAndWait();
    // One message from the service (the client's message handler).
    void onMessage(const std::string& text);

    void setWindow(std::shared_ptr<LinkWindow> window);

    // A reconnect thread is working.
    bool reconnecting() const { return reconnecting_.load(); }

private:
    [[nodiscard]] bool connectWithRetry(int attempts);
    [[nodiscard]] bool attempt(int n, int attempts);
    void subscribeTopic(const std::string& topic);
    void reconnectAsync();
    void reconnect(int attempts);
    // Waits `d` unless stop comes first; false when stopping.
    [[nodiscard]] bool pause(std::chrono::milliseconds d);
    void log(int level, const std::string& text) const;
    std::shared_ptr<WssClient> currentClient() const;
    std::shared_ptr<LinkWindow> currentWindow() const;
    std::string sessionToken() const;

    void followLanguage(const std::string& dataText);
    void handOverInstaller(const std::string& path);
    void showToast(const std::string& dataText);

    ServerContext& session_;
    ClientLogger& log_;
    LanguageConfig& language_;
    const ServiceLinkOptions options_;
    const std::filesystem::path folder_;  // the program folder
    // The token the window's page carries: the session's at start, then the
    // one of the last successful attempt. Guarded by attemptMutex_.
    std::string viewToken_;
    const std::string host_ = "localhost";
    const std::string port_;  // at creation; the client's own is set before every attempt
    const std::string path_ = kDesktopSocketPath;
    const bool sslEnabled_ = true;
    std::shared_ptr<LinkClock> clock_;
    std::shared_ptr<ToastPresenter> toasts_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> reconnecting_{false};

    mutable std::mutex clientMutex_;  // client_ and window_
    std::shared_ptr<WssClient> client_;
    std::shared_ptr<LinkWindow> window_;

    std::mutex attemptMutex_;  // one connect attempt at a time; stop's close after it

    std::mutex reconnectMutex_;  // stopping's final set, reconnecting's start, reconnectThread_, stopped_
    std::thread reconnectThread_;
    bool stopped_ = false;

    std::mutex waitMutex_;  // the stop-aware waits
    std::condition_variable waitCondition_;

    std::mutex closeMutex_;
    std::condition_variable closeCondition_;
    bool closeAcknowledged_ = false;  // under closeMutex_
};

}  // namespace desktop
