#pragma once
// Toasts of the desktop program. The service link shows them through the small
// ToastPresenter interface (tests record them); NotifyToastPresenter shows them
// as desktop notifications through libnotify and hands each one's events to a
// new ArdWinToastHandler, which lives as long as the notification.
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace desktop {

// The events of one toast: each writes one line and does nothing else.
class ArdWinToastHandler {
public:
    enum DismissalReason : int { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };

    explicit ArdWinToastHandler(std::ostream& out = std::cout) : out_(out) {}
    virtual ~ArdWinToastHandler() = default;

    void toastActivated(const std::string& response) const;
    void toastActivated(int actionIndex) const;
    void toastActivated() const;
    void toastDismissed(int reason) const;
    void toastFailed() const;

    // A notification server's closed reason (1 expired, 2 dismissed by the
    // user, 3 closed by a call, anything else undefined) as a DismissalReason;
    // -1 for an undefined one.
    static int dismissalReasonOf(int closedReason);

private:
    std::ostream& out_;
};

class ToastPresenter {
public:
    virtual ~ToastPresenter() = default;
    // One toast: a title line, a message line and an image (a file path or an
    // icon name). True when it was handed to the notification server.
    [[nodiscard]] virtual bool showToast(const std::string& title, const std::string& message, const std::string& imagePath) = 0;
};

// libnotify, application name "Quon" (notify_init at the first toast):
// summary = title, body = message, icon = imagePath. The events arrive on the
// thread that runs the default GLib main context (the UI thread).
class NotifyToastPresenter : public ToastPresenter {
public:
    explicit NotifyToastPresenter(std::ostream& out = std::cout) : out_(out) {}
    [[nodiscard]] bool showToast(const std::string& title, const std::string& message,
                                 const std::string& imagePath) override;

private:
    std::ostream& out_;
    std::mutex mutex_;  // libnotify is used by one thread at a time
};

}  // namespace desktop
