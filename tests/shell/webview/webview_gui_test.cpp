// The desktop web view on WebKitGTK under a private X server: against a
// loopback HTTPS stub (cookie on the first request, the page scripts, window
// controls, basic authentication, a foreign certificate, an ended web process)
// and against the real service behind its session-cookie gate.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include "common/ClientLogger.h"
#include "common/Properties.h"
#include "shell/ClientDatabase.h"
#include "shell/ServerContext.h"
#include "shell/gtk/GtkWebView.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"
#include "test_support/TestCert.h"
#include "test_support/GuiFixture.h"
#include "test_support/Xvfb.h"

namespace fs = std::filesystem;
using namespace desktop;
namespace wv = desktop::WebView2Manager;

namespace {

const std::string kToken = "0123456789abcdefABCDEF0123456789";

// Runs the GTK loop until `pred` holds or the limit passes. The limits are
// generous: a web process starts slowly on a loaded machine.
template <typename P>
bool pumpUntil(P pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The value of a script in the page, as text; nullopt when it threw or timed out.
std::optional<std::string> evalJs(WebKitWebView* view, const std::string& code) {
    struct Out {
        bool done = false;
        std::optional<std::string> value;
    } out;
    webkit_web_view_evaluate_javascript(
        view, code.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* r, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, &error);
            if (value) {
                char* s = jsc_value_to_string(value);
                o->value = s ? s : "";
                g_free(s);
                g_object_unref(value);
            }
            g_clear_error(&error);
            o->done = true;
        },
        &out);
    if (!pumpUntil([&] { return out.done; }, std::chrono::seconds(30))) return std::nullopt;
    return out.value;
}

struct RecordingWindow : WindowActions {
    std::vector<std::string> calls;
    void minimize() override { calls.push_back("minimize"); }
    std::optional<bool> isMaximized() override { return false; }
    void maximize() override { calls.push_back("maximize"); }
    void restore() override { calls.push_back("restore"); }
    void close() override { calls.push_back("close"); }
    void startMove() override { calls.push_back("move"); }
    void startResize(int edge) override { calls.push_back("resize " + std::to_string(edge)); }
};

// The main window's side: a posted reload is done on the loop, as the window would.
struct TestHost : WebViewHost {
    explicit TestHost(wv::GtkWebView& view) : view(view) {}
    wv::GtkWebView& view;
    std::vector<int> posted;
    void postMessage(int message) override {
        posted.push_back(message);
        if (message == WM_WEBVIEW_RELOAD)
            g_idle_add(
                [](gpointer view) -> gboolean {
                    static_cast<wv::GtkWebView*>(view)->reload();
                    return G_SOURCE_REMOVE;
                },
                &view);
    }
};

// A loopback HTTPS server with a certificate of its own: the page at
// /index.html, a basic-authentication challenge at /auth; every request kept.
class StubServer {
public:
    struct Request {
        std::string path;
        std::string cookie;
        std::string authorization;
    };

    explicit StubServer(const TestCert& cert) {
        std::ofstream(dir_.path() / "cert.pem") << cert.certPem;
        std::ofstream(dir_.path() / "key.pem") << cert.keyPem;
        server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "cert.pem").c_str(),
                                                       (dir_.path() / "key.pem").c_str());
        server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({req.path, req.get_header_value("Cookie"), req.get_header_value("Authorization")});
        });
        server_->Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");  // each load is a request
            res.set_content(R"(<!DOCTYPE html><html><head><title>stub page</title><script>
window.keysSeen = [];
window.addEventListener('keydown', function (e) { window.keysSeen.push(e.key); });
window.addEventListener('contextmenu', function () { window.keysSeen.push('menu'); });
</script></head><body style="background:#2a6">
<h1>Quon stub dashboard</h1><input id="field" autofocus></body></html>)",
                            "text/html");
        });
        server_->Get("/auth", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"stub\"");
            res.set_content("<html><head><title>refused</title></head><body>401</body></html>", "text/html");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~StubServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Request> requestsFor(const std::string& path) {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

private:
    TempDir dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
    int port_ = 0;
};

class WebViewGui : public GuiFixture<> {
protected:
    // xdotool acts as the user; ImageMagick reads the screenshots.
    std::vector<std::string> RequiredTools() const override { return {"xdotool", "convert"}; }

