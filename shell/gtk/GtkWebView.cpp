/*
 * Creates and tears down the page's web view on the GTK thread. Initialize builds a fresh State
 * and keeps it in current_. The State holds a web context with its own data folders, the service
 * certificates trusted for localhost, the user scripts, the window-control message channel and the
 * view. The first page load starts only after the session cookie has been added, through a
 * CookieLoad. Signal handlers get the State as their data, and teardownWebView disconnects them by
 * that pointer before releasing the view, the content manager and the context. A CookieLoad holds
 * only a weak reference to the State, so a teardown before the cookie call ends means the page is
 * never loaded.
 */
#include "shell/gtk/GtkWebView.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <memory>

#include "common/ClientLogger.h"
#include "common/Redact.h"
#include "shell/LocalSettings.h"
#include "shell/ServerContext.h"
#include "shell/gtk/GtkWindowActions.h"

namespace desktop::WebView2Manager {

// One web view and what belongs to it. The signal handlers get it as their
// data and are disconnected with it.
struct GtkWebView::State {
    ClientLogger* log = nullptr;
    GtkWindow* window = nullptr;
    WebViewHost* host = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<GtkWindowActions> ownActions;
    std::unique_ptr<WindowControl> windowControl;

    // log is set by Initialize before any handler that uses it is connected.
    void logLine(int level, const std::string& text) const { log->log(level, kLogTag + text); }
};

namespace {

using State = GtkWebView::State;

void addScript(WebKitUserContentManager* content, const std::string& source) {
    // Each script runs in the top frame only, at document start, before the page's own scripts.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void onWindowControlMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages that are not strings are dropped without a log line.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // A null text is treated as an empty message.
    DispatchCode code = state->windowControl->handleMessage(text ? text : "");
    g_free(text);
    if (code != DispatchCode::Ok)
        state->logLine(ClientLogger::Debug, "windowControl call refused: " + std::to_string(static_cast<uint32_t>(code)));
}

gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    // No credentials are ever given; handled here so that no prompt appears.
    webkit_authentication_request_cancel(request);
    return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no menu
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->logLine(ClientLogger::Warning, "web process ended, reason " + std::to_string(static_cast<int>(reason)));
    // The browser side lives in this process; an ended web process is the
    // render process of the page.
    onProcessFailed(*state->host, ProcessFailure::RenderProcessExited);
}

gboolean onTlsErrors(WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data) {
    // The address may carry an invitation link: only its origin and path in the clear.
    std::string address = uri ? uri : "";
    if (auto cut = address.find_first_of("?#"); cut != std::string::npos)
        address = address.substr(0, cut) + " " + redact(address.substr(cut));
    static_cast<State*>(data)->logLine(ClientLogger::Error,
                                       "certificate refused (flags " + std::to_string(errors) + ") for " + address);
    // FALSE leaves WebKit's default handling of the failed load in place; the certificate is not
    // accepted here.
    return FALSE;
}

// The first load, once the cookie is in place, of the web view that asked for
// it. It holds that web view and its web context until the cookie store has
// finished the call, also when the web view is torn down first: a context
// finalized before that (in the completion too) brings the web engine down.
struct CookieLoad {
    std::weak_ptr<State> state;
    std::string address;
    WebKitWebContext* context;
    WebKitWebView* view;

    CookieLoad(const std::shared_ptr<State>& s, std::string a)
        : state(s),
          address(std::move(a)),
          context(WEBKIT_WEB_CONTEXT(g_object_ref(s->context))),
          view(WEBKIT_WEB_VIEW(g_object_ref(s->view))) {}
    ~CookieLoad() {
        g_object_unref(view);
        g_object_unref(context);
    }
    CookieLoad(const CookieLoad&) = delete;
    CookieLoad& operator=(const CookieLoad&) = delete;
};

void onCookieAdded(GObject* manager, GAsyncResult* result, gpointer data) {
    // Takes ownership of the pointer that Initialize released. The idle callback frees it exactly
    // once, after this function has returned.
    auto* load = static_cast<CookieLoad*>(data);
    // Released on a later turn of the loop, once the cookie store's call has ended.
    g_idle_add(
        [](gpointer done) -> gboolean {
            delete static_cast<CookieLoad*>(done);
            return G_SOURCE_REMOVE;
        },
        load);
    GError* error = nullptr;
    const bool added = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
    // why stays empty when the cookie was added or no error was given.
    const std::string why = added || !error ? "" : error->message;
    g_clear_error(&error);
    const auto state = load->state.lock();
    if (!state) return;  // that web view is gone
    if (!added) state->logLine(ClientLogger::Error, "session cookie not set: " + why);
    // The page loads even when the cookie was not set, after that has been logged. If Initialize
    // ran again in the meantime, the old state is already gone and the lock above returned early.
    webkit_web_view_load_uri(state->view, load->address.c_str());
}

void trustServiceCertificates(const State& state, const std::filesystem::path& programFolder) {
    // An empty list is logged but not fatal: the view is still built, without any trusted service
    // certificate.
    auto files = trustedCertificateFiles(programFolder);
    if (files.empty())
        state.logLine(ClientLogger::Error, "no " + std::string(kCertificateFile) + " in " + programFolder.string());
    for (const auto& file : files) {
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(file.c_str(), &error);
        if (!cert) {
            state.logLine(ClientLogger::Error, "cannot read " + file.string() + ": " + (error ? error->message : ""));
            g_clear_error(&error);
            continue;
        }
        // Each certificate is accepted only for the host name localhost.
        webkit_web_context_allow_tls_certificate_for_host(state.context, cert, "localhost");
        g_object_unref(cert);
    }
}

}  // namespace

