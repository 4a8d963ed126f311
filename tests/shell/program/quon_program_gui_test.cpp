// The built Quon under a private X server at 144 dpi and a private session bus
// with the tray and notification mocks, copied beside the real service: the
// window's size and place, the dashboard through the service's gate, the tray
// item, and a second start that makes the first show the invitation.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "shell/program/QuonChild.h"
#include "test_support/DbusSession.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"
#include "test_support/Xvfb.h"

// Xlib's two calls, without its macros (None, Status, ...), which clash with GoogleTest's names.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace {

namespace fs = std::filesystem;

// The helper's standard output, or nullopt when it failed.
std::optional<std::string> output(const std::vector<std::string>& argv, const fs::path& file) {
    std::vector<std::string> full = {"timeout", "-s", "KILL", "20"};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = Xvfb::spawn(full, nullptr, file.string());
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return readWholeFile(file);
}

int field(const std::string& text, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(name + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
}

struct EndByPid {
    pid_t pid;
    int signal;
    ~EndByPid() {
        if (pid <= 0) return;
        kill(pid, signal);
        waitExit(pid);
    }
};

// A dashboard that shows, by its colour, whether its API request passed the
// gate (blue) and whether the address carries the invitation of a second start (orange).
constexpr const char* kDashboard = R"(<!DOCTYPE html><html><head><title>dashboard</title>
<script>
function paint() {
  var invited = location.hash.indexOf('invitationUrl=abc&t=') >= 0;
  document.body.style.background = invited ? '#f80' : (window.api === 404 ? '#36c' : '#c33');
  document.title = 'dashboard ' + window.api + ' ' + location.hash;
}
window.addEventListener('hashchange', paint);
window.addEventListener('DOMContentLoaded', function () {
  paint();
  fetch('/api/v1/vpn/no-such-route').then(function (r) { window.api = r.status; paint(); },
                                         function () { window.api = 'failed'; paint(); });
});
</script></head><body style="margin:0"><h1>Quon dashboard</h1></body></html>)";