    void SetUp() override {
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_decorated(window_, FALSE);
        gtk_window_set_default_size(window_, 900, 600);
        gtk_widget_show_all(GTK_WIDGET(window_));
        session_.setToken(kToken);
        setup_.dataFolder = data_.path() / "VeskVPN_UserData";
        setup_.programFolder = program_.path();
        setup_.windowActions = &actions_;
    }
    void TearDown() override {
        view_.teardownWebView();
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
        pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    }

    // The program folder as the service leaves it: service.port and its certificate.
    void serviceFolder(int port, const std::string& certPem) {
        std::ofstream(program_.path() / "service.port") << port;
        std::ofstream(program_.path() / "QuonService.crt") << certPem;
    }
    // Starts the web view and waits until the page's title is `title`.
    ::testing::AssertionResult loadUntilTitle(const std::string& title) {
        if (view_.Initialize(window_, host_, "", setup_) != 0) return ::testing::AssertionFailure() << "Initialize failed";
        return waitTitle(title);
    }
    ::testing::AssertionResult waitTitle(const std::string& title) {
        bool ok = pumpUntil([&] {
            WebKitWebView* v = view_.webView();
            const char* t = v ? webkit_web_view_get_title(v) : nullptr;
            return t && title == t && !webkit_web_view_is_loading(v);
        });
        if (ok) return ::testing::AssertionSuccess();
        WebKitWebView* v = view_.webView();
        const char* t = v ? webkit_web_view_get_title(v) : nullptr;
        const char* u = v ? webkit_web_view_get_uri(v) : nullptr;
        return ::testing::AssertionFailure() << "title '" << (t ? t : "") << "' at " << (u ? u : "(none)");
    }

    // Takes screenshots into build/test-artefacts/<name>.png until the page's
    // background colour shows inside the window (the web view paints a moment
    // after the load has finished).
    ::testing::AssertionResult screenshotShowing(const std::string& name, const std::string& colour) {
        std::string seen;
        bool ok = pumpUntil([&] {
            std::string shot = x->screenshot(name);
            if (shot.empty()) return false;
            const fs::path out = data_.path() / "pixel.txt";
            pid_t pid = Xvfb::spawn({"convert", shot, "-format", "%[pixel:p{400,400}]", "info:"}, nullptr, out.string());
            int status = 0;
            if (pid <= 0 || waitpid(pid, &status, 0) != pid) return false;
            seen = readWholeFile(out);
            return seen == colour;
        }, std::chrono::seconds(90));
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "screen shows " << seen << ", not " << colour;
    }

    GtkWindow* window_ = nullptr;
    TempDir data_, program_;
    ServerContext session_;
    ClientLogger log_{data_.path() / "logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Debug};
    wv::GtkWebView view_{session_, log_};
    wv::Setup setup_;
    RecordingWindow actions_;
    TestHost host_{view_};
};

TEST_F(WebViewGui, StubPageGetsTheCookieTheScriptsAndTheWindowControls) {
    TestCert cert = makeTestCert();
    StubServer stub(cert);
    serviceFolder(stub.port(), cert.certPem);
    ASSERT_TRUE(loadUntilTitle("stub page"));
    WebKitWebView* view = view_.webView();
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)),
              "https://localhost:" + std::to_string(stub.port()) + "/index.html#/dashboard");

    auto first = stub.requests();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().path, "/index.html");
    EXPECT_EQ(first.front().cookie, "QuonSessionID=" + kToken);

    EXPECT_EQ(evalJs(view, "window.OS_TYPE"), "windows");
    EXPECT_EQ(evalJs(view, "typeof window.quonWindowControl.startResize"), "function");

    // Real key presses: F12 never reaches the page, the keys around it do.
    // No window manager here: the X focus is given to the window directly.
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window_))));
    ASSERT_EQ(Xvfb::run({"xdotool", "windowfocus", "--sync", xid}), 0);
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_has_toplevel_focus(window_); }, std::chrono::seconds(30)));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    evalJs(view, "document.getElementById('field').focus(); 0");
    ASSERT_EQ(Xvfb::run({"xdotool", "key", "a", "F12", "b"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return evalJs(view, "window.keysSeen.join(',')").value_or("").find('b') !=
                                       std::string::npos; },
                          std::chrono::seconds(30)))
        << "keys never arrived: " << evalJs(view, "window.keysSeen.join(',')").value_or("?");
    EXPECT_EQ(evalJs(view, "window.keysSeen.join(',')"), "a,b");
    evalJs(view, "window.keysSeen = []; 0");
    // Zoom keys leave the page's scale alone.
    ASSERT_EQ(Xvfb::run({"xdotool", "key", "ctrl+plus", "ctrl+equal", "ctrl+minus", "c"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return evalJs(view, "window.keysSeen.join(',')").value_or("").ends_with(",c"); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    // A right click reaches the page, but no menu opens: a handler behind the
    // web view's own is never asked for one.
    bool menuAsked = false;
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer d) -> gboolean {
                         *static_cast<bool*>(d) = true;
                         return TRUE;
                     }),
                     &menuAsked);
    ASSERT_EQ(Xvfb::run({"xdotool", "mousemove", "--window", xid, "400", "300", "click", "3"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return evalJs(view, "window.keysSeen.join(',')").value_or("").ends_with(",menu"); },
                          std::chrono::seconds(30)));
    // The menu request follows the page's event from the web process: a moment for it.
    auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    pumpUntil([&] { return std::chrono::steady_clock::now() > quiet; });
    EXPECT_FALSE(menuAsked);
    GList* tops = gtk_window_list_toplevels();
    int shown = 0;
    for (GList* l = tops; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++shown;
    g_list_free(tops);
    EXPECT_EQ(shown, 1) << "a menu window opened";
    // A page's own F12 event is stopped the same way; another key passes.
    EXPECT_EQ(evalJs(view, "var e = new KeyboardEvent('keydown', {key: 'F12', bubbles: true, cancelable: true});"
                           "document.body.dispatchEvent(e); e.defaultPrevented"),
              "true");
    EXPECT_EQ(evalJs(view, "var e = new KeyboardEvent('keydown', {key: 'F5', bubbles: true, cancelable: true});"
                           "document.body.dispatchEvent(e); e.defaultPrevented"),
              "false");

    // The page's title bar closes and resizes the window.
    EXPECT_EQ(evalJs(view, "quonWindowControl.close(); quonWindowControl.startResize(8);"
                           "quonWindowControl.startResize(0); 'sent'"),
              "sent");
    EXPECT_TRUE(pumpUntil([&] { return actions_.calls.size() >= 2; }, std::chrono::seconds(30)));
    pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    EXPECT_EQ(actions_.calls, (std::vector<std::string>{"close", "resize 8"}));

    EXPECT_TRUE(screenshotShowing("webview_stub_page", "srgb(34,170,102)"));
}

