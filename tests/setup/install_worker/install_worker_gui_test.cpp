// The install progress page on a private X server: while the worker holds at
// 40 % and at its end, with screenshots of both in build/test-artefacts/, and
// closed with its end button.
#include <gtest/gtest.h>

#include "setup/install/InstallProgressDlg.h"
#include "setup/skin/ArdSkin.h"

#include "InstallWorkerFixture.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"

namespace install_worker_test {
namespace {

using namespace skin_gui;

class InstallWorkerGui : public InstallRoot {
protected:
    void SetUp() override {
        if (std::string why = Xvfb::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (Xvfb::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
        setenv("GSETTINGS_BACKEND", "memory", 1);
        x = server();
        ASSERT_NE(x, nullptr);
        ASSERT_TRUE(ArdSkinInitGtk());
        InstallRoot::SetUp();
    }
    void TearDown() override {
        if (!x) return;
        letGo = true;
        pumpUntil([] { return !InstallWorkerRunning(); });
        WaitForInstallWorker();
        InstallRoot::TearDown();
    }
    bool shows(int sx, int sy, COLORREF colour) {
        return pumpUntil([&] { return closeTo(screenAt(sx, sy), colour, 8); }, std::chrono::seconds(5));
    }

    Xvfb* x = nullptr;
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
};

}  // namespace

TEST_F(InstallWorkerGui, ProgressPageAtFortyPercentAndFinished) {
    steps.atStopCheck = [this](int progress) {
        if (progress != 40) return;
        held = true;
        waitFor([this] { return letGo.load(); });
    };
    SetInstallSteps(steps);
    CInstallProgressDlg page;
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page) && held.load(); }));
    ASSERT_TRUE(pumpUntil([&] { return page.m_percentStatic.m_text == "Quon installed.(40%)"; }));
    const Origin o = origin(page);
    const ArdRect bar = page.m_progressBar.GetRect();
    // 40 % of the bar is green (23 % was the step before), the rest is the track.
    EXPECT_TRUE(shows(o.x + bar.left + bar.width() * 35 / 100, o.y + bar.top + bar.height() / 2, 0x5A8600));
    EXPECT_TRUE(shows(o.x + bar.left + bar.width() * 4 / 5, o.y + bar.top + bar.height() / 2, 0x333333));
    EXPECT_FALSE(x->screenshot("install_progress_40").empty()) << "no screenshot";

    letGo = true;
    ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
    EXPECT_EQ(page.m_finishedResult, 1);
    const ArdRect end = page.m_finishButton.GetRect();
    EXPECT_TRUE(shows(o.x + end.left + 6, o.y + end.top + end.height() / 2, 0x5A8600));
    EXPECT_FALSE(x->screenshot("install_progress_finished").empty()) << "no screenshot";

    EXPECT_EQ(xdotool({"mousemove", "--sync", std::to_string(o.x + end.left + end.width() / 2),
                       std::to_string(o.y + end.top + end.height() / 2), "click", "1"}),
              0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
}

}  // namespace install_worker_test
