// The install progress page on a private X server: while the worker holds at
// 40 % and at its end, with screenshots of both in build/test-artefacts/, and
// closed with its end button.
#include <gtest/gtest.h>

#include "setup/install/InstallProgressDlg.h"

#include "InstallWorkerFixture.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../InstallTestHost.h"

#undef Status  // Xlib's, in the way of InstallStatus's members below

namespace install_worker_test {
namespace {

using namespace skin_gui;

class InstallWorkerGui : public GuiFixture<InstallRoot> {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
    }
    void TearDown() override {
        if (!x) return;
        letGo = true;
        pumpUntil([this] { return !run.Running(); });
        run.Wait();
        InstallRoot::TearDown();
    }
    bool shows(int sx, int sy, COLORREF colour) {
        return pumpUntil([&] { return closeTo(screenAt(sx, sy), colour, 8); }, std::chrono::seconds(5));
    }

    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
};

}  // namespace

TEST_F(InstallWorkerGui, ProgressPageAtFortyPercentAndFinished) {
    // The files copied, the page at the next row's value.
    steps.copyPayload = [this] {
        const bool copied = run.CopyPayload();
        ctx.Signals.Status.Set(40, "Quon installed.");
        held = true;
        waitFor([this] { return letGo.load(); });
        return copied;
    };
    host.steps = steps;
    CInstallProgressDlg page(run);
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page) && held.load(); }));
    ASSERT_TRUE(pumpUntil([&] { return page.m_percentStatic.m_text == "Quon installed.(40%)"; }));
    const Origin o = origin(page);
    const skin::Rect bar = page.m_progressBar.GetRect();
    // 40 % of the bar is green (23 % was the step before), the rest is the track.
    EXPECT_TRUE(shows(o.x + bar.left + bar.width() * 35 / 100, o.y + bar.top + bar.height() / 2, 0x5A8600));
    EXPECT_TRUE(shows(o.x + bar.left + bar.width() * 4 / 5, o.y + bar.top + bar.height() / 2, 0x333333));
    EXPECT_FALSE(x->screenshot("install_progress_40").empty()) << "no screenshot";

    letGo = true;
    ASSERT_TRUE(pumpUntil([&] { return page.m_finished; }));
    EXPECT_EQ(page.m_finishedResult, 1);
    const skin::Rect end = page.m_finishButton.GetRect();
    EXPECT_TRUE(shows(o.x + end.left + 6, o.y + end.top + end.height() / 2, 0x5A8600));
    EXPECT_FALSE(x->screenshot("install_progress_finished").empty()) << "no screenshot";

    EXPECT_EQ(xdotool({"mousemove", "--sync", std::to_string(o.x + end.left + end.width() / 2),
                       std::to_string(o.y + end.top + end.height() / 2), "click", "1"}),
              0);
    EXPECT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_EQ(page.GetResult(), IDOK);
    page.DestroyWindow();
}

// A cancel confirmed while the runtime step's apt waits (a stand-in apt-get
// that waits in a child of its own, as apt waits for another program's
// lock): the caption's close button ends the command with its whole group,
// the fresh install is undone, no page is opened and the progress page
// closes at once.
TEST_F(InstallWorkerGui, ACancelWhileAptWaitsClosesThePageAtOnceAndOpensNothing) {
    host.commandRunner = {};  // the real runner, with the stand-ins below first along PATH
    const fs::path bin = root / "bin";
    writeFile(bin / "dpkg-query", "#!/bin/sh\necho 'libwebkit2gtk-4.1-0:amd64 not-installed'\n");
    writeFile(bin / "apt-get", "#!/bin/sh\n[ \"$1\" = update ] && exit 0\necho $$ > '" + (root / "apt.pid").string() +
                                   "'\nsleep 300 &\necho $! > '" + (root / "child.pid").string() + "'\nwait\n");
    for (const char* p : {"dpkg-query", "apt-get"}) fs::permissions(bin / p, fs::perms(0755));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    struct Restore {
        std::string path;
        ~Restore() { ::setenv("PATH", path.c_str(), 1); }
    } restore{path};
    writeFile(install / "LanguageSetup.ini", "1033");  // the fresh folder as the install page leaves it

    CInstallProgressDlg page(run);
    int asked = 0;
    host.askCancel = [&asked] {
        ++asked;
        return IDOK;
    };
    ASSERT_TRUE(page.Create());
    ASSERT_TRUE(pumpUntil([&] { return viewable(page) && fs::exists(root / "child.pid") &&
                                       fs::file_size(root / "child.pid") > 0; },
                          std::chrono::seconds(30)))
        << "apt did not start";
    const pid_t apt = std::stoi(readWholeFile(root / "apt.pid")), child = std::stoi(readWholeFile(root / "child.pid"));
    EXPECT_FALSE(x->screenshot("install_progress_apt_waits").empty());

    const Origin o = origin(page);
    const skin::Rect close = page.m_closeButton.GetRect();
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(o.x + close.left + close.width() / 2),
                       std::to_string(o.y + close.top + close.height() / 2), "click", "1"}),
              0);
    ASSERT_TRUE(pumpUntil([&] { return page.IsEnded(); }, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(2));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(page.GetResult(), IDCANCEL);
    EXPECT_FALSE(page.m_finished) << "no end state after a cancel";
    EXPECT_EQ(run.LastOutcome(), InstallOutcome::Cancelled);
    EXPECT_TRUE(opened.empty()) << "a page was opened: " << opened.front();
    EXPECT_FALSE(fs::exists(install)) << "the fresh install folder is undone";
    auto gone = [](pid_t pid) {
        const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    EXPECT_TRUE(waitFor([&] { return gone(apt) && gone(child); })) << "apt's group outlived the cancel";
    page.DestroyWindow();
}

}  // namespace install_worker_test