TEST_F(WebViewGui, BasicChallengeIsCancelledWithoutAPrompt) {
    TestCert cert = makeTestCert();
    StubServer stub(cert);
    serviceFolder(stub.port(), cert.certPem);
    ASSERT_TRUE(loadUntilTitle("stub page"));
    // A handler behind the web view's own: reached only if the challenge was left open.
    bool leftOpen = false;
    g_signal_connect(view_.webView(), "authenticate", G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest*, gpointer d) -> gboolean {
                         *static_cast<bool*>(d) = true;
                         return FALSE;
                     }),
                     &leftOpen);
    view_.navigate("https://localhost:" + std::to_string(stub.port()) + "/auth");
    ASSERT_TRUE(pumpUntil([&] { return !stub.requestsFor("/auth").empty(); }));
    ASSERT_TRUE(pumpUntil([&] { return !webkit_web_view_is_loading(view_.webView()); }));
    // A while for a retry with credentials or a prompt, which must not come.
    auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    pumpUntil([&] { return std::chrono::steady_clock::now() > quiet; });
    EXPECT_FALSE(leftOpen);
    auto asked = stub.requestsFor("/auth");
    ASSERT_EQ(asked.size(), 1u);  // not asked again with credentials
    EXPECT_TRUE(asked[0].authorization.empty());
    GList* tops = gtk_window_list_toplevels();
    int shown = 0;
    for (GList* l = tops; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++shown;
    g_list_free(tops);
    EXPECT_EQ(shown, 1) << "a prompt window appeared";
}

TEST_F(WebViewGui, AnotherCertificateFailsTheLoad) {
    TestCert trusted = makeTestCert(), other = makeTestCert();
    StubServer stub(other);
    serviceFolder(stub.port(), trusted.certPem);
    ASSERT_EQ(view_.Initialize(window_, host_, "", setup_), 0);
    struct Seen {
        bool tlsFailed = false;
        GTlsCertificateFlags flags{};
    } seen;
    g_signal_connect(view_.webView(), "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags f, gpointer d) -> gboolean {
                         auto* s = static_cast<Seen*>(d);
                         s->tlsFailed = true;
                         s->flags = f;
                         return FALSE;
                     }),
                     &seen);
    ASSERT_TRUE(pumpUntil([&] { return seen.tlsFailed; })) << "the load did not fail";
    EXPECT_TRUE(seen.flags & G_TLS_CERTIFICATE_UNKNOWN_CA) << seen.flags;
    EXPECT_TRUE(stub.requests().empty()) << "a request went to the untrusted server";
}