TEST(QuonProgramGui, WindowDashboardTrayAndSecondStart) {
    if (auto why = Xvfb::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (Xvfb::findProgram("xrdb").empty() || Xvfb::findProgram("xwininfo").empty())
        GTEST_SKIP() << "xrdb and xwininfo are needed (x11-xserver-utils, x11-utils)";
    Xvfb x;
    ASSERT_TRUE(x.start(2560, 1600)) << x.error();
    // The server forgets its resources when its last client leaves: one stays connected.
    std::unique_ptr<_XDisplay, int (*)(_XDisplay*)> keeper(XOpenDisplay(x.display().c_str()), XCloseDisplay);
    ASSERT_TRUE(keeper);
    TempDir scratch;
    std::ofstream(scratch.path() / "dpi.ad") << "Xft.dpi:\t144\n";
    ASSERT_EQ(Xvfb::run({"xrdb", "-display", x.display(), "-nocpp", "-merge", (scratch.path() / "dpi.ad").string()}), 0);
    DbusSession bus;
    ASSERT_TRUE(bus.ready()) << bus.error();
    bus.useInThisProcess();

    ServiceProgram f;
    std::ofstream(f.dir.path() / "static" / "index.html") << kDashboard;
    ConsoleStart started = startOnFreePorts(f);
    ASSERT_GT(started.pid, 0) << f.log();
    EndByPid service{started.pid, SIGINT};
    std::ofstream(f.dir.path() / "service.port") << started.port;
    fs::copy_file(fs::path(QUON_RUN_DIR) / "Quon", f.dir.path() / "Quon");
    ASSERT_TRUE(eventually([&] { return fs::exists(f.dir.path() / "QuonService.crt"); }));

    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", scratch.path().string()},
        {"XDG_DATA_HOME", (scratch.path() / "data").string()},
        {"XDG_CONFIG_HOME", (scratch.path() / "config").string()},
        {"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
    };
    const fs::path firstErr = scratch.path() / "first.err";
    const pid_t first = startQuon(f.dir.path() / "Quon", {}, env, firstErr);
    ASSERT_GT(first, 0);
    EndByPid quon{first, SIGTERM};

    // The window: "Quon", 1480 × 940 at 144 dpi, centred on the 2560 × 1600 screen.
    const fs::path out = scratch.path() / "out.txt";
    std::string id;
    ASSERT_TRUE(eventually([&] {
        auto found = output({"xdotool", "search", "--onlyvisible", "--name", "^Quon$"}, out);
        if (!found || found->empty()) return false;
        id = found->substr(0, found->find('\n'));
        return true;
    })) << readWholeFile(firstErr) << output({"xwininfo", "-display", x.display(), "-root", "-tree"}, out).value_or("");
    const std::string info = output({"xwininfo", "-display", x.display(), "-id", id}, out).value_or("");
    EXPECT_EQ(field(info, "Width"), 2220) << info;
    EXPECT_EQ(field(info, "Height"), 1410) << info;
    EXPECT_EQ(field(info, "Absolute upper-left X"), 170) << info;
    EXPECT_EQ(field(info, "Absolute upper-left Y"), 95) << info;

    // No smaller than 616 × 499, and undecorated (the page draws its own title bar).
    const std::string hints = output({"xprop", "-display", x.display(), "-id", id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"}, out).value_or("");
    EXPECT_NE(hints.find("minimum size: 616 by 499"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << hints;

    // The tray item registered with the watcher.
    EXPECT_TRUE(bus.waitForWatcher("RegisterStatusNotifierItem", std::chrono::seconds(20))) << bus.watcherLog();
    // Its menu, as a tray host reads it: the three entries, in English.
    std::string layout;
    auto menuIsEnglish = [&] {
        auto names = output({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"}, out);
        if (!names) return false;
        const std::regex unique(":1\\.[0-9]+");
        for (std::sregex_iterator it(names->begin(), names->end(), unique), end; it != end; ++it) {
            auto menu = output({"gdbus", "call", "--session", "--dest", it->str(), "--object-path",
                                "/org/ayatana/NotificationItem/Quon/Menu", "--method",
                                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"}, out);
            if (!menu) continue;
            layout = *menu;
            const auto open = layout.find("'Trevad Corvalin VPN'");
            const auto settings = layout.find("'Settings'");
            const auto exit = layout.find("'Exit'");
            return open != std::string::npos && settings != std::string::npos && exit != std::string::npos &&
                   open < settings && settings < exit;
        }
        return false;
    };
    EXPECT_TRUE(eventually(menuIsEnglish, std::chrono::seconds(15))) << layout;

    // The dashboard, its API request past the gate (404, not 401): blue.
    auto showing = [&](const std::string& name, const std::string& colour) {
        std::string seen;
        bool ok = eventually([&] {
            std::string shot = x.screenshot(name);
            if (shot.empty()) return false;
            seen = output({"convert", shot, "-format", "%[pixel:p{1280,800}]", "info:"}, out).value_or("");
            return seen == colour;
        }, std::chrono::seconds(30));
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "screen shows " << seen;
    };
    EXPECT_TRUE(showing("quon_program_dashboard", "srgb(51,102,204)")) << readWholeFile(firstErr);

    // A second start with an invitation: it ends with 0, the first shows the invitation.
    const fs::path secondErr = scratch.path() / "second.err";
    const pid_t second = startQuon(f.dir.path() / "Quon", {"quon://x?info=abc"}, env, secondErr);
    EXPECT_EQ(waitExit(second), 0) << readWholeFile(secondErr);
    EXPECT_TRUE(showing("quon_program_invitation", "srgb(255,136,0)"));

    // Ended by pid: the window closes through the close handshake, which the service answers.
    kill(first, SIGTERM);
    EXPECT_EQ(waitExit(first, std::chrono::seconds(20)), 0) << readWholeFile(firstErr);
    quon.pid = -1;
    std::string log;
    for (const auto& e : fs::directory_iterator(f.dir.path() / "logs"))
        if (e.path().filename().string().rfind("client_", 0) == 0) log += readWholeFile(e.path());
    EXPECT_NE(log.find("[Main] Quon Client Initialize success"), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] Received ShareLink: "), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] WebSocket closed gracefully with errcode=0."), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] Quon Client stop"), std::string::npos) << log;
}

}  // namespace
