// The desktop web view without a display: the dispatch of quonWindowControl,
// the page scripts run in a bare JavaScript engine, the dashboard address, the
// session cookie, the trusted certificates and the process-failure messages.
#include <jsc/jsc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClientLogger.h"
#include "shell/LocalSettings.h"
#include "shell/ServerContext.h"
#include "shell/WebView2Manager.h"
#include "shell/WindowControl.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace desktop;
using Kind = WindowControl::CallKind;

namespace {

// Records what WindowControl asks of the window.
struct RecordingWindow : WindowActions {
    // Each entry names one WindowActions call in the order it arrived, with startResize recorded
    // as "resize N", so a test can compare the whole sequence at once.
    std::vector<std::string> calls;
    // This is what isMaximized reports. Tests set it to false, true or nullopt before a Maximize
    // call to choose which branch WindowControl takes.
    std::optional<bool> maximized = false;
    void minimize() override { calls.push_back("minimize"); }
    std::optional<bool> isMaximized() override { return maximized; }
    void maximize() override { calls.push_back("maximize"); }
    void restore() override { calls.push_back("restore"); }
    void close() override { calls.push_back("close"); }
    void startMove() override { calls.push_back("move"); }
    void startResize(int edge) override { calls.push_back("resize " + std::to_string(edge)); }
};

// The sanitizer build cannot run the JavaScript engine (see CMakeLists.txt).
#ifdef QUON_WEBVIEW_SKIP_SCRIPT_ENGINE
#define SKIP_WITHOUT_SCRIPT_ENGINE() GTEST_SKIP() << "the JavaScript engine is not run in the sanitizer build"
#else
// Expands to an empty expression, so a call site written with a trailing semicolon compiles in
// both builds.
#define SKIP_WITHOUT_SCRIPT_ENGINE() (void)0
#endif

// A bare JavaScript context with `window` as the global object.
class Js {
public:
    // Aliasing `window` to the global object means a script that assigns window.x defines a
    // global. The tests can then read it back by its bare name, as they do with quonWindowControl.
    Js() : ctx_(jsc_context_new()) { run("var window = globalThis;"); }
    // The context is held from construction and released only here. Copying is deleted below so
    // that no two objects release the same context.
    ~Js() { g_object_unref(ctx_); }
    Js(const Js&) = delete;
    Js& operator=(const Js&) = delete;
    // The value as text; a thrown exception fails the test and gives "<exception>".
    std::string run(const std::string& code) {
        // Passing -1 makes the engine take the length from the terminating NUL of the string.
        JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), -1);
        // The exception is checked after every evaluation. Clearing it stops one thrown script
        // from being reported again by the next run on the same context.
        if (JSCException* e = jsc_context_get_exception(ctx_)) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(e) << "\n" << code;
            jsc_context_clear_exception(ctx_);
            // The returned value is released on this early path as well as on the normal one.
            g_object_unref(v);
            return "<exception>";
        }
        // The text comes back as a newly allocated C string that is freed with g_free below. A
        // null result is turned into an empty string.
        char* s = jsc_value_to_string(v);
        std::string out = s ? s : "";
        g_free(s);
        g_object_unref(v);
        return out;
    }

private:
    JSCContext* ctx_;
};

}  // namespace

// A property read on Close that asks for a result only remembers the member. A following Method
// call on Default performs it once and then forgets it. A call by id needs no earlier read.
TEST(WebViewWindowControl, PropertyReadThenCallPerformsTheRememberedMember) {
    RecordingWindow w;
    WindowControl c(w);
    bool self = false;
    // The fourth argument asks for a result. `self` turning true while no window call has been
    // made shows that the read only remembered Close.
    EXPECT_EQ(c.invoke(WindowControl::Close, Kind::PropertyGet, {}, true, &self), DispatchCode::Ok);
    EXPECT_TRUE(self);
    EXPECT_TRUE(w.calls.empty());
    // Default with Kind::Method performs the member remembered by the read above, which gives
    // exactly one close.
    EXPECT_EQ(c.invoke(WindowControl::Default, Kind::Method, {}, false), DispatchCode::Ok);
    EXPECT_EQ(w.calls, std::vector<std::string>{"close"});
    // Nothing remembered any more: the default member is no member.
    EXPECT_EQ(c.invoke(WindowControl::Default, Kind::Method, {}, false), DispatchCode::MemberNotFound);
    // A direct call by id works without a property read.
    EXPECT_EQ(c.invoke(WindowControl::StartDrag, Kind::Method, {}, false), DispatchCode::Ok);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"close", "move"}));
}