TEST_F(WebViewGui, BackupCertificateOfTheServiceIsTrustedToo) {
    TestCert served = makeTestCert(), other = makeTestCert();
    StubServer stub(served);
    serviceFolder(stub.port(), other.certPem);
    fs::create_directories(program_.path() / "backup");
    std::ofstream(program_.path() / "backup" / "QuonService.crt") << served.certPem;
    EXPECT_TRUE(loadUntilTitle("stub page"));
}

// Without a stand-in, quonWindowControl acts on the GTK window itself: close
// goes through delete-event, where the main window's close handshake sits.
TEST_F(WebViewGui, PageCloseReachesTheGtkWindow) {
    TestCert cert = makeTestCert();
    StubServer stub(cert);
    serviceFolder(stub.port(), cert.certPem);
    setup_.windowActions = nullptr;
    int deleteEvents = 0;
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         ++*static_cast<int*>(d);
                         return TRUE;  // kept open, as a handshake in progress would
                     }),
                     &deleteEvents);
    ASSERT_TRUE(loadUntilTitle("stub page"));
    EXPECT_EQ(evalJs(view_.webView(), "quonWindowControl.close(); 'sent'"), "sent");
    EXPECT_TRUE(pumpUntil([&] { return deleteEvents == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

// An invitation link on the first start; after a teardown (the re-create path
// of the main window) the new web view loads the plain dashboard.
TEST_F(WebViewGui, ShareLinkThenTeardownAndANewWebView) {
    TestCert cert = makeTestCert();
    StubServer stub(cert);
    serviceFolder(stub.port(), cert.certPem);
    const std::string base = "https://localhost:" + std::to_string(stub.port()) + "/index.html#/dashboard";
    ASSERT_EQ(view_.Initialize(window_, host_, "quon://x?info=abc", setup_), 0);
    ASSERT_TRUE(waitTitle("stub page"));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view_.webView())), base + "?invitationUrl=quon://x?info=abc");
    EXPECT_EQ(evalJs(view_.webView(), "location.hash"), "#/dashboard?invitationUrl=quon://x?info=abc");

    view_.teardownWebView();
    EXPECT_EQ(view_.webView(), nullptr);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window_)), nullptr);
    view_.reload();  // nothing to reload: no effect
    ASSERT_EQ(view_.Initialize(window_, host_, "", setup_), 0);
    ASSERT_TRUE(waitTitle("stub page"));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view_.webView())), base);
    auto loads = stub.requestsFor("/index.html");
    ASSERT_EQ(loads.size(), 2u);
    for (const auto& r : loads) EXPECT_EQ(r.cookie, "QuonSessionID=" + kToken);
}

// Two main windows in one process, each with a session of its own: each
// page's first request carries its own token. A web view torn down before its
// cookie is set never loads.
TEST_F(WebViewGui, EachWebViewCarriesItsOwnSessionAndOneTornDownAtOnceLoadsNothing) {
    TestCert cert = makeTestCert();
    StubServer stub(cert);
    serviceFolder(stub.port(), cert.certPem);
    const std::string otherToken = "fedcba9876543210FEDCBA9876543210";
    ServerContext otherSession;
    otherSession.setToken(otherToken);
    wv::GtkWebView other(otherSession, log_);
    TestHost otherHost(other);
    GtkWindow* otherWindow = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(otherWindow, 600, 400);
    gtk_widget_show_all(GTK_WIDGET(otherWindow));
    wv::Setup otherSetup = setup_;
    otherSetup.dataFolder = data_.path() / "other";

    // No loop turn between the two calls: the cookie's completion comes later.
    ASSERT_EQ(other.Initialize(otherWindow, otherHost, "", otherSetup), 0);
    other.teardownWebView();
    ASSERT_TRUE(loadUntilTitle("stub page"));
    ASSERT_EQ(other.Initialize(otherWindow, otherHost, "", otherSetup), 0);
    EXPECT_TRUE(pumpUntil([&] {
        const char* t = other.webView() ? webkit_web_view_get_title(other.webView()) : nullptr;
        return t && std::string(t) == "stub page" && !webkit_web_view_is_loading(other.webView());
    }));
    std::vector<std::string> cookies;
    for (const auto& r : stub.requestsFor("/index.html")) cookies.push_back(r.cookie);
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, (std::vector<std::string>{"QuonSessionID=" + kToken, "QuonSessionID=" + otherToken}));

    other.teardownWebView();
    gtk_widget_destroy(GTK_WIDGET(otherWindow));
}

