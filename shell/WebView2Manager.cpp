/*
 * Supplies the parts the web view is built from, apart from the engine itself: three scripts that
 * run in every document, the platform script, the session cookie, the dashboard address, the
 * engine's data folder, the list of trusted certificates, and how an engine process failure maps
 * to a window message. Each function is stateless and depends only on its inputs, plus the file
 * system for the certificate list. The failure mapping only posts a message, so the reload or
 * recreation happens later, when the main window's loop handles it.
 */
#include "shell/WebView2Manager.h"

#include "common/SafeFormat.h"
#include "platform/KnownFolders.h"

namespace desktop::WebView2Manager {

// The listener is attached to document, so it sees keydown events as they bubble up from the
// focused element; preventDefault suppresses the key's default action.
const char* const kF12Script = R"(
document.addEventListener('keydown', function (event) {
    if (event.key === 'F12') {
        event.preventDefault();
        event.stopPropagation();
        return false;
    }
});
)";

// Wraps fetch and XMLHttpRequest so every request forces credentials, which lets the HTTP-only
// session cookie travel with the page's requests; an options object passed to fetch is changed in
// place, and a missing one becomes {}.
const char* const kCredentialsScript = R"(
(function () {
    const originalFetch = window.fetch;
    const OriginalXMLHttpRequest = window.XMLHttpRequest;
    window.XMLHttpRequest = class extends OriginalXMLHttpRequest {
        open(method, url) {
            super.open(method, url);
            this.withCredentials = true;
        }
    };
    window.fetch = function (url, options) {
        options = options || {};
        options.credentials = 'include';
        return originalFetch(url, options);
    };
})();
)";

// Does nothing when the WindowControl handler is absent, leaving quonWindowControl undefined; each
// member sends the JSON shape that WindowControl::handleMessage parses, and the object is frozen
// so page code cannot swap its members.
const char* const kWindowControlScript = R"(
(function () {
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.WindowControl;
    if (!channel) return;
    const member = function (name) {
        return function () {
            channel.postMessage(JSON.stringify({ name: name, args: Array.prototype.slice.call(arguments) }));
        };
    };
    window.quonWindowControl = Object.freeze({
        minimize: member('minimize'),
        maximize: member('maximize'),
        close: member('close'),
        startDrag: member('startDrag'),
        startResize: member('startResize'),
    });
})();
)";

std::string osTypeScript() {
    return std::string("window.OS_TYPE = '") + "windows" + "';";
}

Cookie sessionCookie(const std::string& token) {
    // Fields follow Cookie's order (name, value, domain, path, secure, httpOnly); an empty token
    // still yields a cookie, with an empty value.
    return Cookie{kSessionCookieName, token, "localhost", "/", true, true};
}

std::string dashboardAddress(int port, std::string_view shareLink) {
    if (shareLink.empty()) return safeFormat("https://localhost:{}/index.html#/dashboard", port);
    return safeFormat("https://localhost:{}/index.html#/dashboard?invitationUrl={}", port, shareLink);
}

std::filesystem::path userDataFolder() {
    return platform::knownFolder(platform::KnownFolder::LocalAppData) / kUserDataFolderName;
}

std::vector<std::filesystem::path> trustedCertificateFiles(const std::filesystem::path& programFolder) {
    std::vector<std::filesystem::path> files;
    // The error_code overload means a missing or unreadable candidate is skipped instead of
    // throwing.
    for (auto candidate : {programFolder / kCertificateFile, programFolder / "backup" / kCertificateFile}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) files.push_back(candidate);
    }
    return files;
}

// Posting rather than acting keeps the teardown out of the engine's own failure callback; Other is
// deliberately ignored.
void onProcessFailed(WebViewHost& host, ProcessFailure kind) {
    switch (kind) {
    case ProcessFailure::BrowserProcessExited:
        host.postMessage(WM_WEBVIEW_RECREATE);
        break;
    case ProcessFailure::RenderProcessExited:
        host.postMessage(WM_WEBVIEW_RELOAD);
        break;
    case ProcessFailure::Other:
        break;
    }
}

}  // namespace desktop::WebView2Manager