TEST(WebViewWindowControl, UnknownIdsAndWrongKindsChangeNothing) {
    RecordingWindow w;
    WindowControl c(w);
    // Maximize is remembered first. The refusals below are then shown to leave it in place,
    // because the final Default call still performs maximize.
    ASSERT_EQ(c.invoke(WindowControl::Maximize, Kind::PropertyGet, {}, true), DispatchCode::Ok);
    // getIDsOfNames only ever hands out ids 1 to 5, so 42 names no member.
    EXPECT_EQ(c.invoke(42, Kind::Method, {}, false), DispatchCode::MemberNotFound);
    EXPECT_EQ(c.invoke(WindowControl::Close, Kind::PropertyPut, {}, false), DispatchCode::MemberNotFound);
    // A property read that does not ask for a result is refused too, and it does not replace the
    // remembered Maximize.
    EXPECT_EQ(c.invoke(WindowControl::Close, Kind::PropertyGet, {}, false), DispatchCode::MemberNotFound);
    EXPECT_TRUE(w.calls.empty());
    EXPECT_EQ(c.invoke(WindowControl::Default, Kind::Method, {}, false), DispatchCode::Ok);
    EXPECT_EQ(w.calls, std::vector<std::string>{"maximize"});
}

TEST(WebViewWindowControl, NamesAreExactAndStopAtTheFirstUnknown) {
    RecordingWindow w;
    WindowControl c(w);
    std::vector<int32_t> ids;
    // Ids follow the order of the names: minimize 1, maximize 2, close 3, startDrag 4, startResize
    // 5.
    EXPECT_EQ(c.getIDsOfNames({"minimize", "maximize", "close", "startDrag", "startResize"}, ids), DispatchCode::Ok);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ids.clear();
    // Matching is case sensitive. "Close" is unknown, so the lookup stops at the second name.
    EXPECT_EQ(c.getIDsOfNames({"minimize", "Close", "close"}, ids), DispatchCode::UnknownName);
    // The output still has one slot per name after a failure. Only the slot before the unknown
    // name is checked as filled.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_NE(ids[2], 3);  // not looked at after the unknown name
}

TEST(WebViewWindowControl, MaximizeTogglesOnTheWindowsPlacement) {
    RecordingWindow w;
    WindowControl c(w);
    w.maximized = false;
    // When the window is not maximized, the call maximizes it. When it is maximized, the same call
    // restores it.
    EXPECT_EQ(c.invoke(WindowControl::Maximize, Kind::Method, {}, false), DispatchCode::Ok);
    w.maximized = true;
    EXPECT_EQ(c.invoke(WindowControl::Maximize, Kind::Method, {}, false), DispatchCode::Ok);
    w.maximized = std::nullopt;  // placement unreadable: nothing happens
    EXPECT_EQ(c.invoke(WindowControl::Maximize, Kind::Method, {}, false), DispatchCode::Ok);
    // There are only two calls, because the nullopt case added none.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"maximize", "restore"}));
}