TEST_F(WebViewGui, EndedWebProcessReloadsThePage) {
    TestCert cert = makeTestCert();
    StubServer stub(cert);
    serviceFolder(stub.port(), cert.certPem);
    ASSERT_TRUE(loadUntilTitle("stub page"));
    ASSERT_EQ(stub.requestsFor("/index.html").size(), 1u);
    WebKitWebView* view = view_.webView();
    ASSERT_EQ(evalJs(view, "window.marker = 'old page'; window.marker"), "old page");
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(pumpUntil([&] { return stub.requestsFor("/index.html").size() >= 2; }))
        << "no reload; posted " << host_.posted.size();
    EXPECT_EQ(host_.posted, std::vector<int>{WM_WEBVIEW_RELOAD});
    ASSERT_TRUE(waitTitle("stub page"));
    EXPECT_EQ(view_.webView(), view);  // the same web view
    EXPECT_EQ(evalJs(view, "typeof window.marker"), "undefined");
    EXPECT_EQ(evalJs(view, "window.OS_TYPE"), "windows");
    EXPECT_EQ(stub.requestsFor("/index.html").back().cookie, "QuonSessionID=" + kToken);
}

// Ends the service when a check stops the test early.
struct StopService {
    pid_t pid;
    ~StopService() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        waitExit(pid);
    }
};

TEST_F(WebViewGui, DashboardOfTheRealServiceLoadsThroughTheGate) {
    ServiceProgram f;
    // A stand-in dashboard that asks the API and opens the push socket.
    std::ofstream(f.dir.path() / "static" / "index.html") << R"(<!DOCTYPE html><html><head><title>dashboard</title>
<script>
window.results = {};
fetch('/api/v1/vpn/no-such-route').then(function (r) { window.results.api = r.status; },
                                         function (e) { window.results.api = 'failed ' + e; });
var ws = new WebSocket('wss://' + location.host + '/websocket');
ws.onopen = function () { window.results.ws = 'open'; };
ws.onerror = function () { window.results.ws = 'error'; };
</script></head><body style="background:#36c"><h1>Quon dashboard</h1></body></html>)";
    ConsoleStart started = startOnFreePorts(f);
    ASSERT_GT(started.pid, 0) << f.log();
    StopService stop{started.pid};
    const int port = started.port;
    std::ofstream(f.dir.path() / "service.port") << port;

    // The token as the desktop program reads it from the service's database.
    ClientDatabase db(f.database(), StorageProtection::inFolder(f.dir.path()), log_);
    std::string token;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : db.queryClientCache({"frontend_context"})) token = e.value;
        return token.size() == 32;
    })) << "no session token in the database";
    session_.setToken(token);

    setup_.programFolder = f.dir.path();
    ASSERT_TRUE(loadUntilTitle("dashboard"));
    WebKitWebView* view = view_.webView();
    ASSERT_TRUE(pumpUntil([&] {
        return evalJs(view, "window.results.api !== undefined && window.results.ws !== undefined") == "true";
    })) << evalJs(view, "JSON.stringify(window.results)").value_or("?");
    // No such route, but past the gate: 404, not 401.
    EXPECT_EQ(evalJs(view, "String(window.results.api)"), "404");
    EXPECT_EQ(evalJs(view, "window.results.ws"), "open");
    EXPECT_TRUE(screenshotShowing("webview_dashboard", "srgb(51,102,204)"));

    // The gate refuses what lacks the cookie or names another host or origin.
    const std::string cookie = "QuonSessionID=" + token;
    const std::string path = "/api/v1/vpn/no-such-route";
    const std::string self = "localhost:" + std::to_string(port);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"cookie", {{"Cookie", cookie}, {"Host", self}}, 404},
        {"no cookie", {{"Host", self}}, 401},
        {"foreign host", {{"Cookie", cookie}, {"Host", "quon.example:" + std::to_string(port)}}, 403},
        {"foreign origin", {{"Cookie", cookie}, {"Host", self}, {"Origin", "https://quon.example"}}, 403},
        {"own origin", {{"Cookie", cookie}, {"Host", self}, {"Origin", "https://" + self}}, 404},
    };
    for (const auto& k : cases) {
        HttpsTestClient c(static_cast<uint16_t>(port));
        auto r = c.request("GET", path, "", k.headers);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->status, k.status) << k.what;
    }
}

}  // namespace
