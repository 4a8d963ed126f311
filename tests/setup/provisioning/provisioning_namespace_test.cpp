// The built installer on a machine that lacks what the product needs, inside
// a mount and pid namespace of the test's own (in_namespace.sh): WebKitGTK,
// libarchive and cpp-httplib removed, /tmp mounted noexec, and apt's only
// source a flat repository the test makes from this machine's installed
// packages (make_repo.sh). Under Xvfb the installer starts, provisions the
// missing packages through apt, installs below a test root, and its service
// answers; with an empty repository the provisioning fails and the install is
// undone. Nothing of the machine changes: the namespace's /usr, /etc and /var
// are overlays kept in memory, and its processes end with it.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "setup/common/SetupVersion.h"
#include "setup/skin/ArdSkin.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "../install_page/BuiltInstaller.h"

namespace fs = std::filesystem;
using built_setup::readFile;
using built_setup::waitFor;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkVariable = "QUON_PROVISION_WORK";
constexpr const char* kModeVariable = "QUON_PROVISION_MODE";
const std::vector<std::string> kHidden = {"libwebkit2gtk-4.1-0", "libcpp-httplib0.11", "libarchive13"};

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
        // Not below /tmp: the namespace gets a /tmp of its own.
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
                                       (work / "repo").string(), hide, "--", self.string(),
                                       "--gtest_filter=ProvisioningInner.*"},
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

TEST_F(ProvisioningNamespace, FreshMachineProvisionsInstallsAndTheServiceAnswers) {
    std::vector<std::string> repo;
    for (const auto& p : listedPackages())
        if (std::find(kHidden.begin(), kHidden.end(), p) != kHidden.end()) repo.push_back(p);
    ASSERT_EQ(repo.size(), 2u) << "the web view and the HTTP client are in the list, libarchive is not";
    EXPECT_EQ(runInNamespace("ok", repo), 0) << log;
    EXPECT_NE(log.find("[       OK ] ProvisioningInner.Run"), std::string::npos) << log;
    expectMachineUntouched();
}

TEST_F(ProvisioningNamespace, FailedProvisioningEndsAsAFailureWithRollback) {
    EXPECT_EQ(runInNamespace("fail", {}), 0) << log;
    EXPECT_NE(log.find("[       OK ] ProvisioningInner.Run"), std::string::npos) << log;
    expectMachineUntouched();
}

// ---- inside the namespace ----

class ProvisioningInner : public ::testing::Test {
protected:
    void SetUp() override {
        const char* w = std::getenv(kWorkVariable);
        if (!w) GTEST_SKIP() << "runs only inside the namespace of ProvisioningNamespace";
        work = w;
        mode = std::getenv(kModeVariable) ? std::getenv(kModeVariable) : "";
        root = work / "root";
        scratch = root / "scratch";
        built_setup::prepareTestRoot(root);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(x.start(1024, 768, 840)) << "no X server";
        ASSERT_TRUE(ArdSkinInitGtk());  // the screen is read through GDK
    }
    fs::path work, root, scratch;
    std::string mode;
    Xvfb x;
};

TEST_F(ProvisioningInner, Run) {
    // A machine without what the product needs, and a /tmp where nothing runs.
    for (const char* library : {"libwebkit2gtk-4.1.so.0", "libarchive.so.13", "libcpp-httplib.so.0.11"}) {
        void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
        EXPECT_EQ(handle, nullptr) << library << " is still there";
        if (handle) ::dlclose(handle);
    }
    for (const char* p : {"libwebkit2gtk-4.1-0", "libcpp-httplib0.11", "libarchive13"}) ASSERT_FALSE(installedHere(p));
    ASSERT_TRUE(noexec("/tmp"));
    ASSERT_TRUE(noexec(root / "tmp"));

    built_setup::InstallerRun installer(root, scratch);
    ASSERT_GT(installer.pid(), 0);
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    const fs::path install = root / "opt" / "Ardenta" / "Quon";

    // The install page: a folder typed over the default, then Install.
    std::optional<std::pair<int, int>> page;
    if (!waitFor([&] {
            return (page = built_setup::findPage("^Quon$", 241 + 4, 302 + 16, 0x5A8600, scratch)).has_value();
        }, 180s)) {
        x.screenshot("provisioning_" + mode + "_no_install_page");
        FAIL() << "no install page: " << installer.log()
               << built_setup::output({"xdotool", "search", "--onlyvisible", "--name", ".*", "getwindowname", "%@"},
                                      scratch / "windows");
    }
    const auto [wx, wy] = *page;
    ASSERT_EQ(skin_gui::xdotool({"mousemove", "--sync", std::to_string(wx + 200), std::to_string(wy + 218), "click",
                                 "1", "key", "ctrl+a", "type", "--delay", "5", install.string()}),
              0);
    ASSERT_EQ(built_setup::clickAt(wx + 288, wy + 317), 0);
    // The progress page's end button once it has finished, either way.
    ASSERT_TRUE(waitFor([&] { return closeTo(skin_gui::screenAt(wx + 241 + 4, wy + 274 + 16), 0x5A8600, 8); }, 600s))
        << "no end button: " << installer.log();
    EXPECT_FALSE(x.screenshot("provisioning_" + mode).empty());
    ASSERT_EQ(built_setup::clickAt(wx + 288, wy + 289), 0);
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return waitpid(installer.pid(), &status, WNOHANG) == installer.pid(); }, 120s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << installer.log();

    if (mode == "ok") {
        // Provisioned through apt, installed, and the service answers.
        for (const char* p : {"libwebkit2gtk-4.1-0", "libcpp-httplib0.11"}) EXPECT_TRUE(installedHere(p)) << p;
        EXPECT_TRUE(fs::is_regular_file(install / "QuonService"));
        EXPECT_TRUE(IsProductInstalled());
        EXPECT_TRUE(platform::httpsServiceAnswers(install / "service.port", install / "QuonService.crt"))
            << readFile(install / "service.port");
    } else {
        // The download failed: nothing of the installation is left.
        for (const char* p : {"libwebkit2gtk-4.1-0", "libcpp-httplib0.11"}) EXPECT_FALSE(installedHere(p)) << p;
        EXPECT_FALSE(fs::exists(install));
        EXPECT_FALSE(IsProductInstalled());
        EXPECT_FALSE(fs::exists(root / "var" / "lib" / "quon" / "services" / "QuonVPNService.conf"));
    }
    // No working folder outlives the run.
    for (const fs::path& folder : {root / "var" / "lib" / "quon" / "setup", root / "tmp", fs::path("/tmp")})
        EXPECT_EQ(leftovers(folder), std::vector<std::string>{}) << folder;
}

}  // namespace
