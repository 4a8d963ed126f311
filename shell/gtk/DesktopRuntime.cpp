/*
 * Assembles and drives one run of the desktop program on the GTK thread. The constructor checks
 * the secrets, builds the window with its controller, the tray and the link's window, loads the
 * session token, keeps a start invitation and registers with the host. serve starts the link on a
 * thread, then hands the web view, notification set-up, the GTK loop and the shutdown steps to
 * runMainWindow and returns its exit code. Messages from the web view and the link reach the
 * controller only through post, which queues them on ui_ for the loop. The destructor takes things
 * down in reverse: host, link, queue, signals, tray, controller, then the web view.
 */
#include "shell/gtk/DesktopRuntime.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "common/ClientLogger.h"
#include "common/Properties.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "shell/MainWindow.h"
#include "shell/gtk/DesktopHost.h"
#include "shell/gtk/GtkMainWindow.h"
#include "shell/gtk/GtkTray.h"
#include "shell/gtk/GtkWebView.h"

namespace desktop {

namespace {

// Blocks in gtk_dialog_run until the user closes the modal error box. It has no parent because it
// runs before the main window exists.
void showSecretsMessage(const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The invitation in the program's first argument, when it has one.
std::optional<std::string> startShareLink(const std::vector<std::string>& arguments) {
    // Joins the arguments into one command line and splits it again before shareLinkOf looks for
    // the invitation, so the start arguments go through splitCommandLine's rules.
    return shareLinkOf(splitCommandLine(joinCommandLine(arguments)));
}

}  // namespace

// Members are built in declaration order: folder_ is set before database_ opens its file under it,
// and database_ and session_ exist before link_ gets the token lambda from linkOptions.
DesktopRuntime::DesktopRuntime(DesktopHost& host, ClientLogger& logger, ProgramSettings& settings,
                               std::filesystem::path folder, const std::vector<std::string>& arguments,
                               ServiceLinkOptions link)
    : host_(host),
      logger_(logger),
      folder_(std::move(folder)),
      database_(folder_ / kClientDatabaseFile, StorageProtection::fromSettings(settings), logger_),
      link_(session_, logger_, language_, linkOptions(std::move(link))),
      pageView_(std::make_unique<WebView2Manager::GtkWebView>(session_, logger_)) {
    // Before any thread: a language push of the link would race with it.
    language_.init();
    // Runs before any window is made. When it throws, the members built so far are destroyed and
    // this class's destructor never runs.
    checkSecrets(settings);
    buildWindow();
    // The tray's commands go straight to controller_, so the tray is made only after buildWindow
    // has created it.
    tray_ = std::make_unique<GtkTray>(language_, [this](int command) { controller_->onCommand(command); });
    gtk_widget_show(GTK_WIDGET(window_->get()));

    loadSessionToken();
    if (auto shareLink = startShareLink(arguments)) {
        shareLink_ = *shareLink;
        // The link is a credential: only its start and length reach the log.
        logMain(ClientLogger::Info, safeFormat("ShareLink:{}", redact(shareLink_)));
    }
    // The link's window gets the raw GtkWindow, the web view for its present flag, and post. Its
    // calls come from the link's threads, so they reach GTK only through ui_.
    link_.setWindow(
        std::make_shared<GtkLinkWindow>(window_->get(), *webView_, ui_, [this](int message) { post(message); }));
    // Attached last, once every part that closeWindow and handOver reach exists.
    host_.attach(this);
}

DesktopRuntime::~DesktopRuntime() {
    // Detached first, so the host can no longer call closeWindow or handOver while parts are being
    // released.
    host_.attach(nullptr);
    // No thread of the link reaches the window once it is stopped (already, after a normal run).
    link_.stop();
    // The link drops its GtkLinkWindow, which refers to webView_ and ui_; both go later.
    link_.setWindow(nullptr);
    // What the link or the web view queued for the window goes unrun.
    ui_.cancel();
    // Removes the destroy handler set in buildWindow, whose lambda calls controller_, before
    // controller_ is reset.
    g_signal_handlers_disconnect_by_data(window_->get(), this);
    tray_.reset();
    controller_.reset();
    // The page is torn down while webView_ and the window still exist. The remaining unique_ptr
    // members then go in reverse declaration order, and pageView_'s own teardown finds nothing
    // left to do.
    pageView_->teardownWebView();
}

// unreadableSecretsMessage gives a reason only when the secrets in folder_ cannot be read. That
// reason goes to standard error, the log and a dialog, and the start then ends with exit code 1.
void DesktopRuntime::checkSecrets(ProgramSettings& settings) {
    const auto why = unreadableSecretsMessage(folder_, settings);
    if (!why) return;
    std::fprintf(stderr, "Quon: %s\n", why->c_str());
    logMain(ClientLogger::Error, *why);
    showSecretsMessage(*why);
    throw DesktopStartEnded{1};
}

// Order matters here. window_ comes before the views that take its GtkWindow, pageView_ (made in
// the initializer list) before webView_ wraps it, and both views before controller_, which holds
// references to them.
void DesktopRuntime::buildWindow() {
    window_ = std::make_unique<GtkMainWindow>();
    GtkWindow* window = window_->get();
    view_ = std::make_unique<GtkMainWindowView>(window, ui_);
    webView_ = std::make_unique<GtkMainWebView>(window, *pageView_, folder_, [this](int message) { post(message); });
    MainWindowHooks hooks;
    // The controller reaches the link, the token reload, the port and the log only through these
    // hooks, each capturing this.
    hooks.sendCloseAndWait = [this] { return link_.sendCloseAndWait(); };
    hooks.reloadSessionToken = [this] { loadSessionToken(); };
    hooks.port = [this] { return session_.port(); };
    hooks.log = [this](int level, const std::string& text) { logger_.log(level, text); };
    controller_ = std::make_unique<MainWindow>(*view_, *webView_, hooks);
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // Its data is this, so the destructor's disconnect by data removes it.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<DesktopRuntime*>(self)->controller_->onDestroy();
                     }),
                     this);
}

