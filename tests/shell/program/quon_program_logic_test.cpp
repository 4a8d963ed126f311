// The desktop program's main-window controller without a display: the command
// line, the hand-over of a second start, the tray, the window's messages, the
// first geometry and the exit code.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ClientLogger.h"
#include "common/LanguageConfig.h"
#include "shell/ArdWebsocketManager.h"
#include "shell/MainWindow.h"
#include "shell/ServerContext.h"
#include "shell/WebView2Manager.h"

namespace {

using namespace desktop;
using Strings = std::vector<std::string>;

// Each case is run through both the 8-bit and the 16-bit splitter, so the two must agree on
// blanks, quotes and tabs. Only a space separates tokens, and a quote only switches grouping, so
// quotes never reach a token.
TEST(SplitCommandLine, TableOfBothVariants) {
    struct Case {
        const char* text;
        Strings tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b", {"a", "b"}},
        {"a  b", {"a", "b"}},                     // two blanks: no empty token
        {"\"a b\" c", {"a b", "c"}},              // a blank inside quotes
        {"x\"y z\"w", {"xy zw"}},                 // quoted in the middle: one token, quotes dropped
        {"\"\"", {}},                             // quotes alone give nothing
        {"a\tb c", {"a\tb", "c"}},                // tabs are ordinary
        {"\"open", {"open"}},                     // an unclosed quote runs to the end
        {" \"quon://x?info=a b\"  next ", {"quon://x?info=a b", "next"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCommandLine(std::string_view(c.text)), c.tokens) << c.text;
        // The 16-bit input is built by `commandLineToUnits`, whose result ends in a zero unit.
        // `c_str()` into a `u16string_view` stops at that zero, so the splitter never sees it.
        EXPECT_EQ(splitCommandLine(std::u16string_view(commandLineToUnits(c.text).c_str())), c.tokens) << c.text;
    }
    // The 16-bit variant takes the low byte of each unit.
    EXPECT_EQ(splitCommandLine(std::u16string_view(u"\u0161\u0120\u0162")), (Strings{"a", "b"}));
}

TEST(MainWindowHandOver, CodecKeepsEveryByte) {
    // Every token is quoted, even one without a blank, and an empty list joins to an empty string.
    EXPECT_EQ(joinCommandLine({"a b", "c"}), "\"a b\" \"c\"");
    EXPECT_EQ(joinCommandLine({}), "");

    const std::string line = "\"quon://x?info=\xC3\xA9t\xC3\xA9\"";  // UTF-8 bytes above 0x7F
    const std::u16string units = commandLineToUnits(line);
    // The units hold one unit per byte plus a closing zero unit, hence `size() + 1`.
    ASSERT_EQ(units.size(), line.size() + 1);
    // Index 15 is the first byte after "info=". The byte 0xC3 read as a signed char is -61, which
    // widens to 0xFFC3.
    EXPECT_EQ(units[15], char16_t(0xFFC3));  // sign-extended
    EXPECT_EQ(units.back(), u'\0');
    // Taking the low byte of each unit recovers 0xC3, so the round trip gives back every original
    // byte.
    EXPECT_EQ(commandLineFromUnits(units), line);
    // Reading stops at the first zero unit.
    EXPECT_EQ(commandLineFromUnits(u"ab\0cd"), "ab");

    // What a second start sends: activate without a token, else the command line.
    for (const Strings& none : {Strings{}, Strings{""}, Strings{"", ""}}) {
        // An empty list and lists of only empty strings count as having no token, so the second
        // start asks only for activation.
        EXPECT_EQ(handOverMessage(none).kind, platform::InstanceMessage::Kind::Activate);
    }
    const auto message = handOverMessage({"quon://x?info=a b", "--flag"});
    ASSERT_EQ(message.kind, platform::InstanceMessage::Kind::CommandLine);
    // The command-line message carries the joined, quoted line, and splitting it again restores
    // the original tokens, including the one with a blank.
    EXPECT_EQ(splitCommandLine(std::u16string_view(handOverData(message).c_str())), (Strings{"quon://x?info=a b", "--flag"}));
}

// A window and a web view that record what is asked of them.
struct Recorder : MainWindowView, MainWebView {
    // Every call is appended in order, and each test compares the whole sequence, so order matters
    // as much as content.
    Strings calls;
    bool minimized = false;
    bool webView = true;
    // `initialize` returns this value; the tests treat 0 as success and -1 as failure.
    int initializeResult = 0;

    bool isMinimized() override { return minimized; }
    void bringToFront() override { calls.push_back("front"); }
    void hide() override { calls.push_back("hide"); }
    void postDestroy() override { calls.push_back("postDestroy"); }
    void quit() override { calls.push_back("quit"); }
    void showTrayMenu() override { calls.push_back("menu"); }

    // `exists` answers for the web view. When it is false, the window skips navigation, reload and
    // teardown.
    bool exists() override { return webView; }
    void navigate(const std::string& address) override { calls.push_back("navigate " + address); }
    void reload() override { calls.push_back("reload"); }
    void teardown() override { calls.push_back("teardown"); }
    int initialize(const std::string& shareLink) override {
        calls.push_back("initialize '" + shareLink + "'");
        return initializeResult;
    }
};

struct Fixture {
    Recorder r;
    Strings log;
    bool acknowledged = true;
    // Members are built in order of declaration, so `r`, `log` and `acknowledged` exist before
    // `hooks()` captures `this`. Moving `window` above them would hand it hooks that refer to
    // unbuilt members.
    MainWindow window{r, r, hooks()};

    MainWindowHooks hooks() {
        MainWindowHooks h;
        // The window's close step calls this hook, and its return value picks the log line: true
        // gives level 1 "closed gracefully", false gives level 2 "timed out".
        h.sendCloseAndWait = [this] {
            r.calls.push_back("close handshake");
            return acknowledged;
        };
        h.reloadSessionToken = [this] { r.calls.push_back("token"); };
        h.port = [] { return 8401; };
        // A fixed time, so the `t=` parameter added to an invitation address is predictable.
        h.now = [] { return std::time_t{1700000000}; };
        h.log = [this](int level, const std::string& text) { log.push_back(std::to_string(level) + " " + text); };
        return h;
    }
};

TEST(MainWindowHandOver, SecondStartCases) {
    const std::string dashboard = "navigate https://localhost:8401/index.html#/dashboard";
    struct Case {
        const char* what;
        Strings arguments;
        bool webView;
        Strings calls;
    };
    // Only the first token is checked for a link. A non-empty `info=` value is passed on unchanged
    // as `invitationUrl`, followed by `&t=` and the time. An empty `info=` opens the plain
    // dashboard. Without a web view, the window only comes to the front.
    const Case cases[] = {
        {"invitation", {"quon://x?info=abc%2Fdef"}, true,
         {"front", dashboard + "?invitationUrl=abc%2Fdef&t=1700000000"}},
        {"info= only", {"quon://x?info="}, true, {"front", dashboard}},
        {"link in a later token", {"open", "quon://x?info=abc"}, true, {"front"}},
        {"no info=", {"quon://x"}, true, {"front"}},
        {"no web view yet", {"quon://x?info=abc"}, false, {"front"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.r.webView = c.webView;
        // The test goes through the same encoding a second start uses (message, then its units)
        // before handing the data to the window.
        f.window.onCopyData(COPYDATA_COMMAND_LINE, handOverData(handOverMessage(c.arguments)));
        EXPECT_EQ(f.r.calls, c.calls) << c.what;
    }
    // Another data kind does nothing at all.
    Fixture other;
    // Any kind other than `COPYDATA_COMMAND_LINE` is ignored before parsing, even when the data
    // holds a valid link.
    other.window.onCopyData(2, commandLineToUnits("\"quon://x?info=abc\""));
    EXPECT_TRUE(other.r.calls.empty());
    // An activate request brings the window to the front.
    other.window.handle(WM_APP_ACTIVATE);
    EXPECT_EQ(other.r.calls, Strings{"front"});
}

TEST(MainWindowHandOver, LinkIsRedactedInTheLog) {
    Fixture f;
    const std::string secret = "c2SchbH0BHfbfvf3LGRbl66wlE3bJD1";
    // The units are built directly here rather than through `handOverMessage`, so the window is
    // fed one quoted token.
    f.window.onCopyData(COPYDATA_COMMAND_LINE, commandLineToUnits("\"quon://x?info=" + secret + "\""));
    ASSERT_EQ(f.log.size(), 1u);
    // `rfind(prefix, 0) == 0` tests that the line starts with the prefix at level 1.
    EXPECT_EQ(f.log[0].rfind("1 [Main] Received ShareLink: ", 0), 0u) << f.log[0];
    // The log keeps the prefix but not the `info=` value, while the navigated address below still
    // carries it whole.
    EXPECT_EQ(f.log[0].find(secret), std::string::npos) << f.log[0];
    // The page gets it whole.
    EXPECT_NE(f.r.calls.back().find("invitationUrl=" + secret + "&t="), std::string::npos);
}

TEST(MainWindowTray, CommandsAndClicks) {
    struct Case {
        const char* what;
        int message;
        int param;
        bool minimized;
        bool webView;
        Strings calls;
    };
    const std::string settings = "navigate https://localhost:8401/index.html#/settings";
    const std::string dashboard = "navigate https://localhost:8401/index.html#/dashboard";
    // Exit only hides and posts a destroy; the close handshake happens later, on `WM_DESTROY`.
    // Settings and Open bring a minimised window to the front first, then navigate. With no web
    // view, Open on a shown window does nothing. Unknown command ids and mouse messages other than
    // the two button-ups are ignored.
    const Case cases[] = {
        {"exit hides, then destroys", WM_COMMAND, ID_TRAY_EXIT, false, true, {"hide", "postDestroy"}},
        {"settings, minimised", WM_COMMAND, ID_TRAY_SETTINGS, true, true, {"front", settings}},
        {"settings, shown", WM_COMMAND, ID_TRAY_SETTINGS, false, true, {settings}},
        {"settings, no web view", WM_COMMAND, ID_TRAY_SETTINGS, true, false, {"front"}},
        {"open, minimised", WM_COMMAND, ID_TRAY_OPEN, true, true, {"front", dashboard}},
        {"open, shown", WM_COMMAND, ID_TRAY_OPEN, false, true, {dashboard}},
        {"open, no web view", WM_COMMAND, ID_TRAY_OPEN, false, false, {}},
        {"unknown command", WM_COMMAND, 1004, true, true, {}},
        {"right click: menu", WM_TRAY_NOTIFY, WM_RBUTTONUP, false, true, {"menu"}},
        {"left click: to the front", WM_TRAY_NOTIFY, WM_LBUTTONUP, true, true, {"front"}},
        {"other mouse message", WM_TRAY_NOTIFY, 513, true, true, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.r.minimized = c.minimized;
        f.r.webView = c.webView;
        f.window.handle(c.message, c.param);
        EXPECT_EQ(f.r.calls, c.calls) << c.what;
    }
}

// Waits of the service link that pass at once, remembered.
struct RecordingClock : LinkClock {
    std::vector<std::chrono::milliseconds> waits;
    // No wait ever blocks. The timeout is recorded, and the result is whether the condition
    // already holds, so a link that is not connected fails its wait at once.
    bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds timeout,
                 const std::function<bool()>& done) override {
        waits.push_back(timeout);
        return done();
    }
};

struct SilentToasts : ToastPresenter {
    // Reports every toast as shown and shows nothing.
    bool showToast(const std::string&, const std::string&, const std::string&) override { return true; }
};

TEST(MainWindowTray, ExitWithTheServiceDownWaitsFiveSecondsAndWarns) {
    auto clock = std::make_shared<RecordingClock>();
    ServiceLinkOptions options;
    options.clock = clock;
    options.toasts = std::make_shared<SilentToasts>();
    ServerContext session;
    // The logger is never initialised, and the test reads the window's log through its hook
    // instead.
    ClientLogger unused("logs", ClientLogger::kDefaultMaxBytes);  // never started: writes nothing
    LanguageConfig language;
    ArdWebsocketManager link(session, unused, language, options);  // never connected: the service is not running

    Recorder r;
    Strings log;
    MainWindowHooks hooks;
    // Only `sendCloseAndWait` and `log` are set, because the exit path uses no other hook.
    hooks.sendCloseAndWait = [&] { return link.sendCloseAndWait(); };
    hooks.log = [&](int level, const std::string& text) { log.push_back(std::to_string(level) + " " + text); };
    MainWindow window(r, r, hooks);

    window.onCommand(ID_TRAY_EXIT);
    EXPECT_EQ(r.calls, (Strings{"hide", "postDestroy"}));
    // `postDestroy` only records, so the test delivers `WM_DESTROY` itself. That runs the close
    // wait, then teardown, then quit.
    window.handle(WM_DESTROY);  // as the loop delivers it
    // A single wait of five seconds: the link tries the close once and does not retry.
    EXPECT_EQ(clock->waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
    EXPECT_EQ(log, Strings{"2 [Main] WebSocket close timed out or failed."});
    EXPECT_EQ(r.calls, (Strings{"hide", "postDestroy", "teardown", "quit"}));
}

TEST(MainWindowMessages, DestroyWebViewAndServiceMessages) {
    struct Case {
        const char* what;
        int message;
        bool webView;
        bool acknowledged;
        Strings calls;
        Strings log;
        int initializeResult = 0;
    };
    // On destroy, the handshake, teardown and quit run in that order whether or not the service
    // answers; only the log level differs. Recreate tears down only an existing web view, then
    // always initialises it again with an empty share link. A port change does nothing without a
    // web view, not even a token reload. Otherwise it reloads the token before recreating. A
    // failed initialise logs at level 3.
    const Case cases[] = {
        {"destroy, acknowledged", WM_DESTROY, true, true, {"close handshake", "teardown", "quit"},
         {"1 [Main] WebSocket closed gracefully with errcode=0."}},
        {"destroy, no answer", WM_DESTROY, true, false, {"close handshake", "teardown", "quit"},
         {"2 [Main] WebSocket close timed out or failed."}},
        {"reload", WM_WEBVIEW_RELOAD, true, true, {"reload"}, {}},
        {"reload without web view", WM_WEBVIEW_RELOAD, false, true, {}, {}},
        {"recreate", WM_WEBVIEW_RECREATE, true, true, {"teardown", "initialize ''"}, {}},
        {"recreate without web view", WM_WEBVIEW_RECREATE, false, true, {"initialize ''"}, {}},
        // A new port is a new service run: a new token, and the web view made again with it.
        {"port changed", WM_SERVICE_PORT_CHANGED, true, true, {"token", "teardown", "initialize ''"}, {}},
        {"port changed without web view", WM_SERVICE_PORT_CHANGED, false, true, {}, {}},
        // A web view that cannot be made again leaves the window empty, and says so.
        {"recreate that fails", WM_WEBVIEW_RECREATE, true, true, {"teardown", "initialize ''"},
         {"3 [Main] WebView2 Initialize failed"}, -1},
        {"port changed, web view fails", WM_SERVICE_PORT_CHANGED, true, true, {"token", "teardown", "initialize ''"},
         {"3 [Main] WebView2 Initialize failed"}, -1},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.r.webView = c.webView;
        f.acknowledged = c.acknowledged;
        f.r.initializeResult = c.initializeResult;
        f.window.handle(c.message);
        EXPECT_EQ(f.r.calls, c.calls) << c.what;
        EXPECT_EQ(f.log, c.log) << c.what;
    }
}

TEST(MainWindowGeometry, DesignedSizeWhereItFitsOtherwiseScaledDownInsideTheWorkArea) {
    struct Case {
        const char* what;
        double dpi;
        WindowGeometry workArea;
        WindowGeometry expected;
    };
    // Full size is 1480 x 940 at 96 dpi, scaled by dpi/96, and centred when it fits. Example:
    // (1920 - 1480)/2 = 220 and (1080 - 940)/2 = 70. When it does not fit, 1280 x 800 limits the
    // height: 1480 * 800/940 = 1259.6 is cut to 1259, and x = (1280 - 1259)/2 = 10.5 is cut to 10.
    // The size never goes below 616 x 499. With a zero work area, the full size is placed at the
    // origin.
    const Case cases[] = {
        {"fits", 96, {0, 0, 1920, 1080}, {220, 70, 1480, 940}},
        {"fits at 144 dpi", 144, {0, 0, 2560, 1600}, {170, 95, 2220, 1410}},
        {"primary monitor right of another", 144, {1920, 0, 2560, 1440}, {1920 + 170, 15, 2220, 1410}},
        {"exactly the full size", 96, {0, 0, 1480, 940}, {0, 0, 1480, 940}},
        // Too large: the limiting side takes the work area, the other keeps the aspect.
        {"1280 x 800", 96, {0, 0, 1280, 800}, {10, 0, 1259, 800}},
        {"too narrow", 96, {0, 0, 1024, 1400}, {0, 375, 1024, 650}},
        {"larger than the screen at 120 dpi", 120, {0, 0, 1024, 768}, {0, 59, 1024, 650}},
        {"panel at the top", 96, {0, 32, 1280, 768}, {35, 32, 1209, 768}},
        {"panel at the left", 96, {64, 0, 1216, 1024}, {64, 126, 1216, 772}},
        // Never below the minimum size; then the top-left corner stays inside.
        {"smaller than the minimum", 96, {100, 50, 600, 400}, {100, 50, 616, 499}},
        {"no work area known", 96, {0, 0, 0, 0}, {0, 0, 1480, 940}},
    };
    for (const auto& c : cases) {
        const WindowGeometry g = startGeometry(c.dpi, c.workArea);
        EXPECT_EQ((std::vector<int>{g.x, g.y, g.width, g.height}),
                  (std::vector<int>{c.expected.x, c.expected.y, c.expected.width, c.expected.height}))
            << c.what;
        // Whatever the case, never larger than the full size and never above or left of the work area.
        EXPECT_LE(g.width, static_cast<int>(1480 * c.dpi / 96)) << c.what;
        EXPECT_GE(g.x, c.workArea.x) << c.what;
        EXPECT_GE(g.y, c.workArea.y) << c.what;
    }
    struct Dpi {
        const char* resources;
        double dpi;
    };
    // The `Xft.dpi` line is read only under that exact key. Fractions are kept. A missing, empty,
    // non-numeric, zero, negative, infinite, NaN or overflowing value falls back to 96.
    const Dpi dpis[] = {
        {"", 96},
        {"Xft.dpi:\t144\n", 144},
        {"*customization:\t-color\nXft.dpi:\t120\nXft.antialias:\t1\n", 120},
        {"Xft.dpi:\tabc\n", 96},
        {"Xft.dpi:\t0\n", 96},
        {"Xft.dpis:\t144\n", 96},
        {"Xft.dpi:  144.5\n", 144.5},
        {"Xft.dpi:\tinf\n", 96},
        {"Xft.dpi:\tnan\n", 96},
        {"Xft.dpi:\t1e400\n", 96},
        {"Xft.dpi:\t-144\n", 96},
        {"Xft.dpi:\n", 96},
    };
    for (const auto& d : dpis) EXPECT_EQ(dpiFromResources(d.resources), d.dpi) << d.resources;
}

TEST(QuonProgramExit, WebViewFailureSkipsTheLoopAndJoinsLast) {
    // Run once with a successful web view (0) and once with a failed one (-1).
    for (int initialized : {0, -1}) {
        Strings calls;
        RunSteps steps;
        steps.initializeWebView = [&] {
            calls.push_back("webview");
            return initialized;
        };
        steps.initializeToasts = [&] { calls.push_back("toasts"); };
        steps.runLoop = [&] { calls.push_back("loop"); };
        steps.stopServiceLink = [&] { calls.push_back("stop"); };
        steps.joinStartUpThread = [&] { calls.push_back("join"); };
        steps.log = [&](int level, const std::string& text) { calls.push_back(std::to_string(level) + " " + text); };
        const int code = runMainWindow(steps);
        // On success, toasts, the loop and the service-link stop run in that order, and the result
        // is 0. On failure, the loop and stop are skipped, a level 3 line is logged, and the
        // result is 1. Joining the start-up thread comes last in both cases.
        if (initialized == 0) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(calls, (Strings{"webview", "toasts", "1 [Main] Quon Client Initialize success", "loop", "stop",
                                      "1 [Main] Quon Client stop", "join"}));
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(calls, (Strings{"webview", "3 [Main] WebView2 Initialize failed", "join"}));
        }
    }
}

}  // namespace
