// The built Install and Uninst started by a desktop user and handed over to
// root through a pkexec-like program (pkexec_like.cpp: pkexec's environment,
// working folder and descriptors), inside mount, pid and network namespaces
// of the test's own (hand_over_namespace.sh: /usr, /etc, /var, /opt, /home and
// /root overlays kept in memory, /run and /tmp fresh), on a private X server.
// The user planted beforehand: a desktop folder named in a system folder, a
// Desktop link to another, the product's folders linked to root's folders
// (one holding a Language.ini only root may read), and lock files in the
// shared /run/lock; the installer is started from a folder whose name holds
// "=", with a script of the user's as its argument; the user's session names
// a module of the user's to every toolkit (an XSETTINGS manager publishing
// Gtk/Modules, GTK_MODULES and the like). Nothing outside the home is made,
// changed or deleted; the script never runs; the pages run as the user and
// the root run is only the worker pkexec started, without the display, the
// session's values or any toolkit mapped, and it says why it fails on the
// user's standard error; no process but the user's loads the module through
// install, upgrade and Uninst; the desktop program runs as the user with the
// user's search path; Uninst removes what was installed. Nothing of the
// machine changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/ProductGroup.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupProtocol.h"
#include "setup/uninstall/UninstallRelocation.h"
#include "test_support/FileTree.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "BuiltInstaller.h"

namespace fs = std::filesystem;
using built_setup::readFile;
using built_setup::waitFor;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkVariable = "QUON_HAND_OVER_WORK";
constexpr COLORREF kGreen = 0x5A8600;
constexpr uid_t kUid = 4242;
const fs::path kHome = "/home/quser";
// The user's module, which records the uid of every process that loads it.
const fs::path kModule = kHome / "mods" / "libquon-uid-recorder.so";
const fs::path kModuleRecord = UID_RECORD;

// ---- outside: the namespace around the case ----

class HandOverNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces and the setup programs need root";
        for (const char* program : {"unshare", "setpriv", "useradd", "ip", "xdotool", "Xvfb"})
            if (Xvfb::findProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
        const fs::path parent = fs::path(QUON_BINARY_DIR) / "tests" / "scratch";
        fs::create_directories(parent);
        std::string tmpl = (parent / "hand-over-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        work = tmpl;
        fs::permissions(work, fs::perms(0755));
    }
    void TearDown() override {
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
    }
    fs::path work;
};

