// The built Quon under a private X server and a private session bus with the
// tray and notification mocks, copied beside the real service: on a large
// screen at 144 dpi the window's full size and place, the dashboard through
// the service's gate, the tray item, and a second start that makes the first
// show the invitation; on a 1280 × 800 screen the whole window on the screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include "shell/program/QuonChild.h"
#include "test_support/DbusSession.h"
#include "test_support/GuiFixture.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"
#include "test_support/Xvfb.h"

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

// The program on a private X server of the given size (and dpi through the
// X resources), a private session bus, beside the real service whose page
// shows the dashboard colours above.
class QuonProgramGui : public GuiFixture<> {
protected:
    std::vector<std::string> RequiredTools() const override { return {"xdotool", "xwininfo", "xprop", "convert"}; }
    // Each case has a screen of its own size; nothing draws in this process.
    bool UsesProcessScreen() const override { return false; }

    void launch(int width, int height, int dpi) {
        ASSERT_TRUE(OwnScreen(width, height, dpi));
        bus = std::make_unique<DbusSession>();
        ASSERT_TRUE(bus->ready()) << bus->error();
        bus->useInThisProcess();

        std::ofstream(f.dir.path() / "static" / "index.html") << kDashboard;
        ConsoleStart started = startOnFreePorts(f);
        ASSERT_GT(started.pid, 0) << f.log();
        service.pid = started.pid;
        std::ofstream(f.dir.path() / "service.port") << started.port;
        fs::copy_file(fs::path(QUON_RUN_DIR) / "Quon", f.dir.path() / "Quon");
        ASSERT_TRUE(eventually([&] { return fs::exists(f.dir.path() / "QuonService.crt"); }));

        env = {
            {"XDG_RUNTIME_DIR", scratch.path().string()},
            {"XDG_DATA_HOME", (scratch.path() / "data").string()},
            {"XDG_CONFIG_HOME", (scratch.path() / "config").string()},
            {"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
        };
        first = startQuon(f.dir.path() / "Quon", {}, env, firstErr());
        ASSERT_GT(first, 0);
        quon.pid = first;

        // The window "Quon", once it is mapped.
        ASSERT_TRUE(eventually([&] {
            auto found = output({"xdotool", "search", "--onlyvisible", "--name", "^Quon$"}, out());
            if (!found || found->empty()) return false;
            id = found->substr(0, found->find('\n'));
            return true;
        }, std::chrono::seconds(60))) << readWholeFile(firstErr())
                                      << output({"xwininfo", "-display", x->display(), "-root", "-tree"}, out()).value_or("");
        info = output({"xwininfo", "-display", x->display(), "-id", id}, out()).value_or("");
    }

    fs::path out() const { return scratch.path() / "out.txt"; }
    fs::path firstErr() const { return scratch.path() / "first.err"; }

    // The screen's colour at (x, y), as ImageMagick names it.
    std::string colourAt(const std::string& shot, int px, int py) {
        return output({"convert", shot, "-format", "%[pixel:p{" + std::to_string(px) + "," + std::to_string(py) + "}]",
                       "info:"}, out()).value_or("");
    }
    // Until every point shows `colour` (the page paints a moment after its load).
    ::testing::AssertionResult showing(const std::string& name, const std::string& colour,
                                       const std::vector<std::pair<int, int>>& points) {
        std::string seen;
        bool ok = eventually([&] {
            std::string shot = x->screenshot(name);
            if (shot.empty()) return false;
            seen.clear();
            for (const auto& [px, py] : points) {
                const std::string c = colourAt(shot, px, py);
                if (c != colour) {
                    seen = c + " at " + std::to_string(px) + "," + std::to_string(py);
                    return false;
                }
            }
            return true;
        }, std::chrono::seconds(90));
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "screen shows " << seen;
    }

    // Ends the program by pid: the window closes through the close handshake,
    // which the service answers.
    void endFirst() {
        kill(first, SIGTERM);
        EXPECT_EQ(waitExit(first, std::chrono::seconds(30)), 0) << readWholeFile(firstErr());
        quon.pid = -1;
    }
    std::string clientLog() {
        std::string log;
        for (const auto& e : fs::directory_iterator(f.dir.path() / "logs"))
            if (e.path().filename().string().rfind("client_", 0) == 0) log += readWholeFile(e.path());
        return log;
    }

    // Destroyed in reverse: the program, the service, the bus, then (the
    // fixture's) X server.
    TempDir scratch;
    std::unique_ptr<DbusSession> bus;
    ServiceProgram f;
    EndByPid service{-1, SIGINT};
    std::vector<std::pair<std::string, std::string>> env;
    pid_t first = -1;
    EndByPid quon{-1, SIGTERM};
    std::string id, info;
};

TEST_F(QuonProgramGui, WindowDashboardTrayAndSecondStart) {
    ASSERT_NO_FATAL_FAILURE(launch(2560, 1600, 144));
    if (IsSkipped()) return;
    // The full size, 1480 × 940 at 144 dpi, centred on the 2560 × 1600 screen.
    EXPECT_EQ(field(info, "Width"), 2220) << info;
    EXPECT_EQ(field(info, "Height"), 1410) << info;
    EXPECT_EQ(field(info, "Absolute upper-left X"), 170) << info;
    EXPECT_EQ(field(info, "Absolute upper-left Y"), 95) << info;
    const fs::path out = this->out();
    const fs::path firstErr = this->firstErr();

    // No smaller than 616 × 499, and undecorated (the page draws its own title bar).
    const std::string hints = output({"xprop", "-display", x->display(), "-id", id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"}, out).value_or("");
    EXPECT_NE(hints.find("minimum size: 616 by 499"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << hints;

    // The tray item registered with the watcher.
    EXPECT_TRUE(bus->waitForWatcher("RegisterStatusNotifierItem", std::chrono::seconds(60))) << bus->watcherLog();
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
    EXPECT_TRUE(eventually(menuIsEnglish, std::chrono::seconds(60))) << layout;

    // The dashboard, its API request past the gate (404, not 401): blue.
    EXPECT_TRUE(showing("quon_program_dashboard", "srgb(51,102,204)", {{1280, 800}})) << readWholeFile(firstErr);

    // A second start with an invitation: it ends with 0, the first shows the invitation.
    const fs::path secondErr = scratch.path() / "second.err";
    const pid_t second = startQuon(f.dir.path() / "Quon", {"quon://x?info=abc"}, env, secondErr);
    EXPECT_EQ(waitExit(second, std::chrono::seconds(60)), 0) << readWholeFile(secondErr);
    EXPECT_TRUE(showing("quon_program_invitation", "srgb(255,136,0)", {{1280, 800}}));

    endFirst();
    const std::string log = clientLog();
    EXPECT_NE(log.find("[Main] Quon Client Initialize success"), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] Received ShareLink: "), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] WebSocket closed gracefully with errcode=0."), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] Quon Client stop"), std::string::npos) << log;
    // A normal run, the service's replies to the subscriptions included, is no error.
    EXPECT_NE(log.find("[WebSocket] ArdWebsocketManager started successfully."), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// A screen smaller than the full size: the window is scaled down to the
// screen (aspect kept), centred, and the whole page with its own title bar at
// the top is on the screen and painted.
TEST_F(QuonProgramGui, OnA1280x800ScreenTheWholeWindowIsOnScreen) {
    ASSERT_NO_FATAL_FAILURE(launch(1280, 800, 96));
    if (IsSkipped()) return;
    const int width = field(info, "Width"), height = field(info, "Height");
    const int left = field(info, "Absolute upper-left X"), top = field(info, "Absolute upper-left Y");
    EXPECT_EQ((std::vector<int>{left, top, width, height}), (std::vector<int>{10, 0, 1259, 800})) << info;
    EXPECT_GE(left, 0);
    EXPECT_GE(top, 0);
    EXPECT_LE(left + width, 1280);
    EXPECT_LE(top + height, 800);
    // The page fills the window to its corners, the title bar's row included.
    EXPECT_TRUE(showing("quon_program_1280x800", "srgb(51,102,204)",
                        {{left + 2, top + 2}, {left + width - 3, top + 2}, {left + width / 2, top + height / 2},
                         {left + 2, top + height - 3}, {left + width - 3, top + height - 3}}))
        << readWholeFile(firstErr());
    endFirst();
}

}  // namespace
