// The built installer on a machine that lacks what the product needs, inside
// a mount and pid namespace of the test's own (in_namespace.sh): WebKitGTK,
// libarchive and the notification library removed, /tmp mounted noexec, and
// apt's only source a flat repository the test makes from this machine's
// installed packages (make_repo.sh). Under Xvfb the installer starts, provisions the
// missing packages through apt (and installs again a listed package whose
// library was damaged), installs below a test root, and its service answers;
// with an empty repository the provisioning fails, the install is undone and
// the installer ends with a failure's code. While another program holds
// dpkg's lock the runtime step says so, ends with its own error once apt gives
// up, and a cancel meanwhile ends apt at once. A cancel once dpkg runs lets
// dpkg finish (the page says so) and leaves the package manager whole; a
// package manager left interrupted is reported as such. Nothing of the
// machine changes: the namespace's /usr, /etc and /var are overlays kept in
// memory, and its processes end with it.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupVersion.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/SetupCommands.h"
#include "setup/install/DesktopRuntimePackages.h"

#include "../payload/ForeignLockHolder.h"
#include "../payload/PayloadFixture.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../install_page/BuiltInstaller.h"
#include "../InstallTestHost.h"
#undef Status  // Xlib's, in the way of InstallStatus's members below

namespace fs = std::filesystem;
using built_setup::readFile;
using built_setup::waitFor;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkVariable = "QUON_PROVISION_WORK";
constexpr const char* kModeVariable = "QUON_PROVISION_MODE";
const std::vector<std::string> kHidden = {"libwebkit2gtk-4.1-0", "libnotify4", "libarchive13"};
// A listed package that stays installed; its library is damaged inside.
constexpr const char* kDamaged = "libcjson1";
constexpr const char* kDamagedLibrary = "libcjson.so.1";
// A listed package whose postinst the test holds (make_repo.sh --slow).
constexpr const char* kSlowPackage = "libnotify4";

std::set<std::string> listedPackages() {
    std::ifstream in(QUON_BINARY_DIR "/setup/payload/bundle/RuntimePackages.txt");
    std::set<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.insert(line);
    return out;
}

bool installedHere(const std::string& package) {
    auto r = platform::runProcess({"dpkg-query", "-W", "-f=${db:Status-Status}", package}, 60s);
    return r.exitCode == 0 && r.out == "installed";
}

bool noexec(const fs::path& folder) {
    struct statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_NOEXEC) != 0;
}

// The setup programs' working folders left in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.rfind("Ardenta_", 0) == 0 || name.rfind("quon-uninstall-", 0) == 0) out.push_back(it->path());
    }
    return out;
}

// The loader reads the library and finds all it needs.
bool libraryLoads(SetupContext& ctx, const std::string& soname) {
    for (const auto& [name, file] : LibraryCache(ctx))
        if (name == soname) {
            auto r = platform::runProcess({"ldd", file}, 60s);
            return r.exitCode == 0 && r.out.find("not found") == std::string::npos;
        }
    return false;
}

// Programs of apt and dpkg running in this (the namespace's) process table.
std::vector<std::string> packageManagerProcesses() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link;
        const std::string exe = fs::read_symlink(it->path() / "exe", link).string();
        if (exe.rfind("/usr/bin/apt", 0) == 0 || exe.rfind("/usr/bin/dpkg", 0) == 0 ||
            exe.rfind("/usr/lib/apt/", 0) == 0)
            out.push_back(name + " " + exe);
    }
    return out;
}