TEST(WebViewWindowControl, StartResizeArguments) {
    using A = WindowControl::Argument;
    struct Case {
        const char* what;
        std::vector<A> args;
        int edge;  // 0: no resize
    };
    // Edges 1 to 8 are performed. The values 0 and 9, unreadable text, other kinds and anything
    // out of int range give no resize, and only the first argument is read. For example, " 3px"
    // skips the space and stops at 'p', which gives 3.
    const Case cases[] = {
        {"integer 8", {A{int32_t{8}}}, 8},
        {"double 8.9 truncated", {A{8.9}}, 8},
        {"text \"8\"", {A{std::string("8")}}, 8},
        {"text \" 3px\" read as far as it is a number", {A{std::string(" 3px")}}, 3},
        {"integer 1, first of two", {A{int32_t{1}}, A{int32_t{7}}}, 1},
        {"integer 0", {A{int32_t{0}}}, 0},
        {"integer 9", {A{int32_t{9}}}, 0},
        {"no argument", {}, 0},
        {"text \"abc\"", {A{std::string("abc")}}, 0},
        {"another kind", {A{WindowControl::Other{}}}, 0},
        {"a double no int holds", {A{1e300}}, 0},
        {"a text no int holds", {A{std::string("99999999999999999999")}}, 0},
        {"text \"+8\" with its sign", {A{std::string("+8")}}, 8},
        {"text \"\\t\\n 5\" after white space", {A{std::string("\t\n 5")}}, 5},
    };
    // Each case gets a fresh window and control, so no call or remembered member carries over from
    // the case before.
    for (const auto& k : cases) {
        RecordingWindow w;
        WindowControl c(w);
        // The call reports Ok even when the edge is refused. Only the recorded calls tell the
        // cases apart.
        EXPECT_EQ(c.invoke(WindowControl::StartResize, Kind::Method, k.args, false), DispatchCode::Ok) << k.what;
        std::vector<std::string> want;
        // An edge of 0 in the table means an empty expected list.
        if (k.edge) want.push_back("resize " + std::to_string(k.edge));
        EXPECT_EQ(w.calls, want) << k.what;
    }
}

// A text edge is read as the C library reads a decimal integer.
TEST(WebViewWindowControl, TextEdgesReadAsDecimalIntegers) {
    // Parsing reads leading white space, one optional sign, then digits up to the first non-digit.
    // "0x7" gives 0 because only its leading "0" is decimal, and 2147483648 falls outside int32
    // and also gives 0 rather than a clamped value. INT_MIN is written as -2147483647 - 1 because
    // the literal 2147483648 is not an int.
    const std::pair<const char*, int> cases[] = {
        {"7", 7},           {"-7", -7},         {"+7", 7},          {" \t\n\v\f\r7", 7}, {"7px", 7},
        {"007", 7},         {"", 0},            {"   ", 0},         {"px7", 0},               {"+-7", 0},
        {"-+7", 0},         {"- 7", 0},         {"++7", 0},         {"0x7", 0},               {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},       {"2147483648", 0},  {"-2147483649", 0},
    };
    // Each text is wrapped as a string Argument and handed to the static edgeArgument, so no
    // window is involved.
    for (const auto& [text, value] : cases)
        EXPECT_EQ(WindowControl::edgeArgument(WindowControl::Argument{std::string(text)}), value) << '"' << text << '"';
}