GtkWebView::GtkWebView(ServerContext& session, ClientLogger& log) : session_(session), log_(log) {}

GtkWebView::~GtkWebView() { teardownWebView(); }

int GtkWebView::Initialize(GtkWindow* window, WebViewHost& host, const std::string& shareLink, const Setup& setup) {
    // Return codes: -1 for no window, -2 for no web context, -3 for no view; 0 means the load has
    // been started.
    if (!window) return -1;
    // Any earlier web view goes first, so current_ holds at most one.
    teardownWebView();
    // Empty folders in setup fall back to the program's folder and the user's data folder.
    const std::filesystem::path programFolder = setup.programFolder.empty() ? desktop::programFolder() : setup.programFolder;
    const std::filesystem::path dataFolder = setup.dataFolder.empty() ? userDataFolder() : setup.dataFolder;

    auto state = std::make_shared<State>();
    state->log = &log_;
    state->window = window;
    state->host = &host;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dataFolder.c_str(), "base-cache-directory", (dataFolder / "cache").c_str(), nullptr);
    state->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!state->context) return -2;
    trustServiceCertificates(*state, programFolder);

    WindowActions* actions = setup.windowActions;
    if (!actions) {
        // Without window actions from setup, the state owns a GtkWindowActions for this window.
        // WindowControl refers to it, and both live as long as the state.
        state->ownActions = std::make_unique<GtkWindowActions>(window);
        actions = state->ownActions.get();
    }
    state->windowControl = std::make_unique<WindowControl>(*actions);

    state->content = webkit_user_content_manager_new();
    addScript(state->content, kF12Script);
    addScript(state->content, kCredentialsScript);
    addScript(state->content, osTypeScript());
    // The handler before the registration, so that no early message is lost.
    g_signal_connect(state->content, (std::string("script-message-received::") + kWindowControlChannel).c_str(),
                     G_CALLBACK(onWindowControlMessage), state.get());
    // The window-control script is added only when the channel registers, so the page never gets a
    // bridge with no handler behind it.
    if (webkit_user_content_manager_register_script_message_handler(state->content, kWindowControlChannel))
        addScript(state->content, kWindowControlScript);
    else
        state->logLine(ClientLogger::Error, "Failed to register windowControl");

    state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context,
                                               "user-content-manager", state->content, nullptr));
    if (!state->view) {
        // The half-built state is released here because current_ never receives it; the shared_ptr
        // frees the rest.
        g_signal_handlers_disconnect_by_data(state->content, state.get());
        g_object_unref(state->content);
        g_object_unref(state->context);
        return -3;
    }
    // The floating reference is sunk so that the state owns one; the window's container takes its
    // own, and teardown drops the state's.
    g_object_ref_sink(state->view);
    WebKitSettings* settings = webkit_web_view_get_settings(state->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_web_view_set_zoom_level(state->view, 1.0);
    // These two handlers carry no state, so teardown's disconnect by data leaves them in place;
    // they go away with the view.
    g_signal_connect(state->view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(state->view, "authenticate", G_CALLBACK(onAuthenticate), nullptr);
    g_signal_connect(state->view, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), state.get());
    g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), state.get());
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(state->view, &transparent);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state->view));
    gtk_widget_show(GTK_WIDGET(state->view));

    // The port file is read before the address is built, so the dashboard address uses the current
    // port.
    readServicePort(programFolder, session_, log_);
    // CookieLoad takes its references to the view and context before current_ takes over the
    // state.
    auto load = std::make_unique<CookieLoad>(state, dashboardAddress(session_.port(), shareLink));
    current_ = std::move(state);

    const Cookie c = sessionCookie(session_.token());
    // A max-age of -1 makes it a session cookie.
    SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
    soup_cookie_set_secure(cookie, c.secure);
    soup_cookie_set_http_only(cookie, c.httpOnly);
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(current_->context));
    // The first load waits for the cookie: the page's first request must carry it.
    webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, onCookieAdded, load.release());
    soup_cookie_free(cookie);
    return 0;
}

void GtkWebView::teardownWebView() {
    if (!current_) return;
    // Moved out first, so current_ is already empty, and webView() returns null, while the view is
    // being released.
    const std::shared_ptr<State> state = std::move(current_);
    if (state->view) {
        // Every handler with this state as its data goes, whoever still holds the view.
        g_signal_handlers_disconnect_by_data(state->view, state.get());
        // Taking the view out of its window drops the window's reference to it.
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(state->view)))
            gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(state->view));
        webkit_user_content_manager_unregister_script_message_handler(state->content, kWindowControlChannel);
        g_signal_handlers_disconnect_by_data(state->content, state.get());
        // A CookieLoad still pending keeps the view and context alive until its completion.
        g_object_unref(state->view);
    }
    if (state->content) g_object_unref(state->content);
    if (state->context) g_object_unref(state->context);
}

WebKitWebView* GtkWebView::webView() const { return current_ ? current_->view : nullptr; }

void GtkWebView::reload() {
    // Both reload and navigate do nothing when no web view exists.
    if (current_) webkit_web_view_reload(current_->view);
}

void GtkWebView::navigate(const std::string& address) {
    if (current_) webkit_web_view_load_uri(current_->view, address.c_str());
}

}  // namespace desktop::WebView2Manager
