/*
 * Holds the main window's logic apart from the window system. Free functions split, join and
 * encode command lines for the hand-over between program instances, extract the share link, and
 * build local addresses. Others compute the starting window size and position from the display
 * DPI. MainWindow receives window messages through handle and dispatches them to the view, the web
 * view and optional hooks, checking each hook before use. runMainWindow fixes the order of the
 * start-up and shutdown steps, and loadFrontendContext moves the session token from the database
 * into the session.
 */
#include "shell/MainWindow.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/ClientLogger.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "shell/ClientDatabase.h"
#include "shell/ServerContext.h"
#include "shell/WebView2Manager.h"

namespace desktop {

namespace {

// Works on both byte and 16-bit text by keeping the low 8 bits of each unit. Quotes toggle quoting
// and are dropped, spaces outside quotes separate tokens, and empty tokens are skipped. So `a "b
// c" d` gives a, b c and d, and `x"y z"` gives the single token xy z.
template <typename Text>
std::vector<std::string> split(const Text& text) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (auto unit : text) {
        const char c = static_cast<char>(static_cast<unsigned char>(unit & 0xFF));
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view text) { return split(text); }

std::vector<std::string> splitCommandLine(std::u16string_view text) { return split(text); }

// Every argument is quoted, so {"a b", "c"} becomes "a b" "c" with the quotes kept, and an empty
// list gives empty text.
std::string joinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += '"' + argument + '"';
    }
    return line;
}

std::u16string commandLineToUnits(std::string_view commandLine) {
    std::u16string units;
    units.reserve(commandLine.size() + 1);
    // Each byte as a signed char widened: bytes from 0x80 become 0xFF80..0xFFFF.
    for (char c : commandLine) units.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c))));
    // A terminating zero unit goes with the data, and commandLineFromUnits stops at it.
    units.push_back(u'\0');
    return units;
}

std::string commandLineFromUnits(std::u16string_view units) {
    std::string line;
    for (char16_t unit : units) {
        if (unit == 0) break;
        // Taking the low byte undoes the sign widening: 0xE9 went out as 0xFFE9 and comes back as
        // 0xE9.
        line.push_back(static_cast<char>(unit & 0xFF));
    }
    return line;
}

platform::InstanceMessage handOverMessage(const std::vector<std::string>& arguments) {
    platform::InstanceMessage message;
    const std::string commandLine = joinCommandLine(arguments);
    // Arguments that are all empty join to quoted empty strings, which split to nothing; the
    // message is then left as default-constructed.
    if (!splitCommandLine(commandLine).empty()) {
        message.kind = platform::InstanceMessage::Kind::CommandLine;
        message.arguments = {commandLine};
    }
    return message;
}

std::u16string handOverData(const platform::InstanceMessage& message) {
    // A sender of this program sends one command line; arguments are joined otherwise.
    const std::string line =
        message.arguments.size() == 1 ? message.arguments.front() : joinCommandLine(message.arguments);
    return commandLineToUnits(line);
}

std::optional<std::string> shareLinkOf(const std::vector<std::string>& tokens) {
    if (tokens.empty()) return std::nullopt;
    // Only the first token is searched, and "info=" may occur anywhere in it. "app:open?info=abc"
    // gives "abc", and a token ending in "info=" gives an empty link.
    const auto at = tokens.front().find("info=");
    if (at == std::string::npos) return std::nullopt;
    return tokens.front().substr(at + 5);
}

std::string settingsAddress(int port) { return safeFormat("https://localhost:{}/index.html#/settings", port); }

std::string invitationAddress(int port, std::string_view link, std::time_t now) {
    return safeFormat("https://localhost:{}/index.html#/dashboard?invitationUrl={}&t={}", port, link,
                      static_cast<long long>(now));
}

