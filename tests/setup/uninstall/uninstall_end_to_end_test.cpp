// The built uninstaller end to end on a private X server, as root, under a
// private test root: the product installed with the built installer (its
// group a test's own), then `Uninst` run from the install folder. It shows
// the pages its worker (the relocated copy) asks for: to close the running desktop program (Cancel first:
// nothing stopped; then OK), shows the confirmation page (Cancel first: the
// service comes back; then a further run, Uninstall), the progress page and
// Close; the first process waits for its copy and ends with its code (2 after
// a cancel, 0 after the removal). Afterwards only the fonts and the
// recorder's folder are left: nothing else the installer made, no empty
// folder of the product, no group; a program named PeerAgent outside the
// install folder runs on. Screenshots go to build/test-artefacts/.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/ProductGroup.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupRegistry.h"
#include "setup/uninstall/UninstallRelocation.h"
#include "test_support/OwnProcesses.h"
#include "test_support/TempDir.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../install_page/BuiltInstaller.h"

namespace fs = std::filesystem;
using namespace skin_gui;
using built_setup::readFile;
using built_setup::waitFor;

namespace {

constexpr COLORREF kGreen = 0x5A8600;

class UninstallEndToEnd : public GuiFixture<> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the setup programs run as root";
        GuiFixture::SetUp();
    }
    void shot(const std::string& name) { EXPECT_FALSE(x->screenshot("uninstall_end_to_end_" + name).empty()) << name; }

    // Starts `Uninst` from the install folder without arguments: it starts its
    // copy and waits for it.
    pid_t startUninst(const fs::path& root, const fs::path& install, const fs::path& scratch) {
        const pid_t first =
            built_setup::spawnLogged(built_setup::underTestRoot(root, {(install / "Uninst").string()}), scratch / "uninst.out");
        EXPECT_GT(first, 0);
        return first;
    }
    // The exit code of the first process once it has ended; -1 when it did not.
    int endOf(pid_t first) {
        int status = -1;
        if (!waitFor([&] { return waitpid(first, &status, WNOHANG) == first; }, std::chrono::seconds(30))) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A page of the started Uninst, whose pages' program (UninstPages
    // beside it) shows them; the worker, its relocated copy, shows none. By
    // the page's title and a pixel of its button.
    std::optional<std::pair<int, int>> copyPage(const std::string& title, int dx, int dy, const fs::path& scratch,
                                                std::chrono::seconds limit = std::chrono::seconds(60)) {
        return built_setup::pageOfProgram(root_, "UninstPages", title, dx, dy, kGreen, scratch, limit);
    }

    bool copyEnded() { return processesBelow(root_, kUninstallCopyName).empty(); }

    fs::path root_;  // the test root: every program the test may look at or end lies below it
};

bool serviceRunsFrom(const fs::path& install) { return !processesBelow(install, kServiceProgramName).empty(); }

}  // namespace

