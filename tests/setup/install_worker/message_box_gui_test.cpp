// The extraction library's error box on a private X server, shown through the
// installer's real message-box hook while the install worker or the font
// thread unpacks with a library that cannot load (a file that is no library,
// in the test's release folder). The box is built and run on the main thread,
// which runs the page meanwhile; a user's click on OK, from outside the
// process, lets the asking thread go on to the step's failure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "setup/install/InstallApp.h"
#include "setup/install/InstallPages.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/SetupFonts.h"
#include "setup/skin/StringTable.h"

#include "InstallWorkerFixture.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../InstallTestHost.h"

namespace install_worker_test {
namespace {

using namespace skin_gui;

// What a helper program prints, run to its end (no main loop needed: this
// runs beside the page, on the user's thread).
std::string outputOf(const std::vector<std::string>& argv, const fs::path& file) {
    std::vector<std::string> full = {"timeout", "-s", "KILL", "20"};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = Xvfb::spawn(full, nullptr, file.string());
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The user: waits for a visible message page of this process (a window
// titled "Quon" of the message page's size, 600 x 140) and clicks its OK
// button. Answers how many it pressed: 1, or 0 when none showed in time.
int pressOkOnTheMessagePage(const fs::path& scratch) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream ids(outputOf({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid()),
                                         "--name", "^Quon$"},
                                        scratch / "ids"));
        for (std::string window; std::getline(ids, window);) {
            std::istringstream geometry(
                outputOf({"xdotool", "getwindowgeometry", "--shell", window}, scratch / "geometry"));
            int x = -1, y = -1, width = 0, height = 0;
            for (std::string line; std::getline(geometry, line);) {
                if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
                if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
                if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
                if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
            }
            if (width != 600 || height != 140 || x < 0 || y < 0) continue;
            // OK: (24, 86), 89 x 32. The pointer leaves first: a move onto the
            // spot where it already is never ends with --sync.
            outputOf({"xdotool", "mousemove", "0", "0", "mousemove", "--sync", std::to_string(x + 24 + 44),
                      std::to_string(y + 86 + 16), "click", "1"},
                     scratch / "click");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

class ExtractionErrorBox : public GuiFixture<InstallRoot> {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        scratch = root / "scratch";
        fs::create_directories(scratch);
        // Both archives are there; the library beside them is no library.
        writeFile(release / kExtractorFile, "not a shared library\n");
        writeFile(release / kSetupFilesArchive, "7z");
        writeFile(release / kFontArchive, "7z");
        host.messageBox = [this](const std::string& text) { ShowInstallMessageBox(ctx, text); };
    }
    void TearDown() override {
        if (!x) return;
        if (user.joinable()) user.join();
        pumpUntil([this] { return !run.Running(); });
        run.Wait();
        InstallRoot::TearDown();
    }
    void startUser() {
        user = std::thread([this] { pressed = pressOkOnTheMessagePage(scratch); });
    }

    fs::path scratch;
    std::thread user;
    std::atomic<int> pressed{-1};
};

}  // namespace

TEST_F(ExtractionErrorBox, FromTheInstallWorkerThenTheStepFails) {
    steps.extractPayload = {};  // the real unpacking
    host.steps = steps;
    CInstallProgressDlg page(run);
    ASSERT_TRUE(page.Create());
    startUser();
    ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }, std::chrono::seconds(90)));
    user.join();
    EXPECT_EQ(pressed.load(), 1) << "no message page showed";
    EXPECT_EQ(page.m_finishedResult, 0);
    EXPECT_EQ(page.m_statusPercentStatic.GetWindowText(), page.LoadString(IDS_INSTALL_ERROR_DECOMPRESS));
    EXPECT_FALSE(fs::exists(install / "Quon"));
    EXPECT_FALSE(x->screenshot("extraction_error_finished").empty());
    page.DestroyWindow();
}

TEST_F(ExtractionErrorBox, FromTheFontThreadThenThePageCloses) {
    std::atomic<bool> installed{false};
    FontInstallSteps fontSteps;
    fontSteps.release = [](FontInstaller&) { return true; };  // the archive is there already
    fontSteps.install = [&](const FontInstaller&) { return installed = true; };
    CWaitDlg wait(host, ctx);
    host.fontSteps = fontSteps;
    wait.m_fontInstaller.fonts = ManropeFontTable();
    ASSERT_TRUE(wait.Create());
    startUser();
    ASSERT_TRUE(pumpUntil([&] { return wait.IsEnded(); }, std::chrono::seconds(90)));
    user.join();
    EXPECT_EQ(pressed.load(), 1) << "no message page showed";
    EXPECT_EQ(wait.m_fontsResult, 0);
    EXPECT_FALSE(installed.load());
    wait.DestroyWindow();
}

}  // namespace install_worker_test