WindowGeometry startGeometry(double dpi, const WindowGeometry& workArea) {
    WindowGeometry g;
    // At 144 DPI the scale is 1.5, so each design side is multiplied by 1.5 and truncated.
    const float scale = static_cast<float>(dpi) / 96.0f;
    g.width = static_cast<int>(static_cast<float>(kDesignWidth) * scale);
    g.height = static_cast<int>(static_cast<float>(kDesignHeight) * scale);
    const bool known = workArea.width > 0 && workArea.height > 0;
    if (known && (g.width > workArea.width || g.height > workArea.height)) {
        // In whole numbers: the limiting side takes the work area's length exactly.
        const int64_t w = g.width, h = g.height;
        // The sides are cross-multiplied in 64 bits to compare aspect ratios without overflow or
        // rounding. Example: for 1500x1000 in a 1200x900 area, 1,200,000 <= 1,350,000, so the
        // width is the limiting side. It becomes 1200, and the height becomes 1000*1200/1500 =
        // 800.
        if (workArea.width * h <= workArea.height * w) {
            g.width = workArea.width;
            g.height = static_cast<int>(h * workArea.width / w);
        } else {
            g.height = workArea.height;
            g.width = static_cast<int>(w * workArea.height / h);
        }
        // These minimums can make the window larger than the work area again.
        g.width = std::max(kMinWidth, g.width);
        g.height = std::max(kMinHeight, g.height);
    }
    g.x = workArea.x + (workArea.width - g.width) / 2;
    g.y = workArea.y + (workArea.height - g.height) / 2;
    // When the window is larger than the area, or the area is unknown with zero size, centering
    // gives an offset before the area's origin. Clamping keeps the top-left corner inside the
    // area.
    g.x = std::max(g.x, workArea.x);
    g.y = std::max(g.y, workArea.y);
    return g;
}

double dpiFromResources(std::string_view resources) {
    size_t start = 0;
    while (start < resources.size()) {
        size_t end = resources.find('\n', start);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view line = resources.substr(start, end - start);
        start = end + 1;
        constexpr std::string_view key = "Xft.dpi:";
        // The first line starting with the key decides, and later ones are ignored.
        if (line.substr(0, key.size()) != key) continue;
        // The C locale's decimal point whatever the program's locale; a
        // number no double holds, or no finite one, is none.
        std::string_view value = line.substr(key.size());
        // For an all-blank value find_first_not_of returns npos, and the min then removes
        // everything.
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
        double dpi = 0;
        const auto parsed = std::from_chars(value.data(), value.data() + value.size(), dpi);
        // from_chars stops at the first character it cannot use, so "120 dpi" gives 120, while
        // "abc" or "0" give 96.
        return parsed.ec == std::errc() && std::isfinite(dpi) && dpi > 0 ? dpi : 96;
    }
    return 96;
}

MainWindow::MainWindow(MainWindowView& window, MainWebView& webView, MainWindowHooks hooks)
    : window_(window), webView_(webView), hooks_(std::move(hooks)) {}

void MainWindow::log(int level, const std::string& text) {
    if (hooks_.log) hooks_.log(level, kMainLogTag + text);
}

// Without a port hook, the session's default port is used.
int MainWindow::port() { return hooks_.port ? hooks_.port() : ServerContext::kDefaultPort; }

void MainWindow::bringToFront() { window_.bringToFront(); }

void MainWindow::onTrayNotify(int mouseMessage) {
    // Only button-up messages act; button-down and other mouse messages are ignored.
    if (mouseMessage == WM_RBUTTONUP)
        window_.showTrayMenu();
    else if (mouseMessage == WM_LBUTTONUP)
        onActivate();
}

void MainWindow::onCommand(int command) {
    switch (command) {
        case ID_TRAY_EXIT:
            window_.hide();
            // Hiding first removes the window at once. The destroy is posted, so onDestroy runs
            // later from the message loop.
            window_.postDestroy();
            break;
        case ID_TRAY_SETTINGS:
            // Only a minimized window is raised here, and navigation needs an existing web view.
            if (window_.isMinimized()) bringToFront();
            if (webView_.exists()) webView_.navigate(settingsAddress(port()));
            break;
        case ID_TRAY_OPEN:
            if (window_.isMinimized()) bringToFront();
            if (webView_.exists()) webView_.navigate(WebView2Manager::dashboardAddress(port(), ""));
            break;
        default:
            break;
    }
}

void MainWindow::onActivate() { bringToFront(); }

