/*
 * Shows desktop notifications through libnotify and turns their events into lines on an output
 * stream. showToast creates one notification per call and attaches a new ArdWinToastHandler to it
 * as object data, deleted together with the notification. It wires the "default" action and the
 * "closed" signal to the callbacks in the anonymous namespace, which find that handler again by
 * its key. The reference from notify_notification_new is held while the toast is on screen and
 * released in onClosed, or released at once when showing fails.
 */
#include "shell/ArdWinToastHandler.h"

#include <libnotify/notify.h>

namespace desktop {

void ArdWinToastHandler::toastActivated(const std::string& response) const {
    out_ << "The user replied with: " << response << std::endl;
}

void ArdWinToastHandler::toastActivated(int actionIndex) const {
    out_ << "The user clicked on action #" << actionIndex << std::endl;
}

void ArdWinToastHandler::toastActivated() const { out_ << "The user clicked in this toast" << std::endl; }

// Takes a DismissalReason value; -1 from dismissalReasonOf, or any other unknown value, falls to
// the default line.
void ArdWinToastHandler::toastDismissed(int reason) const {
    switch (reason) {
        case UserCanceled:
            out_ << "The user dismissed this toast" << std::endl;
            break;
        case ApplicationHidden:
            out_ << "The application hid the toast using ToastNotifier.hide()" << std::endl;
            break;
        case TimedOut:
            out_ << "The toast has timed out" << std::endl;
            break;
        default:
            out_ << "Toast not activated" << std::endl;
            break;
    }
}

void ArdWinToastHandler::toastFailed() const { out_ << "Error showing current toast" << std::endl; }

// Example: a server reason of 2 (dismissed by the user) becomes UserCanceled, which is 0. The two
// numberings differ, so a server value must go through here before it reaches toastDismissed.
int ArdWinToastHandler::dismissalReasonOf(int closedReason) {
    switch (closedReason) {
        case 1: return TimedOut;
        case 2: return UserCanceled;
        case 3: return ApplicationHidden;
        default: return -1;
    }
}

namespace {

constexpr const char* kHandlerKey = "quon-toast-handler";

ArdWinToastHandler* handlerOf(NotifyNotification* n) {
    return static_cast<ArdWinToastHandler*>(g_object_get_data(G_OBJECT(n), kHandlerKey));
}

void onClosed(NotifyNotification* n, gpointer) {
    // The handler is used before the unref below, because that unref can destroy the notification
    // and the handler with it.
    if (auto* h = handlerOf(n)) h->toastDismissed(ArdWinToastHandler::dismissalReasonOf(notify_notification_get_closed_reason(n)));
    g_object_unref(n);  // the reference kept since the toast was shown; the handler goes with it
}

void onDefaultAction(NotifyNotification* n, char*, gpointer) {
    if (auto* h = handlerOf(n)) h->toastActivated();
}

}  // namespace

bool NotifyToastPresenter::showToast(const std::string& title, const std::string& message,
                                     const std::string& imagePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Initialization runs on the first toast only, and the lock keeps two threads from doing it at
    // once. When it fails there is no notification to own a handler, so a temporary one reports
    // the failure.
    if (!notify_is_initted() && !notify_init("Quon")) {
        ArdWinToastHandler(out_).toastFailed();
        return false;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), message.c_str(),
                                                    imagePath.empty() ? nullptr : imagePath.c_str());
    // The destroy function deletes the handler when the notification drops its data, so every path
    // that releases the last reference also frees the handler.
    g_object_set_data_full(G_OBJECT(n), kHandlerKey, new ArdWinToastHandler(out_),
                           [](gpointer h) { delete static_cast<ArdWinToastHandler*>(h); });
    notify_notification_add_action(n, "default", "Open", NOTIFY_ACTION_CALLBACK(onDefaultAction), nullptr, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(onClosed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        if (error) g_error_free(error);
        // The handler is still attached here, because the reference from creation has not been
        // released yet.
        handlerOf(n)->toastFailed();
        g_object_unref(n);
        return false;
    }
    return true;  // the reference is dropped when the toast closes
}

}  // namespace desktop