// The page's own script object, run in a JavaScript engine, posts messages
// that WindowControl performs as the page meant them.
TEST(WebViewScripts, QuonWindowControlMessagesReachTheWindow) {
    SKIP_WITHOUT_SCRIPT_ENGINE();
    Js js;
    // A fake WebKit message handler: every postMessage from the script is pushed onto `posted`,
    // which the loop below hands to handleMessage.
    js.run("var posted = []; window.webkit = {messageHandlers: {WindowControl: {postMessage: function (m) {"
           " posted.push(m); }}}};");
    // The script under test runs in the same context, so its quonWindowControl posts to the
    // recording handler above.
    js.run(WebView2Manager::kWindowControlScript);
    struct Case {
        const char* call;
        std::vector<std::string> effect;
    };
    // Every call posts exactly one message, including a refused resize. The expected effect is
    // what WindowControl makes of that message.
    const Case cases[] = {
        {"minimize()", {"minimize"}},
        {"maximize()", {"maximize"}},
        {"close()", {"close"}},
        {"startDrag()", {"move"}},
        {"startResize(8)", {"resize 8"}},
        {"startResize(8.9)", {"resize 8"}},
        {"startResize('8')", {"resize 8"}},
        {"startResize(2, 5)", {"resize 2"}},
        {"startResize(0)", {}},
        {"startResize(9)", {}},
        {"startResize()", {}},
        {"startResize(null)", {}},
        {"startResize(true)", {}},
    };
    for (const auto& k : cases) {
        js.run("posted = []; quonWindowControl." + std::string(k.call) + ";");
        // One message per call is asserted, so a call that has no effect still produced a message
        // that WindowControl then dropped.
        ASSERT_EQ(js.run("posted.length"), "1") << k.call;
        RecordingWindow w;
        WindowControl c(w);
        // The message is taken in its text form through run, which gives handleMessage the same
        // string the script posted.
        EXPECT_EQ(c.handleMessage(js.run("posted[0]")), DispatchCode::Ok) << k.call;
        EXPECT_EQ(w.calls, k.effect) << k.call << " posted " << js.run("posted[0]");
    }
    // The object cannot be replaced member by member by a page script.
    js.run("quonWindowControl.close = function () {};");
    js.run("posted = []; quonWindowControl.close();");
    EXPECT_EQ(js.run("posted.length"), "1");
}

TEST(WebViewScripts, MessagesWithUnknownNamesOrBadShapeAreRefused) {
    RecordingWindow w;
    WindowControl c(w);
    // Names are matched exactly, so "Close" is refused as UnknownName.
    EXPECT_EQ(c.handleMessage(R"({"name":"Close","args":[]})"), DispatchCode::UnknownName);
    EXPECT_EQ(c.handleMessage(R"({"name":"startResize"})"), DispatchCode::Ok);  // no argument: nothing
    // A message without a name, text that is not JSON and a JSON array are all refused with
    // UnknownName.
    EXPECT_EQ(c.handleMessage(R"({"args":[8]})"), DispatchCode::UnknownName);
    EXPECT_EQ(c.handleMessage("not json"), DispatchCode::UnknownName);
    EXPECT_EQ(c.handleMessage(R"(["close"])"), DispatchCode::UnknownName);
    EXPECT_TRUE(w.calls.empty());
    // An args field that is an object rather than an array does not block the call, and close
    // takes no argument anyway.
    EXPECT_EQ(c.handleMessage(R"({"name":"close","args":{}})"), DispatchCode::Ok);
    EXPECT_EQ(w.calls, std::vector<std::string>{"close"});
    // Numbers of every size the JSON text can hold.
    const std::pair<const char*, std::vector<std::string>> sized[] = {
        {R"({"name":"startResize","args":[8.9]})", {"resize 8"}},
        {R"({"name":"startResize","args":[4294967304]})", {}},
        {R"({"name":"startResize","args":[-4294967288]})", {}},
        {R"({"name":"startResize","args":[18446744073709551615]})", {}},
        {R"({"name":"startResize","args":[1e400]})", {}},
        {R"({"name":"startResize","args":["  7"]})", {"resize 7"}},
    };
    // 4294967304 is 2^32 + 8 and -4294967288 is -2^32 + 8, so both would become 8 if cut to 32
    // bits, yet neither resizes. 18446744073709551615 is 2^64 - 1, and 1e400 lies beyond any
    // double.
    for (const auto& [message, effect] : sized) {
        RecordingWindow r;
        WindowControl k(r);
        // The effect is what counts here, whatever code the call gives.
        static_cast<void>(k.handleMessage(message));
        EXPECT_EQ(r.calls, effect) << message;
    }
}