TEST_F(UninstallEndToEnd, BuiltUninstallerRemovesTheInstalledProduct) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    built_setup::prepareTestRoot(root);
    const fs::path install = root / "opt" / "Ardenta" / "Quon";
    const fs::path scratch = root / "scratch";
    root_ = root;

    setenv(platform::kTestRootVariable, root.c_str(), 1);
    // The product group: the test's own, made by the installer.
    const std::string group = "quonuninst" + std::to_string(getpid());
    platform::deleteGroup(group);
    struct Cleanup {
        std::string group;
        fs::path root;
        ~Cleanup() {
            endProcessesBelow(root);
            unsetenv(platform::kTestRootVariable);
            platform::deleteGroup(group);
        }
    } cleanup{group, root};
    // Another program that merely shares the agent's name: neither the
    // installer nor the uninstaller ends it.
    const fs::path lookalikeFolder = root / "elsewhere";
    fs::create_directories(lookalikeFolder);
    fs::copy_file("/usr/bin/sleep", lookalikeFolder / kPeerAgentProgramName);
    const auto lookalike = platform::spawnDetached((lookalikeFolder / kPeerAgentProgramName).string(), {"600"});
    ASSERT_TRUE(lookalike);

    {
        built_setup::InstallerRun installer(root, scratch,
                                            {std::string(kTestProductGroupVariable) + "=" + group});
        ASSERT_GT(installer.pid(), 0);
        ASSERT_EQ(installer.install(install, scratch), "");
    }
    ASSERT_NE(platform::groupId(group), std::nullopt) << "the installer made the product group";
    ASSERT_TRUE(fs::is_regular_file(install / "Uninst")) << "the installer carries no Uninst";
    ASSERT_TRUE(waitFor([&] { return serviceRunsFrom(install); }, std::chrono::seconds(30)));
    EXPECT_TRUE(platform::processExists(*lookalike)) << "the installer ended a PeerAgent not its own";
    // The desktop program's window shows first, so the pages come up above it.
    ASSERT_TRUE(waitFor(
        [&] {
            auto gui = processesBelow(install, "Quon");
            return !gui.empty() && !built_setup::output({"xdotool", "search", "--onlyvisible", "--pid",
                                                         std::to_string(gui.front())},
                                                        scratch / "gui")
                                        .empty();
        },
        std::chrono::seconds(60)))
        << "no window of the desktop program";
    // The recorder's folder, which the removal leaves.
    const fs::path recorder = root / "home" / ".config" / "VeskVPN_UserData" / "nvr";
    fs::create_directories(recorder);
    std::ofstream(recorder / "kept.dat") << "recording";

    // What the service made: the machine key of its protected values.
    ASSERT_TRUE(waitFor([&] { return fs::exists(root / "etc" / "ardenta" / "machine.key"); },
                        std::chrono::seconds(30)));

    // The desktop program runs: the copy asks first. Cancel stops nothing.
    pid_t first = startUninst(root, install, scratch);
    const fs::path copy =
        root / "var" / "lib" / "quon" / "setup" / ("quon-uninstall-" + std::to_string(geteuid())) / kUninstallCopyName;
    EXPECT_TRUE(waitFor([&] { return fs::is_regular_file(copy); }, std::chrono::seconds(30)));
    auto ask = copyPage("^Quon$", 24 + 4, 86 + 16, scratch);
    ASSERT_TRUE(ask) << "no question about the running desktop program";
    shot("app_running");
    const auto guiBefore = processesBelow(install, "Quon");
    const auto serviceBefore = processesBelow(install, kServiceProgramName);
    ASSERT_EQ(built_setup::clickAt(ask->first + 123 + 44, ask->second + 86 + 16), 0);
    ASSERT_TRUE(waitFor([&] { return copyEnded(); }, std::chrono::seconds(30)));
    EXPECT_EQ(endOf(first), kSetupExitCancelled) << readFile(scratch / "uninst.out");
    EXPECT_NE(readFile(scratch / "uninst.out")
                  .find("Uninst: cancelled on the question to close the running Quon, nothing was removed\n"),
              std::string::npos)
        << readFile(scratch / "uninst.out");
    EXPECT_EQ(processesBelow(install, "Quon"), guiBefore);
    EXPECT_EQ(processesBelow(install, kServiceProgramName), serviceBefore);
    EXPECT_TRUE(fs::is_regular_file(install / "Uninst"));

    // Again; OK stops everything before the confirmation page.
    first = startUninst(root, install, scratch);
    ask = copyPage("^Quon$", 24 + 4, 86 + 16, scratch);
    ASSERT_TRUE(ask) << "no question about the running desktop program";
    ASSERT_EQ(built_setup::clickAt(ask->first + 24 + 44, ask->second + 86 + 16), 0);

    // Cancel on the confirmation page: nothing removed, the service runs again.
    auto confirm = copyPage("^Quon$", 202 + 4, 372 + 21, scratch);
    ASSERT_TRUE(confirm) << "no confirmation page";
    auto [cx, cy] = *confirm;
    EXPECT_TRUE(processesBelow(install, "Quon").empty());
    ASSERT_EQ(built_setup::clickAt(cx + 430 + 94, cy + 372 + 21), 0);
    ASSERT_TRUE(waitFor([&] { return copyEnded(); }, std::chrono::seconds(30)));
    EXPECT_EQ(endOf(first), kSetupExitCancelled) << readFile(scratch / "uninst.out");
    EXPECT_NE(readFile(scratch / "uninst.out").find("Uninst: cancelled on the confirmation page, nothing was removed\n"),
              std::string::npos)
        << readFile(scratch / "uninst.out");
    EXPECT_TRUE(waitFor([&] { return serviceRunsFrom(install); }, std::chrono::seconds(30)))
        << "the service did not come back";
    EXPECT_TRUE(fs::is_regular_file(install / "Quon"));

    // Again, now without the desktop program: straight to the confirmation page.
    first = startUninst(root, install, scratch);
    confirm = copyPage("^Quon$", 202 + 4, 372 + 21, scratch);
    ASSERT_TRUE(confirm) << "no confirmation page";
    auto [wx, wy] = *confirm;
    shot("confirmation");
    ASSERT_EQ(built_setup::clickAt(wx + 202 + 94, wy + 372 + 21), 0);

    auto progress = copyPage("^Uninstall Quon$", 316 + 4, 372 + 21, scratch, std::chrono::seconds(120));
    ASSERT_TRUE(progress) << "no Close button";
    shot("finished");
    ASSERT_EQ(built_setup::clickAt(progress->first + 316 + 94, progress->second + 372 + 21), 0);
    ASSERT_TRUE(waitFor([&] { return copyEnded(); }, std::chrono::seconds(30)));
    EXPECT_EQ(endOf(first), kSetupExitSuccess) << readFile(scratch / "uninst.out");

    // Everything of the product is gone.
    EXPECT_FALSE(fs::exists(install));
    const platform::Registry registry;  // the test root's
    EXPECT_FALSE(registry.open(platform::Hive::LocalMachine, UninstallEntryKeyPath(), platform::RegistryKey::Access::Read));
    EXPECT_FALSE(registry.open(platform::Hive::ClassesRoot, kUrlProtocolKey, platform::RegistryKey::Access::Read));
    for (const fs::path& f : {root / "home" / "Desktop" / "Quon.desktop",
                              root / "usr" / "local" / "share" / "applications" / "Quon",
                              root / "home" / ".config" / "Ardenta" / "Quon",
                              root / "home" / ".local" / "share" / "VeskVPN_UserData"})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(processesBelow(install), std::vector<pid_t>{});
    EXPECT_TRUE(platform::processExists(*lookalike)) << "the uninstaller ended a PeerAgent not its own";
    EXPECT_FALSE(platform::openServiceManager(install)->exists(kVpnServiceName));

    // Nothing else the installer or the product made: the group, the machine
    // key, the key store, the folders made for the install folder, the
    // product's empty folders in the user's data, the service registry and
    // the setup programs' working folder.
    EXPECT_EQ(platform::groupId(group), std::nullopt) << "the product group";
    for (const fs::path& f : {root / "etc" / "ardenta" / "machine.key", root / "opt",
                              root / "home" / ".config" / "Ardenta", root / "home" / ".local" / "share" / "Ardenta",
                              root / "var" / "lib" / "quon"})
        EXPECT_FALSE(fs::exists(f)) << f;
    // The key store keeps the fonts' registration alone: no empty key, no
    // other value.
    const fs::path store = root / "etc" / "ardenta" / "registry";
    const fs::path fontKey = store / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion" / "Fonts";
    for (auto it = fs::recursive_directory_iterator(store); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) EXPECT_FALSE(fs::is_empty(it->path())) << "an empty key: " << it->path();
        else EXPECT_EQ(it->path().parent_path(), fontKey) << "a value left: " << it->path();
    }

    // What stays: the fonts and the recorder's folder; the relocated copy
    // took its folder with it.
    const fs::path fonts = platform::knownFolder(platform::KnownFolder::SystemFonts);
    EXPECT_TRUE(fs::exists(fonts) && !fs::is_empty(fonts)) << fonts;
    EXPECT_EQ(readFile(recorder / "kept.dat"), "recording");
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}
