#pragma once
// The desktop program's web view on WebKitGTK: one per main window, filling it.
// A web context with its data in the user's VeskVPN_UserData folder that
// trusts only the service's own certificate for localhost; the page scripts;
// the session cookie set before the first load; window.quonWindowControl; a
// cancelled answer to every basic-authentication challenge; a reload asked of
// the main window when the web process ends. Everything runs on the GTK thread.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shell/WebView2Manager.h"
#include "shell/WindowControl.h"

class ClientLogger;

namespace desktop {
class ServerContext;
}

namespace desktop::WebView2Manager {

struct Setup {
    // Where service.port and QuonService.crt are; empty: the program's folder.
    std::filesystem::path programFolder;
    // The engine's data folder; empty: userDataFolder().
    std::filesystem::path dataFolder;
    // What quonWindowControl acts on; null: the main window itself.
    WindowActions* windowActions = nullptr;
};

// The main window's web view, made anew by each Initialize. The session
// gives the port (read from service.port at each Initialize) and the cookie's
// token; the lines go to `log`. Both outlive the object.
class GtkWebView {
public:
    GtkWebView(ServerContext& session, ClientLogger& log);
    // teardownWebView().
    ~GtkWebView();
    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    // Makes the web view in `window` (which must hold no child) and starts
    // loading the dashboard (with the share link when not empty), tearing down
    // an earlier web view first. `host` (and `setup.windowActions`) must
    // outlive the web view. 0, or a negative code when no web view could be made.
    [[nodiscard]] int Initialize(GtkWindow* window, WebViewHost& host, const std::string& shareLink, const Setup& setup = {});
    // Removes and releases the web view; nothing when there is none.
    void teardownWebView();
    // The web view, or null before Initialize and after teardownWebView.
    WebKitWebView* webView() const;
    // Reloads the current page (the main window's answer to WM_WEBVIEW_RELOAD).
    void reload();
    // Loads `address` in the web view (the cookie is in place by then).
    void navigate(const std::string& address);

    struct State;

private:
    ServerContext& session_;
    ClientLogger& log_;
    // Shared with the pending cookie completion, which finds it gone after a teardown.
    std::shared_ptr<State> current_;
};

}  // namespace desktop::WebView2Manager
