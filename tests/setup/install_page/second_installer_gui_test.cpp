// A second `Install` while the first shows its install page, on a private X
// server under a private test root: the first installer's page is covered by
// a window of the test, then a second start, as root and as the user who
// started the first (before any password prompt), brings the page back on top
// and ends with 1, saying that an installer is already running (it installed
// nothing). The user's start runs in a mount namespace of its own in which
// pkexec, if the machine has one, is a recorder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/KnownFolders.h"
#include "platform/ProcessTable.h"
#include "test_support/TempDir.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "BuiltInstaller.h"

namespace fs = std::filesystem;
using namespace skin_gui;
using built_setup::readFile;

namespace {

constexpr COLORREF kGreen = 0x5A8600;  // the Install button
constexpr COLORREF kRed = 0x0000FF;    // the cover
constexpr uid_t kUser = 65534;         // "nobody" started the first installer

// A red window of this process over the given screen rectangle.
class Cover {
public:
    Cover(int x, int y, int width, int height) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(window_), x, y);
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_size_request(area, width, height);
        g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             cairo_set_source_rgb(cr, 1, 0, 0);
                             cairo_paint(cr);
                             return TRUE;
                         }),
                         nullptr);
        gtk_container_add(GTK_CONTAINER(window_), area);
        gtk_widget_show_all(window_);
    }
    ~Cover() { gtk_widget_destroy(window_); }
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;
    void raise() { gdk_window_raise(gtk_widget_get_window(window_)); }

private:
    GtkWidget* window_;
};

// Runs `argv` to its end with the main loop pumped, both output streams into
// `out`; its exit code, -1 when it did not end in time.
int runToEnd(const std::vector<std::string>& argv, const fs::path& out) {
    const pid_t pid = built_setup::spawnLogged(argv, out);
    if (pid <= 0) return -1;
    int status = 0;
    if (!pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SecondInstaller : public GuiFixture<> {
protected:
    std::vector<std::string> RequiredTools() const override { return {"xdotool", "unshare", "setpriv"}; }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the setup programs run as root";
        GuiFixture::SetUp();
    }
};

}  // namespace

TEST_F(SecondInstaller, BringsTheFirstOnesPageForwardAndEnds) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    built_setup::prepareTestRoot(root);
    const fs::path scratch = root / "scratch";
    // As on the machine: a lock folder every user may use.
    fs::create_directories(root / "run" / "lock");
    fs::permissions(root / "run" / "lock", fs::perms(01777));
    // The user's copy of the installer, where that user may run it.
    fs::create_directories(root / "bin");
    const fs::path userCopy = root / "bin" / "Install";
    fs::copy_file(fs::path(QUON_RUN_DIR) / "Install", userCopy);
    fs::permissions(userCopy, fs::perms(0755));
    // pkexec as a recorder, for the user's start.
    const fs::path pkexecLog = scratch / "pkexec.log";
    std::ofstream(scratch / "pkexec") << "#!/bin/sh\necho \"$@\" >> '" << pkexecLog.string() << "'\n";
    fs::permissions(scratch / "pkexec", fs::perms(0755));
    std::ofstream(scratch / "as-user.sh")
        << "#!/bin/sh\n"
           "if [ -e /usr/bin/pkexec ]; then mount --bind \"$1\" /usr/bin/pkexec || exit 90; fi\n"
           "shift\n"
           "exec setpriv --reuid="
        << kUser << " --regid=" << kUser << " --clear-groups -- \"$@\"\n";

    setenv(platform::kTestRootVariable, root.c_str(), 1);
    struct Cleanup {
        pid_t first = -1;
        ~Cleanup() {
            if (first > 0 && waitpid(first, nullptr, WNOHANG) == 0) {
                kill(first, SIGKILL);
                waitpid(first, nullptr, 0);
            }
            unsetenv(platform::kTestRootVariable);
        }
    } cleanup;

    // The first installer, started elevated by the user.
    cleanup.first = Xvfb::spawn(
        built_setup::underTestRoot(root, {"PKEXEC_UID=" + std::to_string(kUser),
                                          (fs::path(QUON_RUN_DIR) / "Install").string()}),
        nullptr, (scratch / "first.out").string());
    ASSERT_GT(cleanup.first, 0);
    std::optional<std::pair<int, int>> page;
    ASSERT_TRUE(pumpUntil(
        [&] { return (page = built_setup::findPage("^Quon$", 241 + 4, 302 + 16, kGreen, scratch)).has_value(); },
        std::chrono::seconds(90)))
        << "no install page: " << readFile(scratch / "first.out");
    const int buttonX = page->first + 241 + 4, buttonY = page->second + 302 + 16;
    x->screenshot("second_installer_first_page");

    Cover cover(page->first, page->second, 579, 370);
    ASSERT_TRUE(shows(buttonX, buttonY, kRed)) << "the cover does not cover the page";

    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"as root", built_setup::underTestRoot(root, {(fs::path(QUON_RUN_DIR) / "Install").string()})},
        {"as the user, before elevation",
         [&] {
             std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--",
                                              "sh",      (scratch / "as-user.sh").string(),
                                              (scratch / "pkexec").string()};
             for (const auto& a : built_setup::underTestRoot(root, {userCopy.string()})) argv.push_back(a);
             return argv;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cover.raise();
        ASSERT_TRUE(shows(buttonX, buttonY, kRed));
        const fs::path out = scratch / "second.out";
        EXPECT_EQ(runToEnd(c.argv, out), 1) << readFile(out);
        EXPECT_EQ(readFile(out), "Install: another installer is already running; its pages were brought forward\n");
        EXPECT_TRUE(shows(buttonX, buttonY, kGreen)) << "the first installer's page did not come forward";
        EXPECT_FALSE(fs::exists(pkexecLog)) << readFile(pkexecLog);
        // The first one runs on, undisturbed.
        EXPECT_EQ(waitpid(cleanup.first, nullptr, WNOHANG), 0);
    }
    x->screenshot("second_installer_brought_forward");
}
