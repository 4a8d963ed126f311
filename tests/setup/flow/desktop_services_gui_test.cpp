// The built setup programs run as root without the values the test launcher
// usually sets for them (no NO_AT_BRIDGE, GSETTINGS_BACKEND or session bus
// address): each runs as the only child of a pid namespace of the test's own,
// shows its first page and is closed by a click. Once it has ended nothing
// else runs in that namespace (no session bus, accessibility bus or registry
// daemon of its own), and no bus or accessibility state was written into its
// home. Both end with the cancel's exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupRegistry.h"
#include "test_support/TempDir.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../install_page/BuiltInstaller.h"

namespace fs = std::filesystem;
using built_setup::readFile;
using built_setup::waitFor;

namespace {

constexpr COLORREF kGreen = 0x5A8600;

// What runs in the namespace: the program, then a list of every process
// still there besides the namespace's first one (the shell itself, which
// lists them with its own built-ins, starting nothing).
const char* kScript =
    "\"$@\"; echo \"exit $?\"; "
    "for p in /proc/[0-9]*; do n=${p#/proc/}; [ \"$n\" = 1 ] && continue; "
    "read -r comm < \"$p/comm\" 2>/dev/null && echo \"left $n $comm\"; done";

// This process starts no desktop service either (the gui fixture).
class DesktopServices : public GuiFixture<> {
protected:
    std::vector<std::string> RequiredTools() const override { return {"xdotool", "unshare"}; }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the setup programs run as root";
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root = fs::canonical(dir.path());
        built_setup::prepareTestRoot(root);
        scratch = root / "scratch";
    }

    // Starts `argv` as root under the test root in a new pid namespace, with
    // the desktop's values unset as a user's session would lack them.
    pid_t start(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                                         "env", "-u", "NO_AT_BRIDGE", "-u", "GSETTINGS_BACKEND", "-u",
                                         "DBUS_SESSION_BUS_ADDRESS", "-u", "GIO_USE_VFS", "-u", "XDG_RUNTIME_DIR",
                                         "-u", "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_CACHE_HOME",
                                         "QUON_TEST_ROOT=" + root.string(), "HOME=" + (root / "home").string(),
                                         "XDG_CONFIG_HOME=" + (root / "home" / ".config").string(), "bash", "-c",
                                         kScript, "bash"};
        full.insert(full.end(), argv.begin(), argv.end());
        return Xvfb::spawn(full, nullptr, (scratch / "namespace.out").string());
    }

    // Waits for the namespace to end; its program's exit code and what was
    // left running beside it.
    std::pair<int, std::vector<std::string>> end(pid_t pid) {
        int status = -1;
        EXPECT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
        std::istringstream out(readFile(scratch / "namespace.out"));
        int code = -1;
        std::vector<std::string> left;
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("exit ", 0) == 0) code = std::stoi(line.substr(5));
            if (line.rfind("left ", 0) == 0) left.push_back(line.substr(5));
        }
        return {code, left};
    }

    // No session bus address or accessibility state was written for root.
    void expectNoBusState() {
        for (const fs::path& p : {root / "home" / ".dbus", root / "home" / ".cache" / "at-spi"})
            EXPECT_FALSE(fs::exists(p)) << p;
    }

    TempDir dir;
    fs::path root, scratch;
};

}  // namespace

TEST_F(DesktopServices, InstallLeavesNoProcessOfItsOwn) {
    const pid_t ns = start({(fs::path(QUON_RUN_DIR) / "Install").string()});
    ASSERT_GT(ns, 0);
    std::optional<std::pair<int, int>> page;
    ASSERT_TRUE(waitFor([&] { return (page = built_setup::findPage("^Quon$", 241 + 4, 302 + 16, kGreen, scratch)).has_value(); },
                        std::chrono::seconds(60)))
        << "no install page: " << readFile(scratch / "namespace.out");
    EXPECT_FALSE(x->screenshot("desktop_services_install").empty());
    // The caption's close button: the install page ends, and so does the run.
    ASSERT_EQ(built_setup::clickAt(page->first + 544 + 10, page->second + 20 + 10), 0);
    const auto [code, left] = end(ns);
    EXPECT_EQ(code, kSetupExitCancelled);
    EXPECT_EQ(left, std::vector<std::string>{}) << "processes outlived the installer";
    expectNoBusState();
}

TEST_F(DesktopServices, UninstLeavesNoProcessOfItsOwn) {
    // An installed product as the uninstaller finds it: its entry and folder.
    const fs::path install = root / "opt" / "Ardenta" / "Quon";
    fs::create_directories(install);
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    auto entry = platform::Registry().open(platform::Hive::LocalMachine, UninstallEntryKeyPath(),
                                           platform::RegistryKey::Access::ReadWrite);  // the test root's
    const bool written = entry && entry->setString("InstallLocation", install.string());
    unsetenv(platform::kTestRootVariable);
    ASSERT_TRUE(written);

    // The removal phase at once (an argument); its confirmation page, Cancel.
    const pid_t ns = start({(fs::path(QUON_RUN_DIR) / "Uninst").string(), install.string()});
    ASSERT_GT(ns, 0);
    std::optional<std::pair<int, int>> page;
    ASSERT_TRUE(waitFor([&] { return (page = built_setup::findPage("^Quon$", 202 + 4, 372 + 21, kGreen, scratch)).has_value(); },
                        std::chrono::seconds(60)))
        << "no confirmation page: " << readFile(scratch / "namespace.out");
    EXPECT_FALSE(x->screenshot("desktop_services_uninst").empty());
    ASSERT_EQ(built_setup::clickAt(page->first + 430 + 94, page->second + 372 + 21), 0);
    const auto [code, left] = end(ns);
    EXPECT_EQ(code, kSetupExitCancelled);
    EXPECT_EQ(left, std::vector<std::string>{}) << "processes outlived the uninstaller";
    expectNoBusState();
    EXPECT_TRUE(fs::is_directory(install)) << "cancelled: nothing removed";
}