std::string sha256Of(const fs::path& file) {
    const std::string bytes = readFile(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
}

class ProvisioningNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces, apt and the installer need root";
        for (const char* program : {"unshare", "apt-get", "dpkg-deb", "xdotool", "Xvfb"})
            if (Xvfb::findProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
        const auto listed = listedPackages();
        ASSERT_FALSE(listed.empty()) << "no runtime package list in the build";
        for (const auto& p : listed)
            if (!installedHere(p)) GTEST_SKIP() << "this machine lacks " << p << ", which the repository is made from";
        for (const auto& p : kHidden)
            if (!installedHere(p)) GTEST_SKIP() << "this machine lacks " << p;
        // In the build tree, which the namespace keeps in sight also below /tmp.
        const fs::path parent = fs::path(QUON_BINARY_DIR) / "tests" / "scratch";
        fs::create_directories(parent);
        std::string tmpl = (parent / "provision-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        work = tmpl;
        fs::permissions(work, fs::perms(0755));
        hostSources = sha256Of("/etc/apt/sources.list");
        hostTmp = leftovers("/tmp");
    }
    void TearDown() override {
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
    }

    // The repository with `packages`, then the inner case in the namespace;
    // answers its exit status, its output in `log`.
    int runInNamespace(const std::string& mode, const std::vector<std::string>& packages) {
        const fs::path scripts = fs::path(QUON_SOURCE_DIR) / "tests" / "setup" / "provisioning";
        std::vector<std::string> repo = {"bash", (scripts / "make_repo.sh").string(), (work / "repo").string()};
        if (mode == "slow") repo.insert(repo.end(), {"--slow", kSlowPackage});
        repo.insert(repo.end(), packages.begin(), packages.end());
        auto made = platform::runProcess(repo, 10min);
        EXPECT_EQ(made.exitCode, 0) << made.err;
        std::string hide;
        for (const auto& p : kHidden) hide += (hide.empty() ? "" : "|") + p;
        platform::SpawnOptions env;
        env.extraEnv = {std::string(kWorkVariable) + "=" + work.string(), std::string(kModeVariable) + "=" + mode};
        auto self = fs::read_symlink("/proc/self/exe");
        auto r = platform::runProcess({"timeout", "-s", "KILL", "840", "unshare", "--mount", "--pid", "--fork",
                                       "--kill-child", "--mount-proc", "--", "bash",
                                       (scripts / "in_namespace.sh").string(), work.string(),
                                       (work / "repo").string(), hide,
                                       std::string(QUON_SOURCE_DIR) + ":" + QUON_BINARY_DIR, "--", self.string(),
                                       mode == "busy"   ? "--gtest_filter=ProvisioningInner.Busy"
                                       : mode == "slow" ? "--gtest_filter=ProvisioningInner.Slow"
                                                        : "--gtest_filter=ProvisioningInner.Run"},
                                      15min, env);
        log = r.out + r.err + "\npurge: " + readFile(work / "purge.log");
        return r.exitCode;
    }
    // What the namespace changed stays in it.
    void expectMachineUntouched() {
        for (const auto& p : kHidden) EXPECT_TRUE(installedHere(p)) << p;
        EXPECT_EQ(sha256Of("/etc/apt/sources.list"), hostSources);
        EXPECT_EQ(leftovers("/tmp"), hostTmp);
    }

    fs::path work;
    std::string hostSources, log;
    std::vector<std::string> hostTmp;
};

// The hidden packages the list names: the web view and the notification library
// (libarchive is linked into the extraction library, not listed).
std::vector<std::string> hiddenListed() {
    std::vector<std::string> repo;
    for (const auto& p : listedPackages())
        if (std::find(kHidden.begin(), kHidden.end(), p) != kHidden.end()) repo.push_back(p);
    return repo;
}

TEST_F(ProvisioningNamespace, FreshMachineProvisionsRepairsInstallsAndTheServiceAnswers) {
    std::vector<std::string> repo = hiddenListed();
    ASSERT_EQ(repo.size(), 2u) << "the web view and the notification library are in the list, libarchive is not";
    ASSERT_TRUE(listedPackages().count(kDamaged)) << kDamaged << " is not in the list";
    repo.push_back(kDamaged);  // in the version installed here, to be installed again
    EXPECT_EQ(runInNamespace("ok", repo), 0) << log;
    EXPECT_NE(log.find("[       OK ] ProvisioningInner.Run"), std::string::npos) << log;
    expectMachineUntouched();
}

TEST_F(ProvisioningNamespace, FailedProvisioningEndsAsAFailureWithRollback) {
    EXPECT_EQ(runInNamespace("fail", {}), 0) << log;
    EXPECT_NE(log.find("[       OK ] ProvisioningInner.Run"), std::string::npos) << log;
    expectMachineUntouched();
}

TEST_F(ProvisioningNamespace, ABusyPackageManagerIsWaitedForReportedAndCancelled) {
    EXPECT_EQ(runInNamespace("busy", hiddenListed()), 0) << log;
    EXPECT_NE(log.find("[       OK ] ProvisioningInner.Busy"), std::string::npos) << log;
    expectMachineUntouched();
}

TEST_F(ProvisioningNamespace, ACancelWhileDpkgRunsLetsItFinishAndAnInterruptedDpkgIsToldAsSuch) {
    EXPECT_EQ(runInNamespace("slow", hiddenListed()), 0) << log;
    EXPECT_NE(log.find("[       OK ] ProvisioningInner.Slow"), std::string::npos) << log;
    expectMachineUntouched();
}

// ---- inside the namespace ----

class ProvisioningInner : public GuiFixture<> {
protected:
    void SetUp() override {
        const char* w = std::getenv(kWorkVariable);
        if (!w) GTEST_SKIP() << "runs only inside the namespace of ProvisioningNamespace";
        // The screen is read through GDK.
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        work = w;
        mode = std::getenv(kModeVariable) ? std::getenv(kModeVariable) : "";
        root = work / "root";
        scratch = root / "scratch";
        built_setup::prepareTestRoot(root);
        // The desktop's page opener: a stand-in that writes down what it was asked to open.
        opened = scratch / "opened";
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms(0755));
        path = "PATH=" + bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    }

    // The install page of a started installer: the folder typed over the
    // default, then Install. Answers the page's origin.
    std::optional<std::pair<int, int>> install(built_setup::InstallerRun& installer, const fs::path& folder) {
        std::optional<std::pair<int, int>> page;
        if (!waitFor([&] {
                return (page = built_setup::findPage("^Quon$", 241 + 4, 302 + 16, 0x5A8600, scratch)).has_value();
            }, 180s)) {
            x->screenshot("provisioning_" + mode + "_no_install_page");
            ADD_FAILURE() << "no install page: " << installer.log()
                          << built_setup::output({"xdotool", "search", "--onlyvisible", "--name", ".*", "getwindowname", "%@"},
                                                 scratch / "windows");
            return std::nullopt;
        }
        const auto [wx, wy] = *page;
        EXPECT_EQ(skin_gui::xdotool({"mousemove", "--sync", std::to_string(wx + 200), std::to_string(wy + 218), "click",
                                     "1", "key", "ctrl+a", "type", "--delay", "5", folder.string()}),
                  0);
        EXPECT_EQ(built_setup::clickAt(wx + 288, wy + 317), 0);
        return page;
    }
    // The installer's exit code once it has ended; -1 when it did not.
    int endOf(built_setup::InstallerRun& installer, std::chrono::seconds limit = 120s) {
        int status = -1;
        if (!waitFor([&] { return waitpid(installer.pid(), &status, WNOHANG) == installer.pid(); }, limit)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The install page, then the progress page's end button once it has
    // finished either way (a screenshot `shot` of it), clicked: the
    // installer's exit code; -1, with a failure, when a page did not come.
    int installToTheEnd(built_setup::InstallerRun& installer, const fs::path& folder, const std::string& shot) {
        const auto page = install(installer, folder);
        if (!page) return -1;
        const auto [wx, wy] = *page;
        if (!waitFor([&] { return closeTo(skin_gui::screenAt(wx + 241 + 4, wy + 274 + 16), 0x5A8600, 8); }, 600s)) {
            ADD_FAILURE() << "no end button: " << installer.log();
            return -1;
        }
        EXPECT_FALSE(x->screenshot(shot).empty());
        EXPECT_EQ(built_setup::clickAt(wx + 288, wy + 289), 0);
        return endOf(installer);
    }
    // The progress page's status line at `page` shows a long text: it reaches
    // far to the left.
    static bool statusLineLit(const std::pair<int, int>& page) {
        int lit = 0;
        for (int px = 40; px < 120; px += 2)
            for (int py = 298; py < 316; py += 2)
                lit += closeTo(skin_gui::screenAt(page.first + px, page.second + py), 0xD2D2D2, 60) ? 1 : 0;
        return lit > 3;
    }
    // The progress page's cancel question, by its OK button.
    std::optional<std::pair<int, int>> cancelQuestion() {
        return built_setup::findPage("^Quon$", 24 + 4, 136 + 16, 0x5A8600, scratch);
    }

    fs::path work, root, scratch, opened;
    std::string mode, path;
    TestInstallHost host;
    SetupContext ctx{host};
};

TEST_F(ProvisioningInner, Run) {
    // A machine without what the product needs, and a /tmp where nothing runs.
    for (const char* library : {"libwebkit2gtk-4.1.so.0", "libarchive.so.13", "libnotify.so.4"}) {
        void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
        EXPECT_EQ(handle, nullptr) << library << " is still there";
        if (handle) ::dlclose(handle);
    }
    for (const char* p : {"libwebkit2gtk-4.1-0", "libnotify4", "libarchive13"}) ASSERT_FALSE(installedHere(p));
    ASSERT_TRUE(noexec("/tmp"));
    ASSERT_TRUE(noexec(root / "tmp"));
    if (mode == "ok") {
        // A listed package that is installed, with its library damaged.
        ASSERT_TRUE(installedHere(kDamaged));
        std::string file;
        for (const auto& [name, f] : LibraryCache(ctx))
            if (name == kDamagedLibrary) file = f;
        ASSERT_FALSE(file.empty());
        std::ofstream(fs::canonical(file), std::ios::trunc) << "damaged";
        ASSERT_FALSE(libraryLoads(ctx, kDamagedLibrary));
    }

    built_setup::InstallerRun installer(root, scratch, {path});
    ASSERT_GT(installer.pid(), 0);
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    host.Registry() = platform::Registry();  // the test root's
    const fs::path folder = root / "opt" / "Ardenta" / "Quon";
    const int code = installToTheEnd(installer, folder, "provisioning_" + mode);
    ASSERT_NE(code, -1);

    if (mode == "ok") {
        EXPECT_EQ(code, kSetupExitSuccess) << installer.log();
        // Provisioned through apt, repaired, installed, and the service answers.
        for (const char* p : {"libwebkit2gtk-4.1-0", "libnotify4"}) EXPECT_TRUE(installedHere(p)) << p;
        EXPECT_TRUE(libraryLoads(ctx, kDamagedLibrary)) << "the damaged package was not installed again";
        EXPECT_TRUE(fs::is_regular_file(folder / "QuonService"));
        EXPECT_TRUE(IsProductInstalled(ctx.Host().Registry(), ctx.Choices));
        EXPECT_TRUE(platform::httpsServiceAnswers(folder / "service.port", folder / "QuonService.crt"))
            << readFile(folder / "service.port");
    } else {
        // The download failed (kind 6): a failure's exit code, its help page,
        // and nothing of the installation is left.
        EXPECT_EQ(code, kSetupExitFailed) << installer.log();
        EXPECT_NE(readFile(opened).find(kWebViewHelpPage), std::string::npos) << readFile(opened);
        for (const char* p : {"libwebkit2gtk-4.1-0", "libnotify4"}) EXPECT_FALSE(installedHere(p)) << p;
        EXPECT_FALSE(fs::exists(root / "opt")) << "with the folders made for it";
        EXPECT_FALSE(IsProductInstalled(ctx.Host().Registry(), ctx.Choices));
        EXPECT_FALSE(fs::exists(root / "var" / "lib" / "quon")) << "made by the failed run and left";
    }
    // No working folder outlives the run.
    for (const fs::path& f : {root / "var" / "lib" / "quon" / "setup", root / "tmp", fs::path("/tmp")})
        EXPECT_EQ(leftovers(f), std::vector<std::string>{}) << f;
}

// Another program holds dpkg's lock (as a desktop updater does right after a
// login) for the whole case.
TEST_F(ProvisioningInner, Busy) {
    ASSERT_FALSE(installedHere("libnotify4"));
    ForeignLockHolder updater(ctx, "/var/lib/dpkg/lock-frontend");
    ASSERT_TRUE(updater.holds());
    ASSERT_EQ(ForeignPackageLockHolder(ctx.Host()), updater.pid());

    // The runtime step in this process, with the real apt: a package it lacks.
    auto resources = std::make_shared<payload_test::MemoryResources>();
    resources->items[payload_test::MemoryResources::key(ResourceType::SetupFiles, kRuntimePackagesId)] =
        "libnotify4\n";
    ctx.Resources = resources;
    std::mutex mutex;
    std::vector<std::string> seen, pages;
    std::vector<std::uintptr_t> kinds;
    ctx.Signals.Status.Watch([&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(text);
    });
    host.openRunner = [&](const std::string&, const std::vector<std::string>& args) {
        std::lock_guard<std::mutex> lock(mutex);
        pages.insert(pages.end(), args.begin(), args.end());
        return true;
    };
    auto page = [&](unsigned, std::uintptr_t kind, std::intptr_t) -> std::intptr_t {
        std::lock_guard<std::mutex> lock(mutex);
        kinds.push_back(kind);
        return 0;
    };
    auto waiting = [&] { return ctx.Signals.Status.Status() == kPackageManagerWaitText; };

    {
        SCOPED_TRACE("a cancel while apt waits");
        auto done = std::async(std::launch::async, [&] { return EnsureWebView2Runtime(host, ctx, page); });
        ASSERT_TRUE(waitFor(waiting, 120s)) << "no word of the wait";
        EXPECT_FALSE(packageManagerProcesses().empty()) << "apt is not waiting";
        const auto asked = std::chrono::steady_clock::now();
        ctx.Signals.CommandStop.raise();
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_FALSE(done.get());
        EXPECT_TRUE(waitFor([] { return packageManagerProcesses().empty(); }, 10s))
            << "apt outlived the cancel: " << packageManagerProcesses().front();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(kinds.empty()) << kinds.front();
        EXPECT_TRUE(pages.empty()) << pages.front();
        ctx.Signals.CommandStop.reset();
    }
    {
        SCOPED_TRACE("the lock still held when apt gives up");
        seen.clear();
        host.runtime.lockWait = 3s;
        EXPECT_FALSE(EnsureWebView2Runtime(host, ctx, page));
        host.runtime.lockWait = {};
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(std::find(seen.begin(), seen.end(), kPackageManagerWaitText), seen.end());
        EXPECT_EQ(kinds, std::vector<std::uintptr_t>{static_cast<std::uintptr_t>(kErrorPackageManagerBusy)});
        EXPECT_EQ(ctx.Signals.Status.Status(), kPackageManagerBusyText);
        EXPECT_TRUE(pages.empty()) << pages.front();
        EXPECT_TRUE(packageManagerProcesses().empty());
    }
    ctx.Signals.Status.Watch({});

    // The built installer, cancelled on its progress page while apt waits:
    // the page closes at once, the cancel's exit code, nothing opened, nothing left.
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    host.Registry() = platform::Registry();  // the test root's
    const fs::path folder = root / "opt" / "Ardenta" / "Quon";
    {
        built_setup::InstallerRun installer(root, scratch, {path});
        ASSERT_GT(installer.pid(), 0);
        ASSERT_TRUE(install(installer, folder));
        std::optional<std::pair<int, int>> progress;
        ASSERT_TRUE(waitFor([&] {
            return !packageManagerProcesses().empty() &&
                   (progress = built_setup::findPage("^Quon$", 32 + 400, 274 + 4, 0x333333, scratch)).has_value();
        }, 180s))
            << "apt did not start waiting: " << installer.log();
        // The status line says why: its long text reaches far to the left.
        EXPECT_TRUE(waitFor([&] { return statusLineLit(*progress); }, 60s))
            << "no word of the wait on the page";
        EXPECT_FALSE(x->screenshot("provisioning_busy_waiting").empty());
        ASSERT_EQ(built_setup::clickAt(progress->first + 544 + 10, progress->second + 20 + 10), 0);
        std::optional<std::pair<int, int>> ask;
        ASSERT_TRUE(waitFor([&] { return (ask = cancelQuestion()).has_value(); },
                            60s))
            << "no cancel question";
        ASSERT_GE(ask->first, 0) << "the question's left edge is off the screen";
        const auto confirmed = std::chrono::steady_clock::now();
        ASSERT_EQ(built_setup::clickAt(ask->first + 24 + 44, ask->second + 136 + 16), 0);
        EXPECT_TRUE(waitFor([&] { return !built_setup::findPage("^Quon$", 32 + 400, 274 + 4, 0x333333, scratch); }, 30s));
        EXPECT_LT(std::chrono::steady_clock::now() - confirmed, 2s) << "the page did not close at once";
        EXPECT_EQ(endOf(installer), kSetupExitCancelled) << installer.log();
        EXPECT_TRUE(packageManagerProcesses().empty());
        EXPECT_FALSE(fs::exists(opened)) << readFile(opened);
        EXPECT_FALSE(fs::exists(root / "opt"));
        EXPECT_FALSE(IsProductInstalled(ctx.Host().Registry(), ctx.Choices));
        EXPECT_FALSE(fs::exists(root / "var" / "lib" / "quon")) << "made by the cancelled run and left";
    }
    // Again, with a short wait for the lock: apt gives up, the installer says
    // why (its own error), opens nothing, undoes the install and fails.
    {
        built_setup::InstallerRun installer(root, scratch, {path, std::string(kPackageLockWaitVariable) + "=3"});
        ASSERT_GT(installer.pid(), 0);
        EXPECT_EQ(installToTheEnd(installer, folder, "provisioning_busy_failed"), kSetupExitFailed) << installer.log();
        EXPECT_FALSE(fs::exists(opened)) << readFile(opened);
        EXPECT_FALSE(fs::exists(root / "opt"));
        EXPECT_FALSE(installedHere("libnotify4"));
        EXPECT_FALSE(fs::exists(root / "var" / "lib" / "quon")) << "made by the failed run and left";
    }
}

// dpkg runs the slow package's postinst (held by the test) when the cancel
// is confirmed: the page stays and says that the package step finishes
// first; once dpkg is let go the install is undone, the exit code is a
// cancel's, no dpkg is left, `dpkg --audit` is empty and `apt-get check`
// succeeds, and nothing of the run is left under the test root. Then dpkg is
// killed in that script (as a power cut would): the next Install reports
// the interrupted package manager by its own message, opening nothing.
TEST_F(ProvisioningInner, Slow) {
    const fs::path running = "/var/lib/quon-test-dpkg-running", release = "/var/lib/quon-test-dpkg-release";
    ASSERT_FALSE(installedHere(kSlowPackage));
    ASSERT_EQ(platform::runProcess({"apt-get", "check"}, 60s).exitCode, 0);
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    host.Registry() = platform::Registry();  // the test root's
    const fs::path folder = root / "opt" / "Ardenta" / "Quon";
    auto progressPage = [&] { return built_setup::findPage("^Quon$", 32 + 400, 274 + 4, 0x333333, scratch); };
    {
        built_setup::InstallerRun installer(root, scratch, {path});
        ASSERT_GT(installer.pid(), 0);
        ASSERT_TRUE(install(installer, folder));
        std::optional<std::pair<int, int>> progress;
        ASSERT_TRUE(waitFor([&] { return fs::exists(running) && (progress = progressPage()).has_value(); }, 400s))
            << "dpkg did not reach the slow script: " << installer.log();
        ASSERT_EQ(built_setup::clickAt(progress->first + 544 + 10, progress->second + 20 + 10), 0);
        std::optional<std::pair<int, int>> ask;
        ASSERT_TRUE(waitFor([&] { return (ask = cancelQuestion()).has_value(); },
                            60s))
            << "no cancel question";
        EXPECT_GE(ask->first, progress->first) << "the question sticks out of its page on the left";
        EXPECT_LE(ask->first + 579, progress->first + 579 + 1) << "the question sticks out of its page on the right";
        ASSERT_EQ(built_setup::clickAt(ask->first + 24 + 44, ask->second + 136 + 16), 0);
        // The page stays while dpkg runs, its status line saying why.
        EXPECT_TRUE(waitFor([&] { return !cancelQuestion(); }, 30s));
        EXPECT_TRUE(waitFor([&] { return statusLineLit(*progress); }, 30s))
            << "no word of the wait on the page";
        EXPECT_FALSE(x->screenshot("provisioning_slow_finishing").empty());
        EXPECT_TRUE(progressPage()) << "the page closed while dpkg ran";
        EXPECT_FALSE(packageManagerProcesses().empty()) << "dpkg did not run on";
        std::ofstream(release).put('\n');
        EXPECT_EQ(endOf(installer, 300s), kSetupExitCancelled) << installer.log();
        EXPECT_NE(installer.log().find("Install: cancelled on the progress page, the installation was undone"),
                  std::string::npos)
            << installer.log();
    }
    EXPECT_TRUE(packageManagerProcesses().empty());
    EXPECT_EQ(platform::runProcess({"dpkg", "--audit"}, 60s).out, "");
    EXPECT_EQ(platform::runProcess({"apt-get", "check"}, 60s).exitCode, 0);
    EXPECT_TRUE(installedHere(kSlowPackage)) << "the package step did not finish";
    EXPECT_FALSE(fs::exists(root / "opt"));
    EXPECT_FALSE(IsProductInstalled(ctx.Host().Registry(), ctx.Choices));
    EXPECT_FALSE(fs::exists(root / "var" / "lib" / "quon")) << "made by the cancelled run and left";
    EXPECT_FALSE(fs::exists(opened)) << readFile(opened);

    // dpkg killed while it runs that script again.
    fs::remove(running);
    fs::remove(release);
    auto dpkg = platform::spawnChild("/usr/bin/dpkg", {"-i", (work / "repo" / (std::string(kSlowPackage) + ".deb")).string()});
    ASSERT_TRUE(dpkg);
    ASSERT_TRUE(waitFor([&] { return !readFile(running).empty(); }, 120s));
    const pid_t script = std::stoi(readFile(running));
    platform::killPidGuarded(*dpkg);
    waitpid(*dpkg, nullptr, 0);
    platform::killPidGuarded(script);
    ASSERT_TRUE(waitFor([] { return packageManagerProcesses().empty(); }, 30s));
    ASSERT_NE(platform::runProcess({"apt-get", "check"}, 60s).exitCode, 0) << "dpkg is not left interrupted";
    {
        built_setup::InstallerRun installer(root, scratch, {path});
        ASSERT_GT(installer.pid(), 0);
        EXPECT_EQ(installToTheEnd(installer, folder, "provisioning_interrupted"), kSetupExitFailed) << installer.log();
        EXPECT_NE(installer.log().find("error kind 10"), std::string::npos) << installer.log();
        EXPECT_EQ(installer.log().find("error kind 6"), std::string::npos) << installer.log();
        EXPECT_FALSE(fs::exists(opened)) << "a help page for a machine only its administrator mends: " << readFile(opened);
        EXPECT_FALSE(fs::exists(root / "opt"));
        EXPECT_FALSE(fs::exists(root / "var" / "lib" / "quon"));
    }
}

}  // namespace
