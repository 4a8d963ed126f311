// Quon: the desktop program. One instance per user; a second start hands its
// command line to the first and ends. The window is undecorated (the page
// draws its own title bar) and hosts the web view of the service's web
// application; the tray item offers open, settings and exit.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ClientLogger.h"
#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "platform/CrashHandler.h"
#include "platform/Instance.h"
#include "shell/ArdWebsocketManager.h"
#include "shell/ClientDatabase.h"
#include "shell/LocalSettings.h"
#include "shell/MainWindow.h"
#include "shell/ServerContext.h"
#include "shell/gtk/GtkTray.h"
#include "shell/gtk/GtkWebView.h"

namespace {

using namespace desktop;

// Runs `task` on the GTK main loop (from any thread).
void postToUi(std::function<void()> task) {
    auto* copy = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        copy, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkMainWindowView : public MainWindowView {
public:
    explicit GtkMainWindowView(GtkWindow* window) : window_(window) {
        g_signal_connect(window, "window-state-event", G_CALLBACK(onState), this);
    }
    bool isMinimized() override { return minimized_; }
    void bringToFront() override {
        gtk_widget_show(GTK_WIDGET(window_));
        if (minimized_) gtk_window_deiconify(window_);
        gtk_window_set_keep_above(window_, TRUE);
        gtk_window_set_keep_above(window_, FALSE);
        gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void postDestroy() override {
        GtkWindow* window = window_;
        postToUi([window] { gtk_widget_destroy(GTK_WIDGET(window)); });
    }
    void quit() override { gtk_main_quit(); }
    // The indicator shows its menu itself, on any click.
    void showTrayMenu() override {}

private:
    static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
        static_cast<GtkMainWindowView*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
    GtkWindow* window_;
    bool minimized_ = false;
};

class GtkMainWebView : public MainWebView, public WebViewHost {
public:
    GtkMainWebView(GtkWindow* window, WebView2Manager::GtkWebView& view, std::function<void(int)> post)
        : window_(window), view_(view), post_(std::move(post)) {}
    bool exists() override { return view_.webView() != nullptr; }
    void navigate(const std::string& address) override { view_.navigate(address); }
    void reload() override { view_.reload(); }
    void teardown() override {
        view_.teardownWebView();
        present_ = false;
    }
    int initialize(const std::string& shareLink) override {
        const int result = view_.Initialize(window_, *this, shareLink);
        present_ = view_.webView() != nullptr;
        if (present_) gtk_widget_show_all(GTK_WIDGET(window_));
        return result;
    }
    void postMessage(int message) override { post_(message); }
    // Read by the service link's threads.
    bool present() const { return present_.load(); }

private:
    GtkWindow* window_;
    WebView2Manager::GtkWebView& view_;
    std::function<void(int)> post_;
    std::atomic<bool> present_{false};
};

class GtkLinkWindow : public LinkWindow {
public:
    GtkLinkWindow(GtkWindow* window, const GtkMainWebView& webView, std::function<void(int)> post)
        : window_(window), webView_(webView), post_(std::move(post)) {}
    bool hasWebView() const override { return webView_.present(); }
    void servicePortChanged() override { post_(WM_SERVICE_PORT_CHANGED); }
    void close() override {
        GtkWindow* window = window_;
        postToUi([window] { gtk_window_close(window); });
    }

private:
    GtkWindow* window_;
    const GtkMainWebView& webView_;
    std::function<void(int)> post_;
};

// The primary monitor's work area (without the desktop's panels) in
// application pixels; empty when no monitor is known.
WindowGeometry primaryWorkArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    return {r.x, r.y, r.width, r.height};
}

double displayDpi() {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return 96;
    const char* resources = XResourceManagerString(gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display)));
    return dpiFromResources(resources ? resources : "");
}

int secondStart(const platform::InstanceLock& lock, const std::vector<std::string>& arguments) {
    const platform::InstanceMessage message = handOverMessage(arguments);
    // No answer: the first instance is still starting or already ending.
    platform::InstanceChannel::send(kInstanceName, lock.folder(), message);
    return 0;
}

void showSecretsMessage(const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The main window, not shown yet: undecorated, no smaller than the minimum,
// at its first place on the primary monitor.
GtkWindow* makeMainWindow() {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, kWindowTitle);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_icon_name(window, "network-vpn");
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    const WindowGeometry geometry = startGeometry(displayDpi(), primaryWorkArea());
    gtk_window_set_default_size(window, geometry.width, geometry.height);
    gtk_window_move(window, geometry.x, geometry.y);
    return window;
}

// The desktop program's run: it owns the log, the settings, the language, the
// session with the service, the client database and the service link, and
// hands them to the window, the web view and the tray it makes. Made once the
// single-instance lock is held, in the program folder; its parts end in
// reverse order, the link first.
class QuonDesktop {
public:
    QuonDesktop()
        : database_(kClientDatabaseFile, StorageProtection::fromSettings(settings_), logger_),
          link_(session_, logger_, language_, linkOptions()) {
        // Before any thread: a language push of the link would race with it.
        language_.init();
    }

    int run(int argc, char** argv, const std::vector<std::string>& arguments, const platform::InstanceLock& lock);

private:
    void logMain(int level, const std::string& text) { logger_.log(level, std::string(kMainLogTag) + text); }
    void loadSessionToken() { loadFrontendContext(database_, session_, logger_); }

