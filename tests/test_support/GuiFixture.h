#pragma once
// The surroundings of a gui test: a private X server (Xvfb) with GTK started
// on it in this process, and nothing of the user's desktop: HOME and the XDG
// folders in a private folder of the test process, settings kept in memory,
// no session bus (a case that needs one brings its own: DbusSession) and no
// accessibility bridge. Programs the cases start inherit all of it.
//
//   class MyGui : public GuiFixture<> {};   // or GuiFixture<MyFixture>: its SetUp runs after
//   TEST_F(MyGui, Case) { ... Xvfb::run({"xdotool", ...}); x->screenshot("my_case"); }
//
// One server for the whole test process: GTK opens its display once, so every
// case draws on the first server. A case that only starts programs on a screen
// of its own size says so (UsesProcessScreen() false) and calls OwnScreen().
// A case is skipped where Xvfb or one of its RequiredTools() is missing.
// A fixture with more to set up:
//   void SetUp() override {
//       GuiFixture::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//   }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/Xvfb.h"

namespace gui_fixture {

// Why the gui cases cannot run on this machine: Xvfb or one of `tools` is not
// installed. Empty when they can.
std::string skipReason(const std::vector<std::string>& tools);

// The private desktop of this process (made once): HOME, XDG folders,
// GSETTINGS_BACKEND, DBUS_SESSION_BUS_ADDRESS. False with the reason in `error`.
bool enterPrivateDesktop(std::string& error);

// The process's X server with GTK opened on it, started on the first call;
// null with the reason in `error`.
Xvfb* processScreen(std::string& error);

// A screen of a case's own: a server of the given size whose "Xft.dpi"
// resource is `dpi` (kept by a connection of this process: a server forgets
// its resources when its last client leaves).
class OwnScreen {
public:
    OwnScreen() = default;
    ~OwnScreen();
    OwnScreen(const OwnScreen&) = delete;
    OwnScreen& operator=(const OwnScreen&) = delete;

    bool start(int width, int height, int dpi);
    Xvfb& server() { return x_; }
    const std::string& error() const { return error_; }

private:
    Xvfb x_;
    void* keeper_ = nullptr;  // the X connection (Display*)
    std::string error_;
};

}  // namespace gui_fixture

template <class Base = ::testing::Test>
class GuiFixture : public Base {
protected:
    // The programs the cases need besides Xvfb; xdotool acts as the user.
    virtual std::vector<std::string> RequiredTools() const { return {"xdotool"}; }
    // False for cases that draw nothing in this process and call OwnScreen().
    virtual bool UsesProcessScreen() const { return true; }

    void SetUp() override {
        if (std::string why = gui_fixture::skipReason(RequiredTools()); !why.empty()) GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(gui_fixture::enterPrivateDesktop(error)) << error;
        if (UsesProcessScreen()) {
            x = gui_fixture::processScreen(error);
            ASSERT_NE(x, nullptr) << error;
        }
        Base::SetUp();
    }

    // Starts the case's own screen (width × height, `dpi`); `x` is then that server.
    ::testing::AssertionResult OwnScreen(int width, int height, int dpi) {
        own_ = std::make_unique<gui_fixture::OwnScreen>();
        if (!own_->start(width, height, dpi)) return ::testing::AssertionFailure() << own_->error();
        x = &own_->server();
        return ::testing::AssertionSuccess();
    }

    Xvfb* x = nullptr;

private:
    std::unique_ptr<gui_fixture::OwnScreen> own_;
};