void MainWindow::onCopyData(int kind, std::u16string_view data) {
    if (kind != COPYDATA_COMMAND_LINE) return;
    // The window is raised for any command-line hand-over, even one without a share link.
    bringToFront();
    const auto link = shareLinkOf(splitCommandLine(commandLineFromUnits(data)));
    if (!link) return;
    // The link is a credential: only its start and length reach the log.
    log(ClientLogger::Info, safeFormat("Received ShareLink: {}", redact(*link)));
    if (!webView_.exists()) return;
    // The hook lets a fixed time be supplied; otherwise the current time in seconds goes into the
    // address.
    const std::time_t now = hooks_.now ? hooks_.now() : std::time(nullptr);
    // An empty link ("info=" with nothing after it) opens the plain dashboard.
    webView_.navigate(link->empty() ? WebView2Manager::dashboardAddress(port(), "")
                                    : invitationAddress(port(), *link, now));
}

void MainWindow::onWebViewReload() {
    if (webView_.exists()) webView_.reload();
}

void MainWindow::onWebViewRecreate() {
    if (webView_.exists()) webView_.teardown();
    // The web view is made again even when there was none to tear down.
    remakeWebView();
}

void MainWindow::remakeWebView() {
    // The window stays without a page; said as at the start.
    if (webView_.initialize("") < 0) log(ClientLogger::Error, "WebView2 Initialize failed");
}

void MainWindow::onServicePortChanged() {
    if (!webView_.exists()) return;
    // A service on a new port is a new run with a new session token: the web
    // view is made again so that its cookie carries the new one.
    if (hooks_.reloadSessionToken) hooks_.reloadSessionToken();
    webView_.teardown();
    remakeWebView();
}

void MainWindow::onDestroy() {
    // With no hook, the close counts as failed and the warning is logged.
    const bool acknowledged = hooks_.sendCloseAndWait && hooks_.sendCloseAndWait();
    if (acknowledged)
        log(ClientLogger::Info, "WebSocket closed gracefully with errcode=0.");
    else
        log(ClientLogger::Warning, "WebSocket close timed out or failed.");
    webView_.teardown();
    window_.quit();
}

void MainWindow::handle(int message, int param) {
    switch (message) {
        case WM_TRAY_NOTIFY: onTrayNotify(param); break;
        // The command id is the low 16 bits of the parameter.
        case WM_COMMAND: onCommand(param & 0xFFFF); break;
        case WM_APP_ACTIVATE: onActivate(); break;
        case WM_WEBVIEW_RELOAD: onWebViewReload(); break;
        case WM_WEBVIEW_RECREATE: onWebViewRecreate(); break;
        case WM_SERVICE_PORT_CHANGED: onServicePortChanged(); break;
        case WM_DESTROY: onDestroy(); break;
        default: break;
    }
}

int runMainWindow(const RunSteps& steps) {
    int exitCode = 0;
    // On failure the toasts and the loop are skipped and the exit code is 1, but the start-up
    // thread is still joined.
    if (steps.initializeWebView() < 0) {
        steps.log(ClientLogger::Error, std::string(kMainLogTag) + "WebView2 Initialize failed");
        exitCode = 1;
    } else {
        steps.initializeToasts();
        steps.log(ClientLogger::Info, std::string(kMainLogTag) + "Quon Client Initialize success");
        steps.runLoop();
        // Runs only after the loop has returned.
        steps.stopServiceLink();
        steps.log(ClientLogger::Info, std::string(kMainLogTag) + "Quon Client stop");
    }
    steps.joinStartUpThread();
    return exitCode;
}

void loadFrontendContext(ClientDatabase& database, ServerContext& session, ClientLogger& log) {
    // The query opens the database, and opens it again after a failed open.
    const auto entries = database.queryClientCache({kSessionTokenKey});
    if (entries.empty()) {
        log.log(ClientLogger::Error, std::string(kMainLogTag) + "Can not find Ck");
        // The token is cleared, not left as it was, when the key is missing or the database cannot
        // be opened or queried.
        session.setToken({});
    } else {
        // A value that could not be unprotected comes back empty, so the token can be empty here
        // too.
        session.setToken(entries.front().value);
    }
}

}  // namespace desktop