TEST_F(HandOverNamespace, TheUsersPathsLeadNowhereOutsideTheHome) {
    const bool opt = fs::exists("/opt/Ardenta");
    platform::SpawnOptions env;
    env.extraEnv = {std::string(kWorkVariable) + "=" + work.string()};
    const auto script = fs::path(QUON_SOURCE_DIR) / "tests" / "setup" / "install_page" / "hand_over_namespace.sh";
    const auto r = platform::runProcess({"timeout", "-s", "KILL", "840", "unshare", "--mount", "--pid", "--net",
                                         "--fork", "--kill-child", "--mount-proc", "--", "bash", script.string(),
                                         work.string(), "--", fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=HandOverInner.Run"},
                                        15min, env);
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << log;
    EXPECT_NE(log.find("[       OK ] HandOverInner.Run"), std::string::npos) << log;
    EXPECT_EQ(::getpwnam("quser"), nullptr) << "the namespace's user stayed in it";
    EXPECT_EQ(fs::exists("/opt/Ardenta"), opt);
}

// ---- inside the namespace ----


std::string procFile(pid_t pid, const char* name) { return readFile("/proc/" + std::to_string(pid) + "/" + name); }

// NAME=value of a process's environment; nullopt when it has none.
std::optional<std::string> envOf(pid_t pid, const std::string& name) {
    const std::string env = procFile(pid, "environ");
    size_t at = 0;
    while (at < env.size()) {
        const size_t end = env.find('\0', at);
        const std::string entry = env.substr(at, end - at);
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// Processes whose program is `program`.
std::vector<pid_t> running(const fs::path& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link;
        if (fs::read_symlink(it->path() / "exe", link) == program) out.push_back(std::stoi(name));
    }
    return out;
}

bool rootRun(pid_t pid) { return procFile(pid, "status").find("\nUid:\t0\t") != std::string::npos; }

class HandOverInner : public GuiFixture<> {
protected:
    void SetUp() override {
        const char* w = std::getenv(kWorkVariable);
        if (!w) GTEST_SKIP() << "runs only inside the namespace of HandOverNamespace";
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        work = w;
        scratch = work / "scratch";
        fs::create_directories(scratch);
    }

    // `argv` started as the user from a clean session environment; its
    // standard output and error go to out/err.
    pid_t startAsUser(const std::vector<std::string>& argv, const std::string& out = "out",
                      const std::string& err = "err") {
        std::vector<std::string> full = {"setpriv",
                                         "--reuid=" + std::to_string(kUid),
                                         "--regid=" + std::to_string(kUid),
                                         "--init-groups",
                                         "env",
                                         "-i",
                                         "HOME=" + kHome.string(),
                                         "USER=quser",
                                         "LOGNAME=quser",
                                         "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "LANG=C.UTF-8",
                                         "DISPLAY=" + x->display(),
                                         "XAUTHORITY=" + (kHome / ".Xauthority").string(),
                                         "XDG_RUNTIME_DIR=/run/user/" + std::to_string(kUid),
                                         // The session names the user's module to every toolkit.
                                         "GTK_MODULES=" + kModule.string(),
                                         "GTK3_MODULES=" + kModule.string(),
                                         "GTK_PATH=" + kModule.parent_path().string(),
                                         "GDK_PIXBUF_MODULE_FILE=" + (kModule.parent_path() / "loaders.cache").string(),
                                         "GIO_EXTRA_MODULES=" + kModule.parent_path().string(),
                                         // Through a shell: env would read a program path with "=" as a value.
                                         "/bin/sh",
                                         "-c",
                                         "exec \"$0\" \"$@\""};
        full.insert(full.end(), argv.begin(), argv.end());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (scratch / out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (scratch / err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const pid_t pid = Xvfb::spawn(full, &fa);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    // The exit code of a user's start once it ended; -1 when it did not.
    int endOf(pid_t pid, std::chrono::seconds limit = 120s) {
        int status = -1;
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string userErr() { return readFile(scratch / "err"); }

    // The install page: the folder typed over the default, Install; then the
    // end button. Answers the exit code of the user's start.
    int installThrough(pid_t user, const fs::path& folder, const std::function<void()>& whileRoot = {}) {
        std::optional<std::pair<int, int>> page;
        if (!waitFor(
                [&] { return (page = built_setup::findPage("^Quon$", 241 + 4, 302 + 16, kGreen, scratch)).has_value(); },
                180s)) {
            ADD_FAILURE() << "no install page: " << userErr();
            return -1;
        }
        const auto [wx, wy] = *page;
        if (whileRoot) whileRoot();
        EXPECT_EQ(skin_gui::xdotool({"mousemove", "--sync", std::to_string(wx + 200), std::to_string(wy + 218), "click",
                                     "1", "key", "ctrl+a", "type", "--delay", "5", folder.string()}),
                  0);
        EXPECT_EQ(built_setup::clickAt(wx + 288, wy + 317), 0);
        if (!waitFor([&] { return closeTo(skin_gui::screenAt(wx + 241 + 4, wy + 274 + 16), kGreen, 8); }, 300s)) {
            ADD_FAILURE() << "no end button: " << userErr();
            return -1;
        }
        EXPECT_EQ(built_setup::clickAt(wx + 288, wy + 289), 0);
        return endOf(user);
    }
    // A page of Uninst's relocated copy, by its title and a pixel of its button.
    std::optional<std::pair<int, int>> copyPage(const std::string& title, int dx, int dy) {
        return built_setup::pageOfProgram(kSetupStateFolder, kUninstallCopyName, title, dx, dy, kGreen, scratch, 180s);
    }

    fs::path work, scratch;
};

TEST_F(HandOverInner, Run) {
    // The user, whose session has its runtime folder, and pkexec.
    ASSERT_EQ(Xvfb::run({"useradd", "-m", "-u", std::to_string(kUid), "-s", "/bin/sh", "quser"}), 0);
    fs::create_directories("/run/user/4242");
    ASSERT_EQ(::chown("/run/user/4242", kUid, kUid), 0);
    ::chmod("/run/user/4242", 0700);
    fs::copy_file(PKEXEC_LIKE, "/usr/bin/pkexec", fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown("/usr/bin/pkexec", 0, 0), 0);
    ASSERT_EQ(::chmod("/usr/bin/pkexec", 04755), 0);

    // Root's folders the user points at.
    const fs::path named = "/etc/systemd/system/cron.service.d", autostart = "/etc/xdg/autostart";
    const fs::path config = "/etc/quon-config", data = "/var/lib/quon-data";
    for (const fs::path& d : {named, autostart, config / "Quon", data / "Quon"}) fs::create_directories(d);
    std::ofstream(config / "Quon" / "Language.ini") << "0x0407";
    ::chmod((config / "Quon" / "Language.ini").c_str(), 0600);
    std::ofstream(data / "Quon" / "keep") << "root's";
    // What the user planted in the home, and in the shared lock folder.
    fs::create_directories(kHome / ".config");
    fs::create_directories(kHome / ".local" / "share");
    fs::create_directories(kHome / "dl=1");
    std::ofstream(kHome / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << named.string() << "\"\n";
    fs::remove_all(kHome / "Desktop");
    fs::create_directory_symlink(autostart, kHome / "Desktop");
    fs::create_directory_symlink(config, kHome / ".config" / "Ardenta");
    fs::create_directory_symlink(data, kHome / ".local" / "share" / "Ardenta");
    std::ofstream(kHome / ".Xauthority") << "the user's cookie";
    fs::create_directories(kModule.parent_path());
    fs::copy_file(UID_RECORDER, kModule);
    std::ofstream(kModule.parent_path() / "loaders.cache")
        << "\"" << kModule.string() << "\"\n\"quon\" 5 \"gdk-pixbuf\" \"Quon\" \"LGPL\"\n\"image/x-quon\" \"\"\n\"quon\" \"\"\n\"QUON\" \"\" 100\n\n";
    const fs::path marker = "/var/tmp/quser-script-ran";
    std::ofstream(kHome / "mine.sh") << "#!/bin/sh\nid -u > " << marker.string() << "\n";
    fs::copy_file(fs::path(QUON_RUN_DIR) / "Install", kHome / "dl=1" / "Install");
    fs::permissions(kHome / "mine.sh", fs::perms(0755));
    fs::permissions(kHome / "dl=1" / "Install", fs::perms(0755));
    for (const char* lock : {kInstallerInstanceName, kUninstallerInstanceName})
        std::ofstream(fs::path("/run/lock") / (std::string(lock) + ".lock")) << "";
    ASSERT_EQ(Xvfb::run({"chown", "-hR", "quser:quser", kHome.string(), "/run/lock/" + std::string(kInstallerInstanceName) + ".lock",
                         "/run/lock/" + std::string(kUninstallerInstanceName) + ".lock"}),
              0);
    std::map<std::string, std::string> before;
    for (const fs::path& d : {named, autostart, config, data}) before.merge(fileTreeOf(d));
    auto untouched = [&] {
        std::map<std::string, std::string> now;
        for (const fs::path& d : {named, autostart, config, data}) now.merge(fileTreeOf(d));
        return now == before;
    };
    const fs::path self = kHome / "dl=1" / "Install", folder = "/opt/Ardenta/Quon";
    // The user's settings manager names the module to every program on the display.
    ASSERT_GT(startAsUser({XSETTINGS_MANAGER, kModule.string()}, "xsettings.out", "xsettings.err"), 0);
    ASSERT_TRUE(waitFor([&] { return readFile(scratch / "xsettings.out") == "ready\n"; }, 30s))
        << readFile(scratch / "xsettings.err");
    // A root run of setup: the worker only, as pkexec started it, with
    // nothing of the user's display or session.
    auto checkRootRuns = [&](const fs::path& program) {
        std::vector<pid_t> roots;
        for (pid_t pid : running(program))
            if (rootRun(pid)) roots.push_back(pid);
        ASSERT_EQ(roots.size(), 1u);
        const pid_t pid = roots.front();
        EXPECT_EQ(envOf(pid, "PKEXEC_UID"), std::to_string(kUid));
        for (const char* name : {"DISPLAY", "XAUTHORITY", "GTK_MODULES", "GTK3_MODULES", "GTK_PATH",
                                 "GDK_PIXBUF_MODULE_FILE", "GIO_EXTRA_MODULES", "XDG_RUNTIME_DIR"})
            EXPECT_EQ(envOf(pid, name), std::nullopt) << name;
        EXPECT_EQ(procFile(pid, "cmdline"), program.string() + '\0' + kWorkerArgument + '\0');
        EXPECT_EQ(procFile(pid, "maps").find(kModule.string()), std::string::npos);
        EXPECT_EQ(procFile(pid, "maps").find("libgtk-3"), std::string::npos) << "no toolkit in a root run";
        EXPECT_EQ(procFile(pid, "maps").find("libX11"), std::string::npos) << "no display library in a root run";
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/root");
    };

    {
        SCOPED_TRACE("the desktop a link to a system folder");
        const pid_t user = startAsUser({self.string(), (kHome / "mine.sh").string()});
        ASSERT_GT(user, 0);
        const int code = installThrough(user, folder, [&] { checkRootRuns(self); });
        EXPECT_EQ(code, kSetupExitFailed) << userErr();
        EXPECT_NE(userErr().find("Install: the installation failed (error kind 5"), std::string::npos) << userErr();
        EXPECT_EQ(readFile("/root/pkexec.log"), self.string() + " " + kWorkerArgument + "\n");
        EXPECT_FALSE(fs::exists(marker)) << "the user's script ran: " << readFile(marker);
        EXPECT_FALSE(fs::exists("/opt/Ardenta"));
        EXPECT_TRUE(untouched());
    }
    {
        SCOPED_TRACE("a desktop of the user's own");
        fs::remove(kHome / "Desktop");
        fs::create_directory(kHome / "Desktop");
        ASSERT_EQ(::chown((kHome / "Desktop").c_str(), kUid, kUid), 0);
        const pid_t user = startAsUser({self.string()});
        ASSERT_GT(user, 0);
        EXPECT_EQ(installThrough(user, folder), kSetupExitSuccess) << userErr();
        struct stat st {};
        ASSERT_EQ(::lstat((kHome / "Desktop" / "Quon.desktop").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_TRUE(untouched());
        // The desktop program runs as the user, with the user's search path.
        std::vector<pid_t> gui;
        ASSERT_TRUE(waitFor([&] { return !(gui = running(folder / "Quon")).empty(); }, 60s));
        const pid_t pid = gui.front();
        EXPECT_NE(procFile(pid, "status").find("\nUid:\t4242\t4242\t4242\t4242\n"), std::string::npos);
        EXPECT_EQ(envOf(pid, "PATH"), "/usr/local/bin:/usr/bin:/bin") << "the PATH of the user's session";
        EXPECT_EQ(envOf(pid, "PKEXEC_UID"), std::nullopt);
        EXPECT_EQ(envOf(pid, "XAUTHORITY"), (kHome / ".Xauthority").string());
        EXPECT_EQ(envOf(pid, "HOME"), kHome.string());
        // Its window shows first, so the uninstaller's pages come up above it.
        ASSERT_TRUE(waitFor(
            [&] {
                return !built_setup::output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                                            scratch / "gui")
                            .empty();
            },
            120s))
            << "no window of the desktop program";
    }
    {
        SCOPED_TRACE("an upgrade as the user");
        const pid_t user = startAsUser({self.string()});
        ASSERT_GT(user, 0);
        std::optional<std::pair<int, int>> page;
        // The upgrade page's button (200, 274, 178 x 32), with the pointer
        // away from it (it changes colour under the pointer).
        skin_gui::xdotool({"mousemove", "--sync", "1", "1"});
        if (!waitFor([&] { return (page = built_setup::findPage("^Quon$", 200 + 4, 274 + 16, kGreen, scratch)).has_value(); },
                     180s))
            x->screenshot("hand_over_no_upgrade_page");
        ASSERT_TRUE(page) << "no upgrade page: " << userErr()
                          << built_setup::output({"xdotool", "search", "--onlyvisible", "--name", ".*", "getwindowname", "%@"},
                                                 scratch / "windows");
        ASSERT_EQ(built_setup::clickAt(page->first + 289, page->second + 290), 0);
        // The question about the running desktop program, then the end button.
        std::optional<std::pair<int, int>> ask, end;
        ASSERT_TRUE(waitFor(
            [&] {
                ask = built_setup::findPage("^Quon$", 24 + 4, 86 + 16, kGreen, scratch);
                if (ask) {
                    checkRootRuns(self);
                    built_setup::clickAt(ask->first + 24 + 44, ask->second + 86 + 16);
                }
                end = built_setup::findPage("^Quon$", 241 + 4, 274 + 16, kGreen, scratch);
                // The end button, not the upgrade page's wider one.
                return end.has_value() && !ask && !closeTo(skin_gui::screenAt(end->first + 360, end->second + 290), kGreen, 8);
            },
            300s))
            << "no end of the upgrade: " << userErr();
        ASSERT_EQ(built_setup::clickAt(end->first + 288, end->second + 289), 0);
        EXPECT_EQ(endOf(user), kSetupExitSuccess) << userErr();
        EXPECT_TRUE(fs::exists(folder / "Uninst"));
        EXPECT_TRUE(untouched());
    }
    {
        SCOPED_TRACE("Uninst as the user");
        // The desktop program the upgrade started ends first: its window may
        // come up over the pages on this display without a window manager
        // (the question about it is UninstallEndToEnd's).
        for (pid_t pid : running(folder / "Quon")) ::kill(pid, SIGTERM);
        EXPECT_TRUE(waitFor([&] { return running(folder / "Quon").empty(); }, 60s));
        const pid_t user = startAsUser({(folder / "Uninst").string()});
        ASSERT_GT(user, 0);
        // The pages are the user's process: the question about the running
        // desktop program (when it still runs), then the confirmation page.
        auto pageOf = [&](const std::string& title, int dx, int dy) {
            std::optional<std::pair<int, int>> page;
            waitFor([&] { return (page = built_setup::findPage(title, dx, dy, kGreen, scratch, user)).has_value(); },
                    180s);
            return page;
        };
        std::optional<std::pair<int, int>> ask, confirm;
        ASSERT_TRUE(waitFor(
            [&] {
                skin_gui::xdotool({"search", "--onlyvisible", "--pid", std::to_string(user), "--name", "^Quon$",
                                   "windowraise", "%@"});
                ask = built_setup::findPage("^Quon$", 24 + 4, 86 + 16, kGreen, scratch, user);
                confirm = built_setup::findPage("^Quon$", 202 + 4, 372 + 21, kGreen, scratch, user);
                return ask || confirm;
            },
            180s))
            << "no page of the uninstaller: " << userErr();
        if (ask) {
            // OK, again while the question still shows (a click that came
            // before the page took input is lost).
            waitFor(
                [&] {
                    // Above the desktop program's window, which may come up over them.
                    skin_gui::xdotool({"search", "--onlyvisible", "--pid", std::to_string(user), "--name", "^Quon$",
                                       "windowraise", "%@"});
                    if (auto still = built_setup::findPage("^Quon$", 24 + 4, 86 + 16, kGreen, scratch, user))
                        built_setup::clickAt(still->first + 24 + 44, still->second + 86 + 16);
                    confirm = built_setup::findPage("^Quon$", 202 + 4, 372 + 21, kGreen, scratch, user);
                    return confirm.has_value();
                },
                180s);
        }
        if (!confirm) x->screenshot("hand_over_no_confirmation");
        ASSERT_TRUE(confirm) << "no confirmation page: " << userErr()
                             << built_setup::output({"ps", "-eo", "pid,ppid,user,stat,wchan:24,args"}, scratch / "ps")
                             << built_setup::output({"xdotool", "search", "--onlyvisible", "--name", ".*", "getwindowname", "%@"},
                                                    scratch / "windows");
        // The worker, moved out of the install folder: root, without the display.
        const auto copies = processesBelow(kSetupStateFolder, kUninstallCopyName);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(rootRun(copies.front()));
        for (const char* name : {"DISPLAY", "XAUTHORITY", "GTK_MODULES", "GIO_EXTRA_MODULES"})
            EXPECT_EQ(envOf(copies.front(), name), std::nullopt) << name;
        EXPECT_EQ(procFile(copies.front(), "maps").find(kModule.string()), std::string::npos);
        EXPECT_EQ(procFile(copies.front(), "maps").find("libgtk-3"), std::string::npos) << "no toolkit in a root run";
        ASSERT_EQ(built_setup::clickAt(confirm->first + 202 + 94, confirm->second + 372 + 21), 0);
        auto progress = pageOf("^Uninstall Quon$", 316 + 4, 372 + 21);
        ASSERT_TRUE(progress) << "no Close button: " << userErr();
        ASSERT_EQ(built_setup::clickAt(progress->first + 316 + 94, progress->second + 372 + 21), 0);
        EXPECT_EQ(endOf(user), kSetupExitSuccess) << userErr();
        EXPECT_FALSE(fs::exists("/opt/Ardenta"));
        EXPECT_FALSE(fs::exists(kHome / "Desktop" / "Quon.desktop"));
        EXPECT_TRUE(fs::is_symlink(kHome / ".config" / "Ardenta"));
        EXPECT_TRUE(fs::is_symlink(kHome / ".local" / "share" / "Ardenta"));
        EXPECT_EQ(platform::groupId(platform::kDefaultProductGroup), std::nullopt) << "the group the installer made";
        EXPECT_TRUE(untouched());
    }
    {
        SCOPED_TRACE("the user's module");
        const std::string record = readFile(kModuleRecord);
        EXPECT_NE(record.find(std::to_string(kUid) + " " + std::to_string(kUid) + " "), std::string::npos)
            << "the module never loaded into the user's pages, so its absence from root shows nothing: " << record;
        // This test's own process is on the display too (its fixture uses
        // GTK as root): it loads the module and does not count.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::istringstream lines(record);
        for (std::string line; std::getline(lines, line);)
            if (line.size() < self.size() || line.compare(line.size() - self.size(), self.size(), self) != 0) {
                EXPECT_NE(line.rfind(std::to_string(kUid) + " " + std::to_string(kUid) + " ", 0), std::string::npos)
                    << "a process not the user's loaded it: " << line;
            }
    }
    {
        SCOPED_TRACE("a refusal of the root run reaches the user");
        ASSERT_EQ(::chmod("/run/quon", 0777), 0);
        const pid_t user = startAsUser({self.string()});
        ASSERT_GT(user, 0);
        EXPECT_EQ(endOf(user), kSetupExitFailed);
        EXPECT_NE(userErr().find("Install: the lock file in \"/run/quon\""), std::string::npos) << userErr();
    }
}

}  // namespace
