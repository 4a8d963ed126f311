#pragma once
// What the desktop program's web view is made of, apart from the web engine:
// the address of the dashboard, the session cookie, the scripts that run in
// every document, where the engine keeps its data, which certificates it
// trusts, and what a failed engine process asks of the main window. The web
// view itself (WebKitGTK) is in shell/gtk/GtkWebView.h.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/LocalApi.h"

namespace desktop {

// Messages the web view posts to the main window, which handles them on its loop.
inline constexpr int WM_WEBVIEW_RELOAD = 1026;    // reload the page in the same web view
inline constexpr int WM_WEBVIEW_RECREATE = 1027;  // tear the web view down and make a new one

// The main window as the web view sees it.
class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    // Queues `message` for the window's loop (never handled inside the call).
    virtual void postMessage(int message) = 0;
};

namespace WebView2Manager {

inline constexpr const char* kLogTag = "[WEBVIEW2] ";
inline constexpr const char* kUserDataFolderName = "VeskVPN_UserData";
inline constexpr const char* kCertificateFile = "QuonService.crt";
// The name under which the page's messages to WindowControl arrive.
inline constexpr const char* kWindowControlChannel = "WindowControl";

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool secure = false;
    bool httpOnly = false;
    // A session cookie: no expiry.
};

// The session cookie: kSessionCookieName = token, localhost, "/", secure, HTTP-only.
Cookie sessionCookie(const std::string& token);

// "https://localhost:<port>/index.html#/dashboard", with "?invitationUrl=<link>"
// (the link as it stands, not escaped) when the share link is not empty.
std::string dashboardAddress(int port, std::string_view shareLink);

// Stops the page's F12 key (default action and propagation); other keys pass.
extern const char* const kF12Script;
// Makes every fetch and XMLHttpRequest of the page carry the cookie.
extern const char* const kCredentialsScript;
// "window.OS_TYPE = 'windows';": the web application's platform switch.
std::string osTypeScript();
// Defines window.quonWindowControl: each of its five members posts
// {"name": <member>, "args": [...]} (as JSON text) to the "WindowControl" handler.
extern const char* const kWindowControlScript;

// The engine's data folder: VeskVPN_UserData in the user's local data folder.
std::filesystem::path userDataFolder();

// The certificates the web view trusts for localhost: QuonService.crt of the
// program folder and backup/QuonService.crt (the service's fallback pair), those
// that exist, in that order.
std::vector<std::filesystem::path> trustedCertificateFiles(const std::filesystem::path& programFolder);

// Kinds of engine process failure.
enum class ProcessFailure { BrowserProcessExited = 0, RenderProcessExited = 1, Other = 2 };
// Posts what the failure asks of the main window: a new web view when the
// browser process ended, a reload when the render process ended, nothing else.
void onProcessFailed(WebViewHost& host, ProcessFailure kind);

}  // namespace WebView2Manager
}  // namespace desktop