TEST(WebViewScripts, F12IsStoppedAndOtherKeysPass) {
    SKIP_WITHOUT_SCRIPT_ENGINE();
    Js js;
    // A minimal document that only records listeners, so the script's keydown handler can be
    // called directly without a DOM.
    js.run("var listeners = []; var document = {addEventListener: function (type, fn) {"
           " listeners.push({type: type, fn: fn}); }};");
    js.run(WebView2Manager::kF12Script);
    // The script registers exactly one listener, for keydown.
    ASSERT_EQ(js.run("listeners.length + ' ' + listeners[0].type"), "1 keydown");
    // `press` builds an event whose preventDefault and stopPropagation set flags. It calls the
    // listener and returns "prevented stopped returnValue".
    const char* press =
        "(function (key) { var e = {key: key, prevented: false, stopped: false,"
        " preventDefault: function () { this.prevented = true; },"
        " stopPropagation: function () { this.stopped = true; }};"
        " var r = listeners[0].fn(e); return e.prevented + ' ' + e.stopped + ' ' + r; })";
    EXPECT_EQ(js.run(std::string(press) + "('F12')"), "true true false");
    // The key comparison is exact, so lower-case "f12" passes like any other key, and the handler
    // returns nothing for it.
    for (const char* key : {"a", "F11", "Enter", "f12"})
        EXPECT_EQ(js.run(std::string(press) + "('" + key + "')"), "false false undefined") << key;
}

TEST(WebViewScripts, EveryRequestCarriesCredentials) {
    SKIP_WITHOUT_SCRIPT_ENGINE();
    Js js;
    // The fake fetch and XMLHttpRequest are installed before the credentials script, so the script
    // wraps these and their arguments can be inspected.
    js.run("var fetched = [];"
           "window.fetch = function (url, options) { fetched.push([url, options]); return 'answer'; };"
           "window.XMLHttpRequest = class { open(method, url) { this.opened = method + ' ' + url; } };");
    js.run(WebView2Manager::kCredentialsScript);
    EXPECT_EQ(js.run("fetch('/a')"), "answer");
    // A call without options still reaches fetch with an options object carrying credentials
    // 'include'.
    EXPECT_EQ(js.run("fetched[0][0] + ' ' + fetched[0][1].credentials"), "/a include");
    js.run("fetch('/b', {method: 'POST', credentials: 'omit'})");
    // The caller's 'omit' is overridden, while other options such as method pass through
    // unchanged.
    EXPECT_EQ(js.run("fetched[1][1].method + ' ' + fetched[1][1].credentials"), "POST include");
    // open on the wrapped class also sets withCredentials to true.
    EXPECT_EQ(js.run("var x = new XMLHttpRequest(); x.open('GET', '/c'); x.opened + ' ' + x.withCredentials"),
              "GET /c true");
}

TEST(WebViewScripts, OsTypeReadsWindows) {
    SKIP_WITHOUT_SCRIPT_ENGINE();
    // The exact script text is pinned first, then its effect is checked in the engine.
    EXPECT_EQ(WebView2Manager::osTypeScript(), "window.OS_TYPE = 'windows';");
    Js js;
    js.run(WebView2Manager::osTypeScript());
    EXPECT_EQ(js.run("window.OS_TYPE"), "windows");
}

TEST(WebViewAddress, DashboardWithAndWithoutALink) {
    struct Case {
        int port;
        std::string link;
        std::string address;
    };
    const Case cases[] = {
        {8400, "", "https://localhost:8400/index.html#/dashboard"},
        {8401, "quon://x?info=abc", "https://localhost:8401/index.html#/dashboard?invitationUrl=quon://x?info=abc"},
        // As it stands on the command line: nothing escaped.
        {65535, "https://h/s?info=a b&c=#d", "https://localhost:65535/index.html#/dashboard?invitationUrl=https://h/s?info=a b&c=#d"},
    };
    // The link is appended after "?invitationUrl=" inside the fragment, exactly as given. An empty
    // link leaves the plain dashboard address.
    for (const auto& k : cases) EXPECT_EQ(WebView2Manager::dashboardAddress(k.port, k.link), k.address);
}