// A programFolder given by the caller wins; otherwise the link uses folder_.
ServiceLinkOptions DesktopRuntime::linkOptions(ServiceLinkOptions options) {
    if (options.programFolder.empty()) options.programFolder = folder_;
    // A restarted service has a new token: the database's, as long as it has one.
    options.sessionToken = [this] {
        for (const auto& entry : database_.queryClientCache({kSessionTokenKey}))
            if (!entry.value.empty()) return entry.value;
        return session_.token();
    };
    return options;
}

int DesktopRuntime::serve() {
    // startUp is a jthread: if runMainWindow throws, its destructor still requests stop and joins.
    std::jthread startUp([this](std::stop_token) {
        // A failed start is logged by the link, which stays down for the run.
        static_cast<void>(link_.start());
    });
    RunSteps steps;
    steps.initializeWebView = [this] { return webView_->initialize(shareLink_); };
    steps.initializeToasts = [this] {
        if (!notify_init("Quon")) logMain(ClientLogger::Error, "WinToast initialize failed");
    };
    steps.runLoop = [] { gtk_main(); };
    steps.stopServiceLink = [this] { link_.stop(); };
    // Captures startUp by reference, so it is valid only while serve runs. join runs only while
    // the thread is joinable, so a second call does nothing.
    steps.joinStartUpThread = [&startUp] {
        startUp.request_stop();
        if (startUp.joinable()) startUp.join();
    };
    steps.log = [this](int level, const std::string& text) { logger_.log(level, text); };
    const int exitCode = runMainWindow(steps);
    // Any non-zero code from runMainWindow is reported as a web view that could not be created.
    if (exitCode != 0) std::fprintf(stderr, "Quon: the web view could not be created\n");
    return exitCode;
}

void DesktopRuntime::closeWindow() {
    GtkWindow* window = window_->get();
    // A window already gone is closing: nothing more to do.
    if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_close(window);
}

void DesktopRuntime::handOver(const platform::InstanceMessage& message) {
    // An Activate message brings the window up. Any other kind passes its data to the controller
    // as a command-line copy-data message.
    if (message.kind == platform::InstanceMessage::Kind::Activate)
        controller_->onActivate();
    else
        controller_->onCopyData(COPYDATA_COMMAND_LINE, handOverData(message));
}

// Also serves as the controller's reloadSessionToken hook; it loads the token from database_ into
// session_.
void DesktopRuntime::loadSessionToken() { loadFrontendContext(database_, session_, logger_); }

void DesktopRuntime::logMain(int level, const std::string& text) { logger_.log(level, kMainLogTag + text); }

void DesktopRuntime::post(int message) {
    // Only queues the message. controller_->handle runs later on the loop, and the destructor's
    // ui_.cancel drops whatever is still queued.
    ui_.post([this, message] { controller_->handle(message); });
}

}  // namespace desktop