    ServiceLinkOptions linkOptions() {
        ServiceLinkOptions options;
        // A restarted service has a new token: the database's, as long as it has one.
        options.sessionToken = [this] {
            for (const auto& entry : database_.queryClientCache({kSessionTokenKey}))
                if (!entry.value.empty()) return entry.value;
            return session_.token();
        };
        return options;
    }

    ClientLogger logger_{"logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Info};
    // QuonService.properties beside the program; the database's protection comes from it.
    ProgramSettings settings_{ProgramSettings::inFolder(programFolder())};
    LanguageConfig language_;
    ServerContext session_;
    ClientDatabase database_;
    ArdWebsocketManager link_;
};

int QuonDesktop::run(int argc, char** argv, const std::vector<std::string>& arguments,
                     const platform::InstanceLock& lock) {
    const LogSetup logSetup = setUpClientLog(logger_);
    if (logSetup.folder.empty()) std::fprintf(stderr, "Quon: no log is written: %s\n", logSetup.error.c_str());

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "Quon: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    if (auto why = unreadableSecretsMessage(programFolder(), settings_)) {
        std::fprintf(stderr, "Quon: %s\n", why->c_str());
        logMain(ClientLogger::Error, *why);
        showSecretsMessage(*why);
        return 1;
    }

    GtkWindow* window = makeMainWindow();
    g_object_ref(window);  // kept until the end of run, past its destruction

    std::unique_ptr<MainWindow> controller;
    auto post = [&controller](int message) {
        postToUi([&controller, message] {
            if (controller) controller->handle(message);
        });
    };
    GtkMainWindowView view(window);
    WebView2Manager::GtkWebView pageView(session_, logger_);
    GtkMainWebView webView(window, pageView, post);
    MainWindowHooks hooks;
    hooks.sendCloseAndWait = [this] { return link_.sendCloseAndWait(); };
    hooks.reloadSessionToken = [this] { loadSessionToken(); };
    hooks.port = [this] { return session_.port(); };
    hooks.log = [this](int level, const std::string& text) { logger_.log(level, text); };
    controller = std::make_unique<MainWindow>(view, webView, hooks);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer c) {
                         static_cast<MainWindow*>(c)->onDestroy();
                     }),
                     controller.get());
    // A polite end on SIGTERM and SIGINT: through the window's close, as the page's close control.
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(
            signal,
            [](gpointer w) -> gboolean {
                // A window already gone is closing: nothing more to do.
                if (gtk_widget_get_realized(GTK_WIDGET(w))) gtk_window_close(GTK_WINDOW(w));
                return G_SOURCE_CONTINUE;
            },
            window);

    auto tray = std::make_unique<GtkTray>(language_, [&controller](int command) {
        if (controller) controller->onCommand(command);
    });
    gtk_widget_show(GTK_WIDGET(window));

    // A second start's hand-over, from the channel's thread to the loop.
    auto channel = platform::InstanceChannel::listen(
        kInstanceName, lock.folder(), [&controller](const platform::InstanceMessage& message) {
            if (message.kind == platform::InstanceMessage::Kind::Activate) {
                postToUi([&controller] { controller->onActivate(); });
                return;
            }
            postToUi([&controller, units = handOverData(message)] {
                controller->onCopyData(COPYDATA_COMMAND_LINE, units);
            });
        });
    if (!channel && lock.state() == platform::InstanceLock::State::Held)
        logMain(ClientLogger::Warning, "A second start cannot reach this one (no instance channel)");

    loadSessionToken();
    std::string shareLink;
    if (auto link = shareLinkOf(splitCommandLine(joinCommandLine(arguments)))) {
        shareLink = *link;
        // The link is a credential: only its start and length reach the log.
        logMain(ClientLogger::Info, safeFormat("ShareLink:{}", redact(shareLink)));
    }

    link_.setWindow(std::make_shared<GtkLinkWindow>(window, webView, post));
    std::jthread startUp([this](std::stop_token) { link_.start(); });

    RunSteps steps;
    steps.initializeWebView = [&] { return webView.initialize(shareLink); };
    steps.initializeToasts = [this] {
        if (!notify_init("Quon")) logMain(ClientLogger::Error, "WinToast initialize failed");
    };
    steps.runLoop = [] { gtk_main(); };
    steps.stopServiceLink = [this] { link_.stop(); };
    steps.joinStartUpThread = [&startUp] {
        startUp.request_stop();
        if (startUp.joinable()) startUp.join();
    };
    steps.log = [this](int level, const std::string& text) { logger_.log(level, text); };
    const int exitCode = runMainWindow(steps);
    if (exitCode != 0) std::fprintf(stderr, "Quon: the web view could not be created\n");

    // No thread of the link reaches the window once it is stopped (already, after a normal run).
    link_.stop();
    link_.setWindow(nullptr);
    channel.reset();
    tray.reset();
    controller.reset();
    pageView.teardownWebView();
    g_object_unref(window);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    platform::InstanceLock lock(kInstanceName);
    if (lock.state() == platform::InstanceLock::State::TakenByOther) return secondStart(lock, arguments);
    if (lock.state() == platform::InstanceLock::State::Failed)
        std::fprintf(stderr, "Quon: cannot take the single-instance lock; a second start will not find this one\n");

    CrashHandler crashes;
    crashes.install();
    std::error_code ec;
    std::filesystem::current_path(programFolder(), ec);

    QuonDesktop desktop;
    return desktop.run(argc, argv, arguments, lock);
}
