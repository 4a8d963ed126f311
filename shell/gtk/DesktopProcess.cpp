#include "shell/gtk/DesktopProcess.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "platform/CrashHandler.h"
#include "platform/Instance.h"
#include "shell/LocalSettings.h"
#include "shell/MainWindow.h"
#include "shell/gtk/DesktopHost.h"

namespace desktop {

DesktopProcess::DesktopProcess(DesktopHost& host, const std::filesystem::path& folder, int argc, char** argv,
                               const platform::InstanceLock& lock)
    : crashes_(std::make_unique<CrashHandler>()) {
    crashes_->install();
    // The program folder is the working directory of every relative path.
    std::error_code ec;
    std::filesystem::current_path(folder, ec);

    const LogSetup logSetup = setUpClientLog(logger_);
    if (logSetup.folder.empty()) std::fprintf(stderr, "Quon: no log is written: %s\n", logSetup.error.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "Quon: cannot open the display (is DISPLAY set?)\n");
        throw DesktopStartEnded{1};
    }
    watchSignals(host);
    listen(host, lock);
}

DesktopProcess::~DesktopProcess() {
    channel_.reset();
    for (const SignalWatch& watch : signals_)
        if (watch.source) g_source_remove(watch.source);
}

// A polite end on SIGTERM and SIGINT: through the window's close, as the
// page's close control. Before there is a window (and after it), the signal
// ends the program as it would without this watch.
int DesktopProcess::onSignal(void* data) {
    const auto* watch = static_cast<const SignalWatch*>(data);
    if (!watch->host->requestClose()) {
        std::signal(watch->signal, SIG_DFL);
        std::raise(watch->signal);
    }
    return G_SOURCE_CONTINUE;
}

void DesktopProcess::watchSignals(DesktopHost& host) {
    const int signals[] = {SIGTERM, SIGINT};
    for (size_t i = 0; i < signals_.size(); ++i) {
        signals_[i] = {&host, signals[i], 0};
        signals_[i].source = g_unix_signal_add(signals[i], onSignal, &signals_[i]);
    }
}

void DesktopProcess::listen(DesktopHost& host, const platform::InstanceLock& lock) {
    // A second start's hand-over, from the channel's thread to the loop.
    channel_ = platform::InstanceChannel::listen(kInstanceName, lock.folder(),
                                                 [&host](const platform::InstanceMessage& message) { host.handOver(message); });
    if (!channel_ && lock.state() == platform::InstanceLock::State::Held)
        logger_.log(ClientLogger::Warning,
                    std::string(kMainLogTag) + "A second start cannot reach this one (no instance channel)");
}

}  // namespace desktop