TEST(WebViewAddress, PortComesFromServicePort) {
    TempDir dir;
    ServerContext session;
    ClientLogger log(dir.path() / "logs", ClientLogger::kDefaultMaxBytes);
    // A fresh ServerContext reports port 8400 before any service.port file has been read.
    EXPECT_EQ(WebView2Manager::dashboardAddress(session.port(), ""), "https://localhost:8400/index.html#/dashboard");
    std::ofstream(dir.path() / "service.port") << "12345";
    // readServicePort stores the number from service.port in the session, so the address follows
    // it: 12345 here.
    readServicePort(dir.path(), session, log);
    EXPECT_EQ(WebView2Manager::dashboardAddress(session.port(), ""), "https://localhost:12345/index.html#/dashboard");
    EXPECT_EQ(WebView2Manager::dashboardAddress(session.port(), "L"),
              "https://localhost:12345/index.html#/dashboard?invitationUrl=L");
}

TEST(WebViewCookie, SessionCookieRecord) {
    // The loop covers both a real token and an empty one. Every field except value stays fixed.
    for (std::string token : {"0123456789abcdef0123456789abcdef", ""}) {
        WebView2Manager::Cookie c = WebView2Manager::sessionCookie(token);
        EXPECT_EQ(c.name, "QuonSessionID");
        EXPECT_EQ(c.value, token);  // an empty token gives an empty value
        EXPECT_EQ(c.domain, "localhost");
        EXPECT_EQ(c.path, "/");
        EXPECT_TRUE(c.secure);
        EXPECT_TRUE(c.httpOnly);
    }
}

TEST(WebViewFiles, TrustedCertificatesAndDataFolder) {
    TempDir dir;
    const fs::path main = dir.path() / "QuonService.crt", backup = dir.path() / "backup" / "QuonService.crt";
    // With neither file present, the list is empty.
    EXPECT_TRUE(WebView2Manager::trustedCertificateFiles(dir.path()).empty());
    fs::create_directories(dir.path() / "backup");
    std::ofstream(backup) << "b";
    // The backup file alone is listed. Once the main file exists, it comes first.
    EXPECT_EQ(WebView2Manager::trustedCertificateFiles(dir.path()), std::vector<fs::path>{backup});
    std::ofstream(main) << "m";
    EXPECT_EQ(WebView2Manager::trustedCertificateFiles(dir.path()), (std::vector<fs::path>{main, backup}));

    // XDG_DATA_HOME is saved and restored afterwards, or unset again if it was unset, so later
    // tests see the environment as before.
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    // The folder is VeskVPN_UserData directly under XDG_DATA_HOME.
    EXPECT_EQ(WebView2Manager::userDataFolder(), dir.path() / "data" / "VeskVPN_UserData");
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

TEST(WebViewProcessFailed, KindsPostTheirMessages) {
    struct Host : WebViewHost {
        std::vector<int> posted;
        void postMessage(int m) override { posted.push_back(m); }
    };
    using F = WebView2Manager::ProcessFailure;
    // Browser process exit posts a recreate, render process exit posts a reload, and any other
    // kind posts nothing.
    const std::pair<F, std::vector<int>> cases[] = {
        {F::BrowserProcessExited, {WM_WEBVIEW_RECREATE}},
        {F::RenderProcessExited, {WM_WEBVIEW_RELOAD}},
        {F::Other, {}},
    };
    for (const auto& [kind, want] : cases) {
        Host h;
        WebView2Manager::onProcessFailed(h, kind);
        EXPECT_EQ(h.posted, want) << static_cast<int>(kind);
    }
    // The message numbers are pinned so that a host matching on them sees the same values.
    EXPECT_EQ(WM_WEBVIEW_RELOAD, 1026);
    EXPECT_EQ(WM_WEBVIEW_RECREATE, 1027);
}
